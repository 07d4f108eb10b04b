#!/usr/bin/env bash
# Scale-out demo on loopback: HAProxy in front of three trihttpd replicas serving one tree.
# Checks every route through the balancer and the access log HAProxy writes, stops one replica
# and shows that requests still succeed, restarts every replica in turn under load and counts the
# failed requests (there must be none), then measures throughput with one replica and with three
# (each pinned to its own core). Takes about half a minute:
#   bash deploy/haproxy/demo.sh
#   REPLICAS=3 FRONT_PORT=18080 BASE_PORT=18081 DURATION=5s bash deploy/haproxy/demo.sh
# HAProxy listens on 127.0.0.1:FRONT_PORT, the replicas on BASE_PORT and the ports after it; each
# must be free, or the demo stops before it starts anything. haproxy, wrk and curl are installed
# from Debian's packages when missing (as root).
set -euo pipefail
cd "$(dirname "$0")/../.."
REPLICAS=${REPLICAS:-3}
FRONT_PORT=${FRONT_PORT:-18080}
BASE_PORT=${BASE_PORT:-18081}
DURATION=${DURATION:-5s}

fail() {
    echo "demo: $*" >&2
    exit 1
}

# The inodes of the sockets listening on port (any address), from /proc: no tool needed.
listening_inodes() { # port
    local hex
    hex=$(printf '%04X' "$1")
    awk -v port=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
        /proc/net/tcp /proc/net/tcp6
}

# Whether process pid holds a socket listening on port: the proof that what answers there is it.
holds_port() { # pid port
    local inode
    for inode in $(listening_inodes "$2"); do
        ls -l "/proc/$1/fd" 2>/dev/null | grep -q "socket:\[$inode\]" && return 0
    done
    return 1
}

# Waits until process pid listens on port; fails loudly, with its log, when it exits first or
# takes more than five seconds.
await_listening() { # what pid port log
    local what=$1 pid=$2 port=$3 log=$4
    for _ in $(seq 100); do
        holds_port "$pid" "$port" && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    cat "$log" >&2
    fail "$what is not listening on port $port (its log is above)"
}

for port in "$FRONT_PORT" $(seq "$BASE_PORT" $((BASE_PORT + REPLICAS - 1))); do
    [ -z "$(listening_inodes "$port")" ] ||
        fail "port $port is taken; free it or choose others with FRONT_PORT= and BASE_PORT="
done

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
    await_listening "replica r$i" "$!" "$port" "$work/replica$i.log"
}

start_haproxy() { # number of replicas behind it
    local n=$1 servers=""
    for ((i = 0; i < n; i++)); do
        servers+="    server r$i 127.0.0.1:$((BASE_PORT + i))"$'\n'
    done
    sed -e "s/@FRONT_PORT@/$FRONT_PORT/" -e "s/@THREADS@/2/" deploy/haproxy/haproxy.cfg.in \
        | awk -v servers="$servers" '{ if ($0 == "@SERVERS@") printf "%s", servers; else print }' \
        > "$work/haproxy.cfg"
    # One process, in the foreground, so that its pid is the one holding the port.
    haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    haproxy_pid=$!
    pids+=("$!")
    await_listening haproxy "$haproxy_pid" "$FRONT_PORT" "$work/haproxy.log"
    for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$FRONT_PORT/" && return; sleep 0.1; done
    cat "$work/haproxy.log" >&2
    fail "haproxy listens on port $FRONT_PORT but no replica answers through it"
}

declare -a replica_pid
for ((i = 0; i < REPLICAS; i++)); do start_replica "$i"; done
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

echo "== access log (Combined Log Format, in $work/haproxy.log while the demo runs)"
curl -s -o /dev/null -e "http://example.org/from" -A 'demo "agent"' "$base/data/?log-check"
for _ in $(seq 50); do grep -q 'log-check' "$work/haproxy.log" && break; sleep 0.1; done
line=$(grep 'log-check' "$work/haproxy.log") || fail "HAProxy logged no line for the request"
echo "$line"
pattern='^127\.0\.0\.1 - - \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} [-+][0-9]{4}\] '
pattern+='"GET /data/\?log-check HTTP/1\.1" 200 [0-9]+ "http://example\.org/from" "demo \\"agent\\""$'
[[ "$line" =~ $pattern ]] || fail "the line is not in Combined Log Format"
if command -v goaccess >/dev/null; then
    goaccess "$work/haproxy.log" --log-format=COMBINED -o "$work/report.json" >/dev/null 2>&1
    python3 -c 'import json, sys; g = json.load(open(sys.argv[1]))["general"]
print("goaccess --log-format=COMBINED:", g["valid_requests"], "valid,", g["failed_requests"], "failed")
sys.exit(g["failed_requests"] != 0 or g["valid_requests"] == 0)' "$work/report.json" ||
        fail "goaccess could not read every line"
fi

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
