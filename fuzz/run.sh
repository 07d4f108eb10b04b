#!/usr/bin/env bash
# Builds the fuzz targets with clang through CMake (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer), runs each for a bounded time on a scratch copy of its seeds, prints one line per target and
# fails when any target found an input that breaks it.
#
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_JOBS     targets run at the same time (default 4)
#   FUZZ_BUILD    CMake build folder, with the scratch corpora, logs and findings (default build-fuzz)
#   arguments     names of the targets to run (default: all), e.g. `bash fuzz/run.sh head url`
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-4}
build=${FUZZ_BUILD:-build-fuzz}

all=()
for source in fuzz/*_fuzz.cpp; do
    name=${source#fuzz/}
    all+=("${name%_fuzz.cpp}")
done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for name in "${targets[@]}"; do
    [ -f "fuzz/${name}_fuzz.cpp" ] || { echo "unknown fuzz target: $name (have: ${all[*]})"; exit 2; }
done

cxx=${CXX_FUZZ:-clang++}
# What the probe needs to link: clang with the libFuzzer runtime.
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Werror -I.
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)

can_build_fuzzers() {
    command -v "$cxx" >/dev/null 2>&1 || return 1
    local probe
    probe=$(mktemp -d)
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }' \
        >"$probe/probe.cpp"
    "$cxx" "${flags[@]}" "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1
    local status=$?
    rm -rf "$probe"
    return $status
}

if ! can_build_fuzzers; then
    echo "installing: clang libclang-rt-14-dev"
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang libclang-rt-14-dev
    can_build_fuzzers || { echo "$cxx cannot build libFuzzer targets"; exit 1; }
fi

mkdir -p "$build/logs"

# CMake builds the targets (option TRIHTTPD_FUZZ), the library with them, all with the fuzzing
# flags; the targets are found from fuzz/*_fuzz.cpp, so no list is kept here.
echo "building ${#targets[@]} fuzz targets in $build"
target_names=()
for name in "${targets[@]}"; do
    target_names+=("${name}_fuzz")
done
if ! { CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRIHTTPD_FUZZ=ON \
        -DTRIHTTPD_TESTS=OFF -DTRIHTTPD_WERROR=ON &&
        cmake --build "$build" --target "${target_names[@]}"; } >"$build/logs/build.log" 2>&1; then
    echo "build failed"
    cat "$build/logs/build.log"
    exit 1
fi

# Flags of a target's own. The connection target's inputs are scripts of whole exchanges, so they
# may be long: libFuzzer would otherwise keep them near its longest seed.
target_flags() {
    case $1 in
    connection) echo "-max_len=65536" ;;
    esac
}

# Runs one target on a scratch corpus seeded from the committed one, so that what it learns stays
# out of the tree. Leaves "<runs> <exit status>" in the result file.
run_target() {
    local name=$1
    local scratch="$build/corpus/$name" findings="$build/findings/$name/"
    rm -rf "$scratch" "$findings"
    mkdir -p "$scratch" "$findings"
    cp fuzz/corpus/"$name"/* "$scratch"/ 2>/dev/null || true
    local status=0 flags
    read -r -a flags <<<"$(target_flags "$name")"
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$build/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${flags[@]}" \
        -print_final_stats=1 -artifact_prefix="$findings" "$scratch" \
        >"$build/logs/$name.log" 2>&1 || status=$?
    local runs
    runs=$(grep -oE '^Done [0-9]+ runs' "$build/logs/$name.log" | tail -n 1 | grep -oE '[0-9]+' ||
        grep -oE 'stat::number_of_executed_units: [0-9]+' "$build/logs/$name.log" |
        tail -n 1 | grep -oE '[0-9]+$' || echo 0)
    echo "$runs $status" >"$build/logs/$name.result"
}

echo "running each target for $seconds s, $jobs at a time"
running=0
for name in "${targets[@]}"; do
    if [ $running -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$name" &
    running=$((running + 1))
done
wait

found=0
for name in "${targets[@]}"; do
    read -r runs status <"$build/logs/$name.result"
    findings=$(find "$build/findings/$name" -type f 2>/dev/null | sort | tr '\n' ' ')
    if [ "$status" -eq 0 ] && [ -z "$findings" ]; then
        printf '%-14s %12s runs  nothing found\n' "$name" "$runs"
    else
        found=1
        printf '%-14s %12s runs  FOUND (exit %s): %s see %s\n' "$name" "$runs" "$status" \
            "${findings:-no input saved;}" "$build/logs/$name.log"
    fi
done
exit $found
