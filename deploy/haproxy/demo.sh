#!/usr/bin/env bash
# Scale-out demo on loopback: HAProxy in front of three trihttpd replicas serving one tree.
# Checks every route through the balancer, stops one replica and shows that requests still
# succeed, restarts every replica in turn under load and counts the failed requests (there must be
# none), then measures throughput with one replica and with three (each pinned to its own core).
#   REPLICAS=3 FRONT_PORT=18080 BASE_PORT=18081 DURATION=5s bash deploy/haproxy/demo.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
REPLICAS=${REPLICAS:-3}
FRONT_PORT=${FRONT_PORT:-18080}
BASE_PORT=${BASE_PORT:-18081}
DURATION=${DURATION:-5s}

for tool in haproxy wrk curl; do
    command -v "$tool" >/dev/null || missing="${missing:-} $tool"
done
if [ -n "${missing:-}" ]; then
    pkgs=$(echo "$missing" | sed 's/haproxy/haproxy/; s/wrk/wrk/')
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $pkgs >/dev/null
    systemctl stop haproxy 2>/dev/null || true
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target trihttpd >/dev/null
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cores=$(nproc)
start_replica() { # index
    local i=$1 port=$((BASE_PORT + $1)) cpu=$(( ($1 + 1) % cores ))
    (cd examples && exec taskset -c "$cpu" ../build/trihttpd -p "$port" -s static -data data -docs docs) \
        2>>"$work/replica$i.log" &
    replica_pid[$i]=$!
    pids+=("$!")
}

start_haproxy() { # number of replicas behind it
    local n=$1 servers=""
    for ((i = 0; i < n; i++)); do
        servers+="    server r$i 127.0.0.1:$((BASE_PORT + i))"$'\n'
    done
    sed -e "s/@FRONT_PORT@/$FRONT_PORT/" -e "s/@THREADS@/2/" deploy/haproxy/haproxy.cfg.in \
        | awk -v servers="$servers" '{ if ($0 == "@SERVERS@") printf "%s", servers; else print }' \
        > "$work/haproxy.cfg"
    haproxy -W -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    haproxy_pid=$!
    pids+=("$!")
    for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$FRONT_PORT/" && return; sleep 0.1; done
    echo "haproxy did not come up" >&2; cat "$work/haproxy.log" >&2; exit 1
}

declare -a replica_pid
for ((i = 0; i < REPLICAS; i++)); do start_replica "$i"; done
sleep 0.3
start_haproxy "$REPLICAS"

base="http://127.0.0.1:$FRONT_PORT"
check() { # description, expected status, curl arguments...
    local what=$1 want=$2; shift 2
    local got
    got=$(curl -s -o /dev/null -w '%{http_code}' "$@")
    printf '%-40s %s\n' "$what" "$got"
    [ "$got" = "$want" ] || { echo "expected $want" >&2; exit 1; }
}
echo "== every route through the balancer"
check "GET / (static site)" 200 "$base/"
check "GET /data/ (listing)" 200 "$base/data/"
check "GET /docs/guide.html" 200 "$base/docs/guide.html"
check "GET /docs/missing.html (404 page)" 404 "$base/docs/missing.html"
check "GET /data with range" 206 -r 0-9 "$base/data/notes.txt"
check "GET /data -> 301" 301 "$base/data"

echo "== replica r0 stopped"
kill "${replica_pid[0]}"
sleep 1.5 # two failed health checks at 500 ms
ok=0
for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/")" = 200 ] && ok=$((ok + 1))
done
echo "100 requests after the stop: $ok answered 200"
[ "$ok" = 100 ] || exit 1

start_replica 0
sleep 1.5 # two passed health checks

# Each replica in turn gets SIGTERM, which lets its answers in progress finish, and is started
# again once it has exited; the balancer sends what a stopping replica refuses elsewhere.
echo "== rolling restart of the $REPLICAS replicas under load (wrk -t2 -c64)"
restart_seconds=$((REPLICAS * 3 + 2))
wrk -t2 -c64 -d"${restart_seconds}s" "$base/" >"$work/rolling.txt" &
wrk_pid=$!
pids+=("$wrk_pid")
sleep 1
for ((i = 0; i < REPLICAS; i++)); do
    kill -TERM "${replica_pid[$i]}"
    wait "${replica_pid[$i]}" && status=0 || status=$?
    echo "r$i stopped with status $status; starting it again"
    start_replica "$i"
    sleep 2.5 # up, and two passed health checks
done
wait "$wrk_pid"
requests=$(awk '/requests in/ {print $1}' "$work/rolling.txt")
# wrk counts socket errors (connect, read, write, timeout) and answers other than 2xx or 3xx.
failed=$(awk '/Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10}
              /Non-2xx/ {n += $NF} END {print n + 0}' "$work/rolling.txt")
echo "rolling restart: $requests requests, $failed failed"
[ "$failed" = 0 ] || { cat "$work/rolling.txt" >&2; exit 1; }

echo "== throughput through HAProxy (wrk -t2 -c64 -d$DURATION, GET /)"
kill "$haproxy_pid"; wait "$haproxy_pid" 2>/dev/null || true
for n in 1 "$REPLICAS"; do
    kill "$haproxy_pid" 2>/dev/null || true; wait "$haproxy_pid" 2>/dev/null || true
    start_haproxy "$n"
    rps=$(wrk -t2 -c64 -d"$DURATION" "$base/" | awk '/Requests\/sec/ {print $2}')
    echo "$n replica(s): $rps requests/s"
done
