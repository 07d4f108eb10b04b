#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# runs each for a bounded time on a scratch copy of its seeds, prints one line per target and
# fails when any target found an input that breaks it.
#
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_JOBS     targets run at the same time (default 4)
#   FUZZ_BUILD    folder for binaries, scratch corpora, logs and findings (default build-fuzz)
#   arguments     names of the targets to run (default: all), e.g. `bash fuzz/run.sh head url`
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-4}
build=${FUZZ_BUILD:-build-fuzz}

# The library sources each target links, compiled with the fuzzing flags rather than taken from
# the CMake build, so that the parsers themselves carry the coverage and sanitizer checks.
declare -A sources=(
    [head]="web/http_parser.cpp web/request.cpp web/status.cpp web/url.cpp"
    [chunked]="web/chunked_body.cpp web/http_parser.cpp web/request.cpp web/status.cpp web/url.cpp"
    [ranges]="web/ranges.cpp"
    [dates]="web/http_date.cpp"
    [preconditions]="web/conditional.cpp web/http_date.cpp web/request.cpp"
    [options]="server/options.cpp web/flags.cpp"
    [types]="web/mime.cpp web/lower_case.cpp"
    [sniff]="web/mime.cpp web/lower_case.cpp"
    [url]="web/url.cpp"
    [listing]="web/listing.cpp web/url.cpp"
)
all=(head chunked ranges dates preconditions options types sniff url listing)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for name in "${targets[@]}"; do
    [ -n "${sources[$name]+set}" ] || { echo "unknown fuzz target: $name (have: ${all[*]})"; exit 2; }
done

cxx=${CXX_FUZZ:-clang++}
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

mkdir -p "$build/bin" "$build/logs"

echo "building ${#targets[@]} fuzz targets into $build/bin"
pids=()
for name in "${targets[@]}"; do
    # shellcheck disable=SC2086 # the source lists are space-separated on purpose
    "$cxx" "${flags[@]}" "fuzz/${name}_fuzz.cpp" ${sources[$name]} -o "$build/bin/${name}_fuzz" \
        >"$build/logs/$name.build.log" 2>&1 &
    pids+=($!)
done
failed_builds=0
for i in "${!targets[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "build failed: ${targets[$i]}"
        cat "$build/logs/${targets[$i]}.build.log"
        failed_builds=1
    fi
done
[ $failed_builds -eq 0 ] || exit 1

# Runs one target on a scratch corpus seeded from the committed one, so that what it learns stays
# out of the tree. Leaves "<runs> <exit status>" in the result file.
run_target() {
    local name=$1
    local scratch="$build/corpus/$name" findings="$build/findings/$name/"
    rm -rf "$scratch" "$findings"
    mkdir -p "$scratch" "$findings"
    cp fuzz/corpus/"$name"/* "$scratch"/ 2>/dev/null || true
    local status=0
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$build/bin/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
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
