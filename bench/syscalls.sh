#!/usr/bin/env bash
# System calls per request: runs one server under `strace -c -f` while wrk fetches a 1 KiB file,
# then prints strace's count of each call divided by the requests wrk completed.
#
#   bash bench/syscalls.sh                       # trihttpd, "Connection: close", 1 KiB
#   MODE=keepalive bash bench/syscalls.sh        # the same over keep-alive connections
#   SERVER=floor bash bench/syscalls.sh          # bench/floor_server.cpp instead
#
# Settings: SERVER=trihttpd|floor, MODE=close|keepalive, DURATION=3 (seconds of wrk),
# CONNS=16, SERVER_CPUS=2 (the server on CPUs 0..N-1, wrk on the next two),
# BUILD_DIR=build-bench (trihttpd's Release build, as bench/run.sh makes it), PORT=18090,
# TRIHTTPD=PATH (a binary to measure instead of building one), SKIP_INSTALL=1.
#
# strace makes every call far slower, so the rate wrk reaches means nothing here, only the
# ratio of calls to requests. The start-up calls and the loop's waits count too; a few hundred
# start-up calls over tens of thousands of requests stay below 0.01 a request. A request wrk had
# sent but not seen answered when its time ran out is not counted, so the figures err high by
# at most CONNS requests' worth.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SERVER=${SERVER:-trihttpd}
MODE=${MODE:-close}
DURATION=${DURATION:-3}
CONNS=${CONNS:-16}
SERVER_CPUS=${SERVER_CPUS:-2}
BUILD_DIR=${BUILD_DIR:-build-bench}
PORT=${PORT:-18090}
SKIP_INSTALL=${SKIP_INSTALL:-0}

die() { printf '[syscalls] FAILED: %s\n' "$*" >&2; exit 1; }

if [ "$SKIP_INSTALL" != 1 ]; then
    need=()
    for pair in strace:strace wrk:wrk curl:curl taskset:util-linux; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || need+=("${pair#*:}")
    done
    if [ ${#need[@]} -gt 0 ]; then
        [ "$(id -u)" -eq 0 ] || die "missing packages (${need[*]}) and not root to install them"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
    fi
fi

WORK=$(mktemp -d /tmp/trihttpd-syscalls.XXXXXX)
chmod 755 "$WORK"
STRACE_PID=
# strace keeps the signals it finds ignored ignored (a background job's SIGINT, and whatever
# the caller ignores), so the server itself is killed: strace writes its table when its tracee
# is gone.
end_server() {
    local pid
    pid=$(pgrep -P "$STRACE_PID" || true)
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$STRACE_PID" 2>/dev/null || true
}
cleanup() {
    if [ -n "$STRACE_PID" ] && kill -0 "$STRACE_PID" 2>/dev/null; then
        end_server
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/root/data" "$WORK/docs"
head -c 1024 /dev/urandom >"$WORK/root/1k.bin"
chmod -R a+rX "$WORK/root" "$WORK/docs"

case $SERVER in
    trihttpd)
        if [ -z "${TRIHTTPD:-}" ]; then
            cmake -S "$REPO" -B "$REPO/$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
                -DTRIHTTPD_TESTS=OFF >/dev/null || die "cmake configure failed"
            cmake --build "$REPO/$BUILD_DIR" --target trihttpd >"$WORK/build.log" 2>&1 ||
                die "trihttpd does not build: $(tail -5 "$WORK/build.log")"
            TRIHTTPD=$REPO/$BUILD_DIR/trihttpd
        fi
        CMD=("$TRIHTTPD" -p "$PORT" -s "$WORK/root" -data "$WORK/root/data" -docs "$WORK/docs") ;;
    floor)
        g++ -std=c++20 -O2 -Wall -Wextra -Werror -pthread -o "$WORK/floor_server" \
            "$REPO/bench/floor_server.cpp" || die "bench/floor_server.cpp does not compile"
        CMD=("$WORK/floor_server" "$PORT" "$WORK/root") ;;
    *) die "SERVER must be trihttpd or floor" ;;
esac
case $MODE in
    close) HEADER=(-H "Connection: close") ;;
    keepalive) HEADER=() ;;
    *) die "MODE must be close or keepalive" ;;
esac

n=$(nproc)
SCPUS="0-$((SERVER_CPUS - 1))"
CCPUS="$SERVER_CPUS-$((SERVER_CPUS + 1 < n ? SERVER_CPUS + 1 : n - 1))"
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then die "port $PORT is in use; set PORT"; fi

taskset -c "$SCPUS" strace -c -f -o "$WORK/strace.txt" "${CMD[@]}" >"$WORK/server.log" 2>&1 &
STRACE_PID=$!
for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PORT/1k.bin" && break
    kill -0 "$STRACE_PID" 2>/dev/null || die "the server exited: $(tail -3 "$WORK/server.log")"
    sleep 0.1
done
got=$(curl -s -o /dev/null --max-time 5 -w '%{http_code} %{size_download}' "http://127.0.0.1:$PORT/1k.bin") || true
[ "$got" = "200 1024" ] || die "GET /1k.bin answered '$got'"

timeout $((DURATION + 40)) taskset -c "$CCPUS" wrk -t2 -c"$CONNS" -d"${DURATION}s" --timeout 10s \
    "${HEADER[@]}" -s "$REPO/bench/wrk_report.lua" "http://127.0.0.1:$PORT/1k.bin" >"$WORK/wrk.txt" 2>&1 ||
    die "wrk failed: $(tail -3 "$WORK/wrk.txt")"
line=$(grep '^RESULT ' "$WORK/wrk.txt") || die "no wrk summary"
requests=$(sed -E 's/.* requests=([0-9]+).*/\1/' <<<"$line")
[ "$requests" -gt 0 ] || die "no request completed"

end_server
STRACE_PID=
[ -s "$WORK/strace.txt" ] || die "strace wrote nothing"

echo "$SERVER, $MODE, 1 KiB, wrk -t2 -c$CONNS for ${DURATION} s: $requests requests"
awk -v n="$requests" '
    $NF ~ /^[a-z_0-9]+$/ && $1 ~ /^[0-9.]+$/ && $NF != "total" {
        # the columns: % time, seconds, usecs/call, calls, [errors,] syscall
        calls = $4; errors = (NF == 6) ? $5 : 0
        rows[$NF] = calls; errs[$NF] = errors; total += calls
    }
    END {
        printf "%-16s %10s %10s %12s\n", "call", "per req", "errors/req", "calls"
        for (c in rows) {
            if (rows[c] / n >= 0.005) {
                printf "%-16s %10.3f %10.3f %12d\n", c, rows[c] / n, errs[c] / n, rows[c] | "sort -k2 -nr"
            } else {
                rare += rows[c]; kinds++
            }
        }
        close("sort -k2 -nr")
        printf "%-16s %10.3f %10s %12d\n", "(" kinds " others)", rare / n, "", rare
        printf "%-16s %10.3f %10s %12d\n", "total", total / n, "", total
    }' "$WORK/strace.txt"
