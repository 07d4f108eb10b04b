#!/usr/bin/env bash
# The three static checks behind `make lint`, each over the whole tree, and a failure if any of
# them finds something:
#   format   clang-format --dry-run with .clang-format over server/ web/ tests/ fuzz/ bench/
#   tidy     clang-tidy with .clang-tidy over the sources of server/ and web/, as the build in
#            the folder given (default build) compiles them (its compile_commands.json)
#   layers   scripts/check-layers.py: no include cycle and no include from a lower layer upward
# Arguments after the build folder pick checks, e.g. `bash scripts/lint.sh build tidy`.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(format tidy layers)
jobs=$(nproc)
failed=()

check_format() {
    local files places
    mapfile -t files < <(git ls-files -co --exclude-standard -- server web tests fuzz bench |
        grep -E '\.(h|cpp)$' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
    # One process, so that the reports of two files never interleave.
    places=$(clang-format --dry-run --Werror "${files[@]}" 2>&1 | grep ': error: ')
    if [ -n "$places" ]; then
        sed -E 's/:[0-9]+:[0-9]+: error: .*//' <<<"$places" | sort | uniq -c
        echo "format: $(wc -l <<<"$places") places in the files above differ from .clang-format"
        echo "        (clang-format -i FILE rewrites one)"
        return 1
    fi
    echo "format: ${#files[@]} files as .clang-format wants them"
}

check_tidy() {
    if [ ! -f "$build/compile_commands.json" ]; then
        echo "tidy: $build/compile_commands.json is missing; configure the build first"
        return 1
    fi
    local files output
    mapfile -t files < <(git ls-files -co --exclude-standard -- server web | grep -E '\.cpp$' |
        while read -r f; do [ -f "$f" ] && echo "$f"; done)
    # The build is g++'s, so clang leaves g++-only warning options aside rather than fail on them.
    output=$(printf '%s\n' "${files[@]}" |
        xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet \
            --extra-arg=-Wno-unknown-warning-option 2>/dev/null)
    # A finding in a header shows once for every source that includes it.
    local findings
    findings=$(grep -E ': (warning|error): ' <<<"$output" | sort -u)
    if [ -n "$findings" ]; then
        echo "$findings"
        echo "tidy: $(wc -l <<<"$findings") findings"
        return 1
    fi
    echo "tidy: ${#files[@]} sources without findings"
}

check_layers() {
    python3 scripts/check-layers.py || return 1
    echo "layers: no cycle and no upward include"
}

for check in "${checks[@]}"; do
    case $check in
    format) check_format || failed+=(format) ;;
    tidy) check_tidy || failed+=(tidy) ;;
    layers) check_layers || failed+=(layers) ;;
    *) echo "unknown check: $check (have: format tidy layers)"; exit 2 ;;
    esac
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "lint failed: ${failed[*]}"
    exit 1
fi
