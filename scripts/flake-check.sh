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
#   FLAKE_ONLY_FAILED=1  runs only the tests that failed in each build's last check, to confirm
#                  a fix in minutes; a build where none failed is left out
#   arguments      build folders (default: build build-asan build-tsan, as the Makefile makes them)
# Each round runs every build once, so a check cut short by its time still covers all of them.
# Each run's line gives the CPUs it ran on and the load average as it began, since a failure
# means little without how busy the machine was. Logs stay in <build>/flake/, with the names of
# the tests that failed in failed-tests. Exits 1 when any test failed.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=${FLAKE_RUNS:-20}
jobs=${FLAKE_JOBS:-6}
seconds=${FLAKE_SECONDS:-7200}
only_failed=${FLAKE_ONLY_FAILED:-0}
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build build-asan build-tsan)
for build in "${builds[@]}"; do
    [ -f "$build/CTestTestfile.cmake" ] || { echo "$build holds no test build"; exit 2; }
done

# What ctest is told to run in each build: everything, or an exact-name pattern of the tests that
# failed last time.
declare -A selection
if [ "$only_failed" = 1 ]; then
    chosen=()
    for build in "${builds[@]}"; do
        if [ ! -f "$build/flake/failed-tests" ]; then
            echo "$build: no earlier check to take the failed tests from"
            continue
        fi
        mapfile -t failed < "$build/flake/failed-tests"
        if [ ${#failed[@]} -eq 0 ]; then
            echo "$build: no test failed in its last check"
            continue
        fi
        pattern=$(printf '%s\n' "${failed[@]}" | sed 's/[][\\.^$*+?(){}|]/\\&/g' | paste -sd '|')
        selection[$build]="^($pattern)\$"
        echo "$build: only ${failed[*]}"
        chosen+=("$build")
    done
    [ ${#chosen[@]} -gt 0 ] || { echo "nothing to run again"; exit 0; }
    builds=("${chosen[@]}")
fi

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

echo "running each suite $runs times on CPUs $cpu_list of the machine's $(nproc --all), each kept" \
    "busy (load PIDs ${load[*]})"
echo
echo "| build | run | CPUs | load average (1, 5, 15 min) | seconds | result |"
echo "|---|---:|---|---|---:|---|"
deadline=$((SECONDS + seconds))
for ((run = 1; run <= runs; run++)); do
    for build in "${builds[@]}"; do
        if [ $SECONDS -ge $deadline ]; then
            echo "time is up after $((run - 1)) rounds"
            break 2
        fi
        log="$build/flake/run-$run.log"
        read -r load1 load5 load15 _ < /proc/loadavg
        began=$SECONDS
        only=()
        [ -z "${selection[$build]:-}" ] || only=(-R "${selection[$build]}")
        (cd "$build" && env $(environment_of "$build") taskset -c "$cpu_list" \
            ctest --output-on-failure -j "$jobs" --timeout 300 "${only[@]}" >"flake/run-$run.log" 2>&1)
        status=$?
        done_runs[$build]=$((done_runs[$build] + 1))
        if [ $status -ne 0 ]; then
            failed_runs[$build]=$((failed_runs[$build] + 1))
        fi
        printf '| %s | %d | %s | %s %s %s | %d | %s |\n' "$build" "$run" "$cpu_list" \
            "$load1" "$load5" "$load15" $((SECONDS - began)) \
            "$([ $status -eq 0 ] && echo passed || grep -cE '\((Failed|Timeout|Subprocess aborted|SEGFAULT|Exception)\)' "$log" | sed 's/$/ tests failed/')"
    done
done
stop_load

echo
echo "| build | runs | failed runs |"
echo "|---|---:|---:|"
for build in "${builds[@]}"; do
    printf '| %s | %s | %s |\n' "$build" "${done_runs[$build]}" "${failed_runs[$build]}"
done

# Every test that failed, how often, and its output from each failing run.
found=0
for build in "${builds[@]}"; do
    mapfile -t names < <(cat "$build"/flake/run-*.log 2>/dev/null |
        sed -nE 's/^[[:space:]]*[0-9]+ - (.+) \((Failed|Timeout|Subprocess aborted|SEGFAULT|Exception|Not Run)\)$/\1/p' |
        sort | uniq -c | sort -rn | sed -E 's/^ *//')
    for entry in "${names[@]}"; do
        echo "${entry#* }"
    done >"$build/flake/failed-tests"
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
