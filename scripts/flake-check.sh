#!/usr/bin/env bash
# Runs the test suite of each build again and again on CPUs kept busy by other work, and names
# every test that failed at least once, with its output. A test that fails once in twenty runs is
# a failing test; this is how to find it before a contributor's machine does.
#
#   FLAKE_RUNS     runs of each build's suite (default 20)
#   FLAKE_JOBS     CPUs the suites run on, each also given one busy-looping process at nice 0,
#                  and ctest's -j (default 6)
#   FLAKE_SECONDS  time for the whole check (default 7200); no run starts after it, and what
#                  was run is reported
#   arguments      build folders (default: build build-asan build-tsan, as the Makefile makes them)
# Each round runs every build once, so a check cut short by its time still covers all of them.
# Logs stay in <build>/flake/. Exits 1 when any test failed.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=${FLAKE_RUNS:-20}
jobs=${FLAKE_JOBS:-6}
seconds=${FLAKE_SECONDS:-7200}
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build build-asan build-tsan)
for build in "${builds[@]}"; do
    [ -f "$build/CTestTestfile.cmake" ] || { echo "$build holds no test build"; exit 2; }
done

# The first CPUs this process may run on.
mapfile -t allowed < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
cpus=("${allowed[@]:0:$jobs}")
cpu_list=$(IFS=,; echo "${cpus[*]}")

load=()
stop_load() {
    for pid in "${load[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${load[@]}"; do
        wait "$pid" 2>/dev/null
    done
    load=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for cpu in "${cpus[@]}"; do
    taskset -c "$cpu" nice -n 0 bash -c 'while :; do :; done' &
    load+=($!)
done

# The sanitizer options the Makefile runs each build with.
environment_of() {
    case $1 in
    *-asan) echo "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1" ;;
    *-tsan) echo "TSAN_OPTIONS=halt_on_error=1" ;;
    *) echo "" ;;
    esac
}

declare -A done_runs failed_runs
for build in "${builds[@]}"; do
    rm -rf "$build/flake"
    mkdir -p "$build/flake"
    done_runs[$build]=0
    failed_runs[$build]=0
done

echo "running each suite $runs times on CPUs $cpu_list, each kept busy (load PIDs ${load[*]})"
deadline=$((SECONDS + seconds))
for ((run = 1; run <= runs; run++)); do
    for build in "${builds[@]}"; do
        if [ $SECONDS -ge $deadline ]; then
            echo "time is up after $((run - 1)) rounds"
            break 2
        fi
        log="$build/flake/run-$run.log"
        (cd "$build" && env $(environment_of "$build") taskset -c "$cpu_list" \
            ctest --output-on-failure -j "$jobs" --timeout 300 >"flake/run-$run.log" 2>&1)
        status=$?
        done_runs[$build]=$((done_runs[$build] + 1))
        if [ $status -ne 0 ]; then
            failed_runs[$build]=$((failed_runs[$build] + 1))
        fi
        printf '%-12s run %2d: %s\n' "$build" "$run" \
            "$([ $status -eq 0 ] && echo passed || grep -cE '\((Failed|Timeout|Subprocess aborted|SEGFAULT|Exception)\)' "$log" | sed 's/$/ tests failed/')"
    done
done
stop_load

echo
printf '%-12s %5s %13s\n' build runs "failed runs"
for build in "${builds[@]}"; do
    printf '%-12s %5s %13s\n' "$build" "${done_runs[$build]}" "${failed_runs[$build]}"
done

# Every test that failed, how often, and its output from each failing run.
found=0
for build in "${builds[@]}"; do
    mapfile -t names < <(cat "$build"/flake/run-*.log 2>/dev/null |
        sed -nE 's/^[[:space:]]*[0-9]+ - (.+) \((Failed|Timeout|Subprocess aborted|SEGFAULT|Exception|Not Run)\)$/\1/p' |
        sort | uniq -c | sort -rn | sed -E 's/^ *//')
    for entry in "${names[@]}"; do
        found=1
        count=${entry%% *}
        name=${entry#* }
        echo
        echo "== $build: $name failed in $count of ${done_runs[$build]} runs"
        for log in "$build"/flake/run-*.log; do
            # ctest prints a failing test's output after its result line, up to the next result.
            awk -v name="$name" '
                /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { printing = index($0, " " name " ") > 0 && $0 !~ /Passed/ }
                printing { print }
            ' "$log" | sed "s|^|$(basename "$log" .log): |" | head -n 200
        done
    done
done
[ $found -eq 0 ] && echo "no test failed"
exit $found
