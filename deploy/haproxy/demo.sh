#!/usr/bin/env bash
# Scale-out demo on loopback: HAProxy in front of three trihttpd replicas serving one tree.
# HAProxy runs as its Debian unit runs it (master-worker, -Ws, with a pid file and a master
# socket), its standard output, the access log, appended to a file of its own as the drop-in
# access-log.conf has systemd do, and its standard error, its notices, to another. Checks every
# route through the balancer and that goaccess reads every line of the access log, also after a
# reload, stops one replica and shows that requests still succeed, restarts every replica in turn
# under load and counts the failed requests (there must be none), then measures throughput with
# one replica and with three (each pinned to its own core). Takes about a minute and a half:
#   bash deploy/haproxy/demo.sh
#   REPLICAS=3 FRONT_PORT=18080 BASE_PORT=18081 DURATION=5s bash deploy/haproxy/demo.sh
# HAProxy listens on 127.0.0.1:FRONT_PORT, the replicas on BASE_PORT and the ports after it; each
# must be free, or the demo stops before it starts anything. haproxy, wrk, curl and goaccess are
# installed from Debian's packages when missing (scripts/install-deps.sh demo, as root).
set -euo pipefail
cd "$(dirname "$0")/../.."
REPLICAS=${REPLICAS:-3}
FRONT_PORT=${FRONT_PORT:-18080}
BASE_PORT=${BASE_PORT:-18081}
DURATION=${DURATION:-5s}
load_at_start=$(cut -d' ' -f1 /proc/loadavg)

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

# Whether process pid, or a child of it (HAProxy's worker), holds a socket listening on port: the
# proof that what answers there is it.
holds_port() { # pid port
    local inode process
    for inode in $(listening_inodes "$2"); do
        for process in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
            ls -l "/proc/$process/fd" 2>/dev/null | grep -q "socket:\[$inode\]" && return 0
        done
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

had_haproxy=$(command -v haproxy || true)
bash scripts/install-deps.sh demo
# A fresh install starts the package's own service where systemd runs; the demo needs none of it.
[ -n "$had_haproxy" ] || systemctl stop haproxy 2>/dev/null || true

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
    # As the unit starts it; the master's pid is the one to signal, its worker holds the port.
    haproxy -Ws -f "$work/haproxy.cfg" -p "$work/haproxy.pid" -S "$work/master.sock" \
        >>"$work/access.log" 2>>"$work/haproxy.log" &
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

# Waits for the access log line of the request whose target holds marker, and prints it.
logged_line() { # marker
    for _ in $(seq 50); do grep -q -- "$1" "$work/access.log" && break; sleep 0.1; done
    grep -- "$1" "$work/access.log" || fail "HAProxy logged no line for the request ($1)"
}
# goaccess's count of the access log's lines, failing on any line it could not read.
read_by_goaccess() {
    goaccess "$work/access.log" --log-format=COMBINED --invalid-requests="$work/invalid.log" \
        -o "$work/report.json" >/dev/null 2>&1
    python3 -c 'import json, sys; g = json.load(open(sys.argv[1]))["general"]
print("goaccess --log-format=COMBINED:", g["valid_requests"], "valid,", g["failed_requests"], "failed")
sys.exit(g["failed_requests"] != 0 or g["valid_requests"] == 0)' "$work/report.json" || {
        head -n 5 "$work/invalid.log" >&2
        fail "goaccess could not read every line of $work/access.log (the first are above)"
    }
}

echo "== access log (Combined Log Format, in $work/access.log while the demo runs)"
curl -s -o /dev/null -e "http://example.org/from" -A 'demo "agent"' "$base/data/?log-check"
line=$(logged_line 'log-check')
echo "$line"
stamp='^127\.0\.0\.1 - - \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} [-+][0-9]{4}\] '
pattern=$stamp'"GET /data/\?log-check HTTP/1\.1" 200 [0-9]+ "http://example\.org/from" "demo \\"agent\\""$'
[[ "$line" =~ $pattern ]] || fail "the line is not in Combined Log Format"
# Absent headers are "-", as the format has them.
curl -s -o /dev/null -H 'User-Agent:' "$base/data/?no-headers"
line=$(logged_line 'no-headers')
echo "$line"
pattern=$stamp'"GET /data/\?no-headers HTTP/1\.1" 200 [0-9]+ "-" "-"$'
[[ "$line" =~ $pattern ]] || fail "absent headers are not logged as \"-\""
# A reload (what ExecReload= sends) starts a new worker on the same standard output.
kill -USR2 "$haproxy_pid"
for _ in $(seq 50); do [ "$(grep -c 'Loading success' "$work/haproxy.log")" -ge 2 ] && break; sleep 0.1; done
curl -s -o /dev/null "$base/?after-reload"
logged_line 'after-reload'
echo "HAProxy's own lines went to its standard error: $(grep -c . "$work/haproxy.log")"
read_by_goaccess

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
read_by_goaccess

echo "== throughput through HAProxy (wrk -t2 -c64 -d$DURATION, GET /)"
kill "$haproxy_pid"; wait "$haproxy_pid" 2>/dev/null || true
for n in 1 "$REPLICAS"; do
    kill "$haproxy_pid" 2>/dev/null || true; wait "$haproxy_pid" 2>/dev/null || true
    start_haproxy "$n"
    rps=$(wrk -t2 -c64 -d"$DURATION" "$base/" | awk '/Requests\/sec/ {print $2}')
    echo "$n replica(s): $rps requests/s"
done
echo "demo: $SECONDS s on $(nproc) CPUs, load average $load_at_start at the start and" \
    "$(cut -d' ' -f1 /proc/loadavg) at the end"
