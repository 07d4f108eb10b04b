#!/usr/bin/env bash
# `make test`: every suite in turn, each run whether or not the ones before it passed, then a table
# of what ran, what passed and how long each took, with the machine and its load, so that a
# failure early on hides nothing of the rest. Exits 1 when any suite failed.
#   arguments  the make to call (default make); BUILD as the Makefile passes it
set -uo pipefail
cd "$(dirname "$0")/.."

make_cmd=${1:-make}
build=${BUILD:-build}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# name | what it runs
suites=(
    "release|$make_cmd --no-print-directory test-release"
    "clang build|$make_cmd --no-print-directory test-clang"
    "asan+ubsan|$make_cmd --no-print-directory test-asan"
    "tsan|$make_cmd --no-print-directory test-tsan"
    "package|bash scripts/check-package.sh $build"
    "lint|$make_cmd --no-print-directory lint"
)

load() { cut -d' ' -f1 /proc/loadavg; }
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

start_load=$(load)
start=$SECONDS
rows=()
passed=0
failed=0
for suite in "${suites[@]}"; do
    name=${suite%%|*}
    command=${suite#*|}
    echo "== make test: $name ($command)"
    began=$SECONDS
    $command 2>&1 | tee "$logs/suite.log"
    status=${PIPESTATUS[0]}
    took=$((SECONDS - began))
    # ctest's own closing line, where the suite ran one.
    count=$(grep -E '^[0-9]+% tests passed' "$logs/suite.log" | tail -n 1)
    if [ "$status" = 0 ]; then
        result=passed
        passed=$((passed + 1))
    else
        result="FAILED ($status)"
        failed=$((failed + 1))
    fi
    rows+=("$(printf "%-12s %-12s %-14s %s" "$name" "$result" "$(minutes "$took")" "$count" | sed "s/ *$//")")
done

echo
echo "== make test on $(nproc) CPUs ($(uname -r)), load average $start_load at the start and" \
    "$(load) at the end: $(minutes $((SECONDS - start)))"
printf '%-12s %-12s %-14s %s\n' suite result time tests
printf '%s\n' "${rows[@]}"
echo "make test: $passed passed, $failed failed"
[ "$failed" = 0 ]
