#!/usr/bin/env bash
# Load benchmark: trihttpd against nginx, h2o, lighttpd and a floor server on the same static
# files, the same pinned CPUs and the same URLs, in one run. Meant for a fresh Debian machine, run
# as root. The floor (bench/floor_server.cpp) opens and stats the file anew for every request as
# trihttpd must, and does nothing else of HTTP: what the design allows, without the server.
# uring-floor is the same rule on io_uring, for the small-file workloads only (see below).
#
#   bash bench/run.sh                  # full run: 3 rounds of 10 s per workload, then the core
#                                      # sweep (~30 min on 15 cores)
#   QUICK=1 bash bench/run.sh          # smoke run: 1 round of 3 s, results to bench/results/quick.md
#                                      # and quick-sweep.md (~10 min)
#   WORKLOADS=sweep bash bench/run.sh  # the core sweep alone
#   WORKLOADS=loopwait ROUNDS=1 bash bench/run.sh   # the loop-wait workload alone (not in the
#                       default set: ~70 s per server and round with DURATION=10s, its two
#                       cases included, 5 min for its four servers, and it reads 1 GiB from the
#                       disk per pass); results to
#                       bench/results/loopwait.md. It can be named beside the others in WORKLOADS.
#
# Settings (environment variables):
#   ROUNDS=3            rounds; each round runs every workload against every server, and the
#                       order of the servers rotates from round to round
#   DURATION=10s        length of each wrk run, in seconds ("10" or "10s")
#   SERVER_CPUS=2       number of CPUs the servers are pinned to (CPUs 0..N-1, the same set for
#                       every server); the load generators get all the other CPUs
#   SERVERS="trihttpd nginx h2o lighttpd floor uring-floor"   which servers to run (trihttpd
#                       first, for the ratios); the floor serves files only, so it has no listing
#                       or idle figures; uring-floor serves bodies up to 16 KiB and closes only on
#                       "Connection: close", so it runs 1k-c128, 1k-c1000 and close-wrk-c64 alone
#   URING_FLOOR_SOURCE=../shared/bench/uring_floor.c   the io_uring measuring stick, relative to
#                       the repository, built with gcc and liburing; without either it is
#                       left out with one line
#   URING_FLOOR_MODE=regular   its file mode: regular opens into a process descriptor and takes
#                       size and modification time from statx, as trihttpd must; direct uses a
#                       slot of the ring's table and has no modification time
#   LOOPWAIT_SERVERS="trihttpd nginx nginx-aio lighttpd"   the servers of loopwait (h2o works too)
#   LOOPWAIT_CPU=0      the one CPU every server of loopwait is pinned to
#   LOOPWAIT_CASES="split one-core"   where loopwait's probe and loads run: on the load
#                       generators' CPUs (split), and on LOOPWAIT_CPU beside the server (one-core)
#   BASE_PORT=18080     trihttpd listens on BASE_PORT, nginx +1, h2o +2, lighttpd +3, nginx-aio +4,
#                       floor +5, uring-floor +7
#   BUILD_DIR=build-bench   where trihttpd is built (Release), relative to the repository root
#   FIXTURE_DIR=/var/tmp/trihttpd-bench   the file tree, made once and reused by later runs
#   IDLE_CONNS=10000    idle keep-alive connections for the memory workload
#   AB_REQUESTS=20000   requests of the one-request-per-connection workload, in total
#   AB_PROCS=4          ab processes sharing them (and the concurrency of 64)
#   WORKLOADS="1k-c128 1k-c1000 64k-c64 1m-c64 1g-c1 1g-gaps-c1 close-c64 list-c16 idle-10k sweep"
#                       a subset to run
#   RESULTS=bench/results/latest.md   the table (QUICK=1: bench/results/quick.md; loopwait
#                       alone: bench/results/loopwait.md); the raw
#                       figures go beside it with the extension .tsv
#   SWEEP="2 4 8"       the server core counts of the sweep (a count that leaves fewer than two
#                       CPUs for the load generators is left out)
#   SWEEP_WORKLOADS="1k-c1000 close-wrk-c64 64k-c64"   the workloads of the sweep
#   SWEEP_ROUNDS=1      rounds of the sweep, each at every core count, the servers' order rotated
#   SWEEP_RESULTS=bench/results/sweep.md   its table (QUICK=1: bench/results/quick-sweep.md),
#                       the raw figures beside it with the extension .tsv
#   BASE_TRIHTTPD=PATH  a trihttpd binary of an earlier commit, run as the server "trihttpd-base"
#                       (name it in SERVERS or LOOPWAIT_SERVERS): before and after in one run,
#                       rounds rotated, on the same port plus 6
#   KEEP=1              keep the work directory (configs, server logs, raw tool output)
#   SKIP_INSTALL=1      do not look for missing Debian packages
#
# Workloads (every one against every server):
#   1k-c128   1 KiB file, keep-alive, wrk -t4 -c128: requests/s, p50, p99
#   1k-c1000  the same with 1000 connections
#   64k-c64   64 KiB file, keep-alive, wrk -t4 -c64: MiB/s
#   1m-c64    1 MiB file, keep-alive, wrk -t4 -c64: MiB/s
#   1g-c1     1 GiB file over one connection: MiB/s; measured with bench/load_client.cpp,
#             which reads 1 MiB at a time (wrk reads 8 KiB at a time and, on one connection,
#             saturates its own CPU long before any of the servers does)
#   1g-gaps-c1 the same file, 64 pieces of 64 KiB of it first dropped from the page cache, then
#             one download with curl: MiB/s. A file cached all but a few pages is common under
#             memory pressure; a server that checks the cache costs itself nothing here, one
#             that rechecks the whole rest at every step crawls. (Where the tree is on tmpfs
#             nothing can be dropped and this is a plain cached download.)
#   close-c64 one request per connection, HTTP/1.0, ab without -k, 20,000 requests at
#             concurrency 64 in total, split over AB_PROCS=4 ab processes (one ab process
#             is single-threaded and tops out below what the servers can accept): requests/s
#   close-wrk-c64 (only when named) one request per connection, HTTP/1.1 with "Connection:
#             close", wrk -t4 -c64: requests/s
#   list-c16  HTML listing of a 10,000-entry directory, wrk -t4 -c16: requests/s, bytes/answer
#   idle-10k  10,000 idle keep-alive connections after one request each: server RSS per
#             connection (RSS of all the server's processes, minus the RSS before, / 10,000);
#             each server is restarted before this one so the baseline is a fresh process
#   loopwait  (only when named in WORKLOADS) whether one slow answer holds up the others of its
#             event loop. Each server is restarted pinned to LOOPWAIT_CPU with one worker (one
#             loop), from configurations like the others but for that count. A probe
#             (load_client loopwait) sends GET /1b.bin, a cached 1-byte body, every 2 ms on a
#             keep-alive connection of its own (skipping, and counting, the 2 ms ticks that pass
#             while it still waits for an answer); its latency counts from the write of each
#             request to the end of its answer, and p50/p99/max are reported for three phases
#             of DURATION each:
#               idle   the probe alone;
#               cold   4 downloads at once of the 256 MiB files /cold/c0..c3.bin, 1 MiB reads, a
#                      connection each, the files dropped from the page cache with
#                      posix_fadvise(POSIX_FADV_DONTNEED) before every pass; passes repeat until
#                      DURATION is over, and only probes due while downloads run count;
#               list   one client fetching /data/big/, the listing of 100,000 entries, over and
#                      over.
#             Each server runs the phases twice (LOOPWAIT_CASES): with the probe and the loads
#             on the load generators' CPUs, and with them on LOOPWAIT_CPU too (one core, as on
#             a host with one CPU, where the clients' threads and the kernel's work for them
#             take turns with the server's loop and its pool; figures under loopwait-1cpu).
#             nginx-aio is nginx with "aio threads" and its thread pool. FIXTURE_DIR must be on
#             a disk, not tmpfs, or the drop would not make the files cold: the run stops there.
#             A server that refuses its configuration or does not list /data/big/ in full shows
#             that in the table instead of a figure.
#   sweep     once, after the rounds: every server restarted on 2, 4 and 8 CPUs (SWEEP), with
#             as many workers, the load generators on the CPUs above the largest count, the same
#             for every count; at each count SWEEP_WORKLOADS against every server, wrk with one
#             thread per load CPU: req/s (MiB/s for 64 KiB) and the ratio to the first count.
#             A count's run needs as many CPUs free of other work as it pins: on a busy machine
#             the larger counts measure the machine.
#
# Every server serves the same URLs from one tree: /1k.bin, /64k.bin, /1m.bin, /1g.bin and the
# listing /data/list/. Before measuring, every URL is fetched from every server and checked for
# status 200 and the expected length (the listing: that all 10,000 names are in it); any
# mismatch ends the run, since a misconfigured competitor would make the table worthless.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$REPO/bench

QUICK=${QUICK:-0}
if [ "${WORKLOADS:-}" = loopwait ]; then RESULTS=${RESULTS:-$BENCH/results/loopwait.md}; fi
if [ "$QUICK" = 1 ]; then
    ROUNDS=${ROUNDS:-1}
    DURATION=${DURATION:-3s}
    RESULTS=${RESULTS:-$BENCH/results/quick.md}
fi
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}
RESULTS=${RESULTS:-$BENCH/results/latest.md}
SERVER_CPUS=${SERVER_CPUS:-2}
SERVERS=${SERVERS:-trihttpd nginx h2o lighttpd floor uring-floor}
URING_FLOOR_SOURCE=${URING_FLOOR_SOURCE:-$REPO/../shared/bench/uring_floor.c}
URING_FLOOR_MODE=${URING_FLOOR_MODE:-regular}
BASE_PORT=${BASE_PORT:-18080}
BUILD_DIR=${BUILD_DIR:-build-bench}
FIXTURE_DIR=${FIXTURE_DIR:-/var/tmp/trihttpd-bench}
IDLE_CONNS=${IDLE_CONNS:-10000}
AB_REQUESTS=${AB_REQUESTS:-20000}
AB_PROCS=${AB_PROCS:-4}
WORKLOADS=${WORKLOADS:-1k-c128 1k-c1000 64k-c64 1m-c64 1g-c1 1g-gaps-c1 close-c64 list-c16 idle-10k sweep}
SWEEP=${SWEEP:-2 4 8}
SWEEP_WORKLOADS=${SWEEP_WORKLOADS:-1k-c1000 close-wrk-c64 64k-c64}
SWEEP_ROUNDS=${SWEEP_ROUNDS:-1}
if [ "$QUICK" = 1 ]; then SWEEP_RESULTS=${SWEEP_RESULTS:-$BENCH/results/quick-sweep.md}; fi
SWEEP_RESULTS=${SWEEP_RESULTS:-$BENCH/results/sweep.md}
LOOPWAIT_SERVERS=${LOOPWAIT_SERVERS:-trihttpd nginx nginx-aio lighttpd}
LOOPWAIT_CPU=${LOOPWAIT_CPU:-0}
LOOPWAIT_CASES=${LOOPWAIT_CASES:-split one-core}
KEEP=${KEEP:-0}
SKIP_INSTALL=${SKIP_INSTALL:-0}
LIST_FILES=10000
BIG_LIST_FILES=100000
COLD_FILES=4

SECS=${DURATION%s}
[[ "$SECS" =~ ^[0-9]+$ && "$SECS" -gt 0 ]] || { echo "DURATION must be whole seconds, e.g. 10s" >&2; exit 2; }
[[ "$ROUNDS" =~ ^[0-9]+$ && "$ROUNDS" -gt 0 ]] || { echo "ROUNDS must be a positive number" >&2; exit 2; }
read -r -a SERVER_LIST <<<"$SERVERS"
read -r -a LOOPWAIT_LIST <<<"$LOOPWAIT_SERVERS"
[[ "$SWEEP_ROUNDS" =~ ^[0-9]+$ && "$SWEEP_ROUNDS" -gt 0 ]] || { echo "SWEEP_ROUNDS must be a positive number" >&2; exit 2; }
for c in $LOOPWAIT_CASES; do
    [[ "$c" = split || "$c" = one-core ]] || { echo "LOOPWAIT_CASES takes split and one-core" >&2; exit 2; }
done
for c in $SWEEP; do
    [[ "$c" =~ ^[0-9]+$ && "$c" -gt 0 ]] || { echo "SWEEP must list positive core counts" >&2; exit 2; }
done
GENERAL=0 LOOPWAIT=0 SWEEPING=0
for w in $WORKLOADS; do
    case $w in loopwait) LOOPWAIT=1 ;; sweep) SWEEPING=1 ;; *) GENERAL=1 ;; esac
done

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { printf '[bench] FAILED: %s\n' "$*" >&2; exit 1; }

# ---------------------------------------------------------------------------------------------
# Processes: everything this script starts in the background is recorded here and ended on exit.
declare -A SERVER_PID=()
declare -a STARTED=()
WORK=
MADE_POLICY=

descendants() { # PID -> PID and all its descendants, one per line
    ps -e -o pid=,ppid= | awk -v root="$1" '
        { parent[$1] = $2; pids[NR] = $1 }
        END {
            keep[root] = 1; print root
            do { grew = 0
                 for (i in pids) { p = pids[i]
                     if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; print p; grew = 1 } } } while (grew)
        }'
}

end_pid() { # ends one process this script started, and the workers it forked
    local pid=$1 tree p i
    tree=$(descendants "$pid" 2>/dev/null || true)
    kill -TERM "$pid" 2>/dev/null || return 0
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    for p in $tree; do kill -KILL "$p" 2>/dev/null || true; done
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local rc=$? pid
    trap - EXIT INT TERM
    for pid in "${STARTED[@]}"; do end_pid "$pid"; done
    if [ -n "$MADE_POLICY" ]; then rm -f "$MADE_POLICY"; fi
    if [ -n "$WORK" ] && [ -d "$WORK" ]; then
        if [ "$KEEP" = 1 ] || [ "$rc" -ne 0 ]; then log "work directory kept: $WORK"
        else rm -rf "$WORK"; fi
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------------------------
# Packages. The distribution's own services must not start (or keep running) on port 80.
install_packages() {
    local need=() cmd pkg
    declare -A want=([wrk]=wrk [ab]=apache2-utils [h2o]=h2o [lighttpd]=lighttpd
        [taskset]=util-linux [ps]=procps [curl]=curl [python3]=python3
        [cmake]=cmake [ninja]=ninja-build [g++]=g++ [timeout]=coreutils)
    for cmd in "${!want[@]}"; do
        command -v "$cmd" >/dev/null 2>&1 || need+=("${want[$cmd]}")
    done
    command -v nginx >/dev/null 2>&1 || need+=(nginx)
    # trihttpd's build needs liburing's header; the measuring stick builds against it too.
    dpkg-query -W -f='${Status}' liburing-dev 2>/dev/null | grep -q "install ok installed" ||
        need+=(liburing-dev)
    [ ${#need[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || die "missing packages (${need[*]}) and not root to install them"
    log "installing: ${need[*]}"
    apt-get update -qq
    # nginx-light is the small build where the distribution still has it.
    local i
    for i in "${!need[@]}"; do
        if [ "${need[$i]}" = nginx ] && apt-cache show nginx-light >/dev/null 2>&1; then
            need[$i]=nginx-light
        fi
    done
    # A policy-rc.d that answers 101 keeps the maintainer scripts from starting the services.
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        MADE_POLICY=/usr/sbin/policy-rc.d # removed by cleanup, even after an interrupt
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" ||
        die "apt-get install failed"
    if [ -n "$MADE_POLICY" ]; then rm -f "$MADE_POLICY"; MADE_POLICY=; fi
    # Whatever the packages enabled for boot is disabled too, so that no distribution service
    # of these three comes up on port 80 later.
    for pkg in "${need[@]}"; do
        case $pkg in nginx*) pkg=nginx ;; h2o | lighttpd) ;; *) continue ;; esac
        if [ -d /run/systemd/system ]; then
            systemctl disable --now "$pkg" >/dev/null 2>&1 || true
        else
            command -v systemctl >/dev/null 2>&1 && systemctl disable "$pkg" >/dev/null 2>&1 || true
            command -v update-rc.d >/dev/null 2>&1 && update-rc.d "$pkg" disable >/dev/null 2>&1 || true
            service "$pkg" stop >/dev/null 2>&1 || true
        fi
    done
}

# ---------------------------------------------------------------------------------------------
# Fixtures: made once in FIXTURE_DIR and reused. The 1 GiB file is written from /dev/zero with
# dd, so it has real blocks: no holes and no unwritten extents, and every server reads (or
# sendfile()s) ordinary page-cache pages, as it would for real content.
make_fixtures() {
    local root=$FIXTURE_DIR/root stamp=$FIXTURE_DIR/.complete-v1 i
    if [ -e "$stamp" ]; then return 0; fi
    log "making the file tree in $FIXTURE_DIR (once; later runs reuse it)"
    rm -rf "$FIXTURE_DIR"
    mkdir -p "$root/data/list" "$FIXTURE_DIR/docs"
    head -c 1024 /dev/urandom >"$root/1k.bin"
    head -c 65536 /dev/urandom >"$root/64k.bin"
    head -c 1048576 /dev/urandom >"$root/1m.bin"
    dd if=/dev/zero of="$root/1g.bin" bs=1M count=1024 status=none
    for ((i = 0; i < LIST_FILES; i++)); do
        printf 'small file %05d\n' "$i" >"$root/data/list/file-$(printf %05d "$i").txt"
    done
    printf '<!doctype html><title>bench</title>\n' >"$root/index.html"
    chmod -R a+rX "$FIXTURE_DIR"
    sync
    touch "$stamp"
}

# The loop-wait tree, made only when that workload runs. The large files come from /dev/urandom:
# a virtual disk may store zero blocks as holes of its own and read them back without any I/O.
make_loopwait_fixtures() {
    local root=$FIXTURE_DIR/root stamp=$FIXTURE_DIR/.complete-loopwait-v1 i
    if [ -e "$stamp" ]; then return 0; fi
    log "making the loop-wait tree in $FIXTURE_DIR (1 GiB and $BIG_LIST_FILES files, once)"
    rm -rf "$root/cold" "$root/data/big"
    mkdir -p "$root/cold" "$root/data/big"
    printf x >"$root/1b.bin"
    for ((i = 0; i < COLD_FILES; i++)); do
        head -c $((256 << 20)) /dev/urandom >"$root/cold/c$i.bin"
    done
    python3 -c '
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, f"entry-{i:06d}.txt"), "w") as f:
        f.write(f"entry {i:06d}\n")
' "$root/data/big" "$BIG_LIST_FILES"
    chmod -R a+rX "$root/1b.bin" "$root/cold" "$root/data/big"
    sync
    touch "$stamp"
}

# Refuses a folder in memory, where dropping pages from the cache drops the data or nothing.
check_disk() {
    local type
    type=$(stat -f -c %T "$FIXTURE_DIR")
    case $type in
        tmpfs | ramfs) die "FIXTURE_DIR $FIXTURE_DIR is on $type; loopwait needs a disk (e.g. /var/tmp)" ;;
    esac
    DISK_LINE="$FIXTURE_DIR on $(df --output=source "$FIXTURE_DIR" | tail -1) ($(findmnt -n -o FSTYPE -T "$FIXTURE_DIR" 2>/dev/null || echo "$type")), $(df -h --output=size "$FIXTURE_DIR" | tail -1 | tr -d ' ') in all"
    local dev
    dev=$(df --output=source "$FIXTURE_DIR" | tail -1)
    dev=${dev#/dev/}
    if [ -e "/sys/block/$dev/queue/rotational" ]; then
        # A virtual disk often says rotational whatever is behind it, hence the kernel's words.
        DISK_LINE+=", /sys/block/$dev/queue/rotational = $(cat "/sys/block/$dev/queue/rotational")"
    fi
}

# ---------------------------------------------------------------------------------------------
# CPUs: servers on 0..SERVER_CPUS-1, load generators on the rest.
pick_cpus() {
    local n
    n=$(nproc)
    if [ "$n" -le "$SERVER_CPUS" ]; then
        SERVER_CPUS=$((n / 2 > 0 ? n / 2 : 1))
        log "only $n CPUs: servers get $SERVER_CPUS"
    fi
    SCPUS="0-$((SERVER_CPUS - 1))"
    if [ "$n" -gt "$SERVER_CPUS" ]; then CCPUS="$SERVER_CPUS-$((n - 1))"; else CCPUS=$SCPUS; fi
}

port_of() {
    case $1 in
        trihttpd) echo $((BASE_PORT)) ;; nginx) echo $((BASE_PORT + 1)) ;;
        h2o) echo $((BASE_PORT + 2)) ;; lighttpd) echo $((BASE_PORT + 3)) ;;
        nginx-aio) echo $((BASE_PORT + 4)) ;; floor) echo $((BASE_PORT + 5)) ;;
        trihttpd-base) echo $((BASE_PORT + 6)) ;; uring-floor) echo $((BASE_PORT + 7)) ;;
        *) die "unknown server $1" ;;
    esac
}

# ---------------------------------------------------------------------------------------------
# Configurations. Each competitor is set up the way its documentation advises for static files:
# one worker per pinned CPU, sendfile where it has the choice, no access log, no entity tags,
# no file-descriptor or stat cache (trihttpd has none), keep-alive limits out of the way, and a
# directory listing only on /data/list/ and /data/big/ (the latter exists for loopwait only).
nginx_config() { # DIR WORKERS NAME MAIN-LINE HTTP-LINE
    local root=$FIXTURE_DIR/root dir=$1 workers=$2 name=$3 main_extra=$4 http_extra=$5
    cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $workers;
$main_extra
worker_rlimit_nofile $FD_LIMIT;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
    worker_connections $CONN_LIMIT;
}
http {
    types {
        text/html html;
        text/plain txt;
        application/octet-stream bin;
    }
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    $http_extra
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 300s;
    keepalive_requests 100000000;
    etag off;
    open_file_cache off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$(port_of "$name");
        root $root;
        location /data/list/ {
            autoindex on;
        }
        location /data/big/ {
            autoindex on;
        }
    }
}
EOF
}

write_configs() { # DIR WORKERS: one configuration per server in DIR, each for WORKERS CPUs
    local root=$FIXTURE_DIR/root dir=$1 workers=$2
    mkdir -p "$dir/nginx" "$dir/nginx-aio" "$dir/h2o" "$dir/lighttpd"
    chmod 1777 "$dir/h2o" # h2o writes its pid file after dropping to the user nobody
    nginx_config "$dir/nginx" "$workers" nginx "" ""
    # The one change is reads on a pool of threads; the pool is written out with the sizes nginx
    # gives its default pool, so the figure belongs to nginx's own choice.
    nginx_config "$dir/nginx-aio" "$workers" nginx-aio \
        "thread_pool default threads=32 max_queue=65536;" "aio threads;"
    cat >"$dir/h2o/h2o.conf" <<EOF
user: nobody
num-threads: $workers
max-connections: $CONN_LIMIT
http1-request-timeout: 300
pid-file: $dir/h2o/h2o.pid
error-log: $dir/h2o/error.log
file.etag: OFF
file.mime.settypes:
  text/html: .html
  text/plain: .txt
  application/octet-stream: .bin
listen:
  host: 127.0.0.1
  port: $(port_of h2o)
hosts:
  default:
    paths:
      /:
        file.dir: $root
      /data/list:
        file.dir: $root/data/list
        file.dirlisting: ON
      /data/big:
        file.dir: $root/data/big
        file.dirlisting: ON
EOF
    cat >"$dir/lighttpd/lighttpd.conf" <<EOF
server.modules = ( "mod_dirlisting" )
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = $(port_of lighttpd)
server.errorlog = "$dir/lighttpd/error.log"
server.max-worker = $workers
server.max-fds = $FD_LIMIT
server.max-connections = $CONN_LIMIT
server.network-backend = "sendfile"
server.stat-cache-engine = "disable"
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 300
server.max-read-idle = 300
static-file.etags = "disable"
mimetype.assign = ( ".html" => "text/html", ".txt" => "text/plain", ".bin" => "application/octet-stream" )
\$HTTP["url"] =~ "^/data/(list|big)/" {
    dir-listing.activate = "enable"
}
EOF
}

server_command() { # the command line of one server, as an array in CMD
    case $1 in
        trihttpd) CMD=("$TRIHTTPD" -p "$(port_of trihttpd)" -s "$FIXTURE_DIR/root"
                       -data "$FIXTURE_DIR/root/data" -docs "$FIXTURE_DIR/docs") ;;
        trihttpd-base) CMD=("$BASE_TRIHTTPD" -p "$(port_of trihttpd-base)" -s "$FIXTURE_DIR/root"
                       -data "$FIXTURE_DIR/root/data" -docs "$FIXTURE_DIR/docs") ;;
        nginx | nginx-aio) CMD=(nginx -p "$CONF_DIR/$1" -c "$CONF_DIR/$1/nginx.conf" -e "$CONF_DIR/$1/error.log") ;;
        h2o) CMD=(h2o -c "$CONF_DIR/h2o/h2o.conf") ;;
        lighttpd) CMD=(lighttpd -D -f "$CONF_DIR/lighttpd/lighttpd.conf") ;;
        floor) CMD=("$WORK/floor_server" "$(port_of floor)" "$FIXTURE_DIR/root") ;;
        uring-floor) CMD=("$WORK/uring_floor" "$(port_of uring-floor)" "$FIXTURE_DIR/root" "$URING_FLOOR_MODE") ;;
    esac
}

start_server() { # NAME [soft]: with "soft", a server that does not come up returns 1, its reason
    # in START_ERROR, instead of ending the run
    local name=$1 soft=${2:-} port i pid
    port=$(port_of "$name")
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        die "port $port (for $name) is already in use; set BASE_PORT"
    fi
    server_command "$name"
    # A session of its own: lighttpd's master signals its whole process group when it stops,
    # which would otherwise include this script.
    setsid taskset -c "$SCPUS" "${CMD[@]}" >>"$WORK/$name.log" 2>&1 </dev/null &
    pid=$!
    STARTED+=("$pid")
    SERVER_PID[$name]=$pid
    for i in $(seq 100); do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" 2>/dev/null || true
            unset "SERVER_PID[$name]"
            START_ERROR="exited at start-up: $(tail -1 "$WORK/$name.log")"
            [ "$soft" = soft ] && return 1
            die "$name exited at start-up; its log:$(printf '\n'; tail -20 "$WORK/$name.log")"
        fi
        if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/1k.bin"; then return 0; fi
        sleep 0.1
    done
    if [ "$soft" = soft ]; then
        START_ERROR="did not answer within 10 s"
        stop_server "$name"
        return 1
    fi
    die "$name does not answer on port $port after 10 s; see $WORK/$name.log"
}

stop_server() {
    local name=$1
    end_pid "${SERVER_PID[$name]}"
    unset "SERVER_PID[$name]"
}

alive_or_die() {
    kill -0 "${SERVER_PID[$1]}" 2>/dev/null || die "$1 died during $2; see $WORK/$1.log"
}

rss_kib() { # RSS of a server's whole process tree, in KiB
    local p total=0 v
    for p in $(descendants "${SERVER_PID[$1]}"); do
        v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}

# ---------------------------------------------------------------------------------------------
# Verification: status 200 and the exact length for each file, every name in the listing, and
# a second request on the same connection, which the keep-alive workloads depend on.
verify_server() {
    local name=$1 port url want got code size names urls=(1k.bin 64k.bin 1m.bin 1g.bin)
    port=$(port_of "$name")
    [ "$name" = uring-floor ] && urls=(1k.bin)
    for url in "${urls[@]}"; do
        want=$(stat -c %s "$FIXTURE_DIR/root/$url")
        got=$(curl -s -o /dev/null --max-time 60 -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/$url") || true
        [ "$got" = "200 $want" ] || die "$name: GET /$url answered '$got', expected '200 $want'"
        got=$(curl -s -0 -o /dev/null --max-time 60 -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/$url") || true
        [ "$got" = "200 $want" ] || die "$name: HTTP/1.0 GET /$url answered '$got', expected '200 $want'"
    done
    if [ "$name" = floor ] || [ "$name" = uring-floor ]; then
        size=none
    else
        got=$(curl -s -o "$WORK/$name-list.html" --max-time 30 -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/data/list/") || true
        read -r code size <<<"$got"
        [ "$code" = 200 ] || die "$name: GET /data/list/ answered status '$code'"
        names=$(grep -o 'file-[0-9]\{5\}\.txt' "$WORK/$name-list.html" | sort -u | wc -l)
        [ "$names" -eq "$LIST_FILES" ] || die "$name: the listing of /data/list/ names $names of $LIST_FILES files"
    fi
    LIST_BODY[$name]=$size
    got=$(curl -s -o /dev/null -o /dev/null -w '%{num_connects} ' \
        "http://127.0.0.1:$port/1k.bin" "http://127.0.0.1:$port/1k.bin" | tr -d ' \n')
    [ "$got" = 10 ] || die "$name: two requests did not share one keep-alive connection (connects: $got)"
    if [ "$name" = uring-floor ]; then log "$name answers /1k.bin as expected (it serves small files only)"
    elif [ "$name" = floor ]; then log "$name answers every file as expected (it has no listing)"
    else log "$name answers every URL as expected (listing body $size bytes)"; fi
}

# ---------------------------------------------------------------------------------------------
# Measurements. Each appends "round server workload metric value" lines to the TSV.
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$ROUND" "$1" "$2" "$3" "$4" >>"$TSV"; }

# The busy clock ticks of the servers' CPUs (user, nice, system, irq and softirq): over loopback
# the server's CPUs also do the client side's receiving, so this is the cost of a request to the
# CPUs the server was given, whoever ran there.
busy_ticks() {
    awk -v lo="${SCPUS%-*}" -v hi="${SCPUS#*-}" '$1 ~ /^cpu[0-9]+$/ {
        c = substr($1, 4) + 0; if (c >= lo && c <= hi) busy += $2 + $3 + $4 + $7 + $8 }
        END { printf "%d\n", busy }' /proc/stat
}

# Runs a command and writes the voluntary context switches of it and the children it waited for
# (wrk's threads, behind timeout and taskset) to the file given first: how often the client slept.
SLEEPS_PY='
import os, sys
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
open(sys.argv[1], "w").write(f"{usage.ru_nvcsw}\n")
sys.exit(os.waitstatus_to_exitcode(status))
'

run_wrk() { # server workload path threads connections timeout [wrk argument...]
    local name=$1 key=$2 path=$3 threads=$4 conns=$5 to=$6 out line busy_before busy_after
    shift 6
    out=$WORK/raw/$ROUND-$name-$key.txt
    busy_before=$(busy_ticks)
    python3 -c "$SLEEPS_PY" "$WORK/sleeps" timeout $((SECS + to + 30)) taskset -c "$CCPUS" \
        wrk -t"$threads" -c"$conns" -d"$SECS"s --latency --timeout "${to}s" \
        -s "$BENCH/wrk_report.lua" "$@" "http://127.0.0.1:$(port_of "$name")$path" >"$out" 2>&1 ||
        die "wrk failed for $name $key; see $out"
    busy_after=$(busy_ticks)
    alive_or_die "$name" "$key"
    line=$(grep '^RESULT ' "$out") || die "no wrk summary for $name $key; see $out"
    local requests bytes duration_us p50_us p99_us err_connect err_read err_write err_status err_timeout
    eval "${line#RESULT }"
    [ "$requests" -gt 0 ] || die "$name $key: no request completed; see $out"
    WRK_RPS=$(awk -v r="$requests" -v d="$duration_us" 'BEGIN { printf "%.1f", r / (d / 1e6) }')
    WRK_MIBS=$(awk -v b="$bytes" -v d="$duration_us" 'BEGIN { printf "%.1f", b / 1048576 / (d / 1e6) }')
    WRK_P50=$(awk -v v="$p50_us" 'BEGIN { printf "%.3f", v / 1000 }')
    WRK_P99=$(awk -v v="$p99_us" 'BEGIN { printf "%.3f", v / 1000 }')
    WRK_BYTES=$(awk -v b="$bytes" -v r="$requests" 'BEGIN { printf "%.0f", b / r }')
    record "$name" "$key" errors $((err_connect + err_read + err_write + err_status + err_timeout))
    record "$name" "$key" cpu_us "$(awk -v t=$((busy_after - busy_before)) -v hz="$(getconf CLK_TCK)" \
        -v r="$requests" 'BEGIN { printf "%.2f", t * 1e6 / hz / r }')"
    record "$name" "$key" sleeps "$(awk -v s="$(cat "$WORK/sleeps")" -v r="$requests" \
        'BEGIN { printf "%.3f", s / r }')"
}

w_small() { # 1 KiB keep-alive at the given connection count [key] [wrk threads]
    local name=$1 conns=$2 key=${3:-1k-c$2} threads=${4:-4}
    run_wrk "$name" "$key" /1k.bin "$threads" "$conns" 10
    record "$name" "$key" rps "$WRK_RPS"
    record "$name" "$key" p50_ms "$WRK_P50"
    record "$name" "$key" p99_ms "$WRK_P99"
}

w_bulk() { # server workload path threads connections
    run_wrk "$1" "$2" "$3" "$4" "$5" 60
    record "$1" "$2" mibps "$WRK_MIBS"
}

w_close_wrk() { # one request per connection from wrk, "Connection: close" [key] [wrk threads]
    local name=$1 key=${2:-close-wrk-c64} threads=${3:-4}
    run_wrk "$name" "$key" /1k.bin "$threads" 64 10 -H "Connection: close"
    record "$name" "$key" rps "$WRK_RPS"
}

w_stream() { # one connection, large file, 1 MiB reads
    local name=$1 key=$2 path=$3 out line requests bytes duration_us
    out=$WORK/raw/$ROUND-$name-$key.txt
    timeout $((SECS + 90)) taskset -c "$CCPUS" "$WORK/load_client" bulk "$(port_of "$name")" \
        "$path" "$SECS" >"$out" 2>&1 || die "load_client failed for $name $key; see $out"
    alive_or_die "$name" "$key"
    line=$(grep '^RESULT ' "$out") || die "no summary for $name $key; see $out"
    eval "${line#RESULT }"
    record "$name" "$key" mibps "$(awk -v b="$bytes" -v d="$duration_us" 'BEGIN { printf "%.1f", b / 1048576 / (d / 1e6) }')"
}

w_gaps() { # the 1 GiB file with gaps in the page cache, one download
    local name=$1 speed
    python3 - "$FIXTURE_DIR/root/1g.bin" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for i in range(64):
    os.posix_fadvise(fd, (16 * i + 15) << 20, 64 << 10, os.POSIX_FADV_DONTNEED)
os.close(fd)
PY
    speed=$(timeout 120 taskset -c "$CCPUS" curl -s -o /dev/null -w '%{speed_download}' \
        "http://127.0.0.1:$(port_of "$name")/1g.bin") || die "curl failed for $name 1g-gaps-c1"
    alive_or_die "$name" 1g-gaps-c1
    record "$name" 1g-gaps-c1 mibps "$(awk -v b="$speed" 'BEGIN { printf "%.1f", b / 1048576 }')"
}

w_list() {
    [ "$1" = floor ] && return 0
    run_wrk "$1" list-c16 /data/list/ 4 16 10
    record "$1" list-c16 rps "$WRK_RPS"
    record "$1" list-c16 bytes "$WRK_BYTES"
}

w_close() { # one request per connection, HTTP/1.0, from AB_PROCS ab processes at once
    local name=$1 i out pids=() complete=0 errors=0 slowest=0 t
    local each=$((AB_REQUESTS / AB_PROCS)) conc=$((64 / AB_PROCS))
    for ((i = 0; i < AB_PROCS; i++)); do
        out=$WORK/raw/$ROUND-$name-close-c64.$i.txt
        timeout 300 taskset -c "$CCPUS" ab -n "$each" -c "$conc" \
            "http://127.0.0.1:$(port_of "$name")/1k.bin" >"$out" 2>&1 &
        pids+=($!)
        STARTED+=($!)
    done
    for ((i = 0; i < AB_PROCS; i++)); do
        out=$WORK/raw/$ROUND-$name-close-c64.$i.txt
        wait "${pids[$i]}" || die "ab failed for $name; see $out"
        complete=$((complete + $(awk '/^Complete requests:/ { print $3 }' "$out")))
        errors=$((errors + $(awk '/^Failed requests:/ { print $3 }' "$out")))
        errors=$((errors + $(awk '/^Non-2xx responses:/ { n = $3 } END { print n + 0 }' "$out")))
        t=$(awk '/^Time taken for tests:/ { print $5 }' "$out")
        slowest=$(awk -v a="$slowest" -v b="$t" 'BEGIN { print (b > a ? b : a) }')
    done
    alive_or_die "$name" close-c64
    [ "$complete" = $((each * AB_PROCS)) ] || die "ab against $name completed $complete of $((each * AB_PROCS))"
    # The rate of the whole: every request, over the time until the last ab was done.
    record "$name" close-c64 rps "$(awk -v n="$complete" -v t="$slowest" 'BEGIN { printf "%.1f", n / t }')"
    record "$name" close-c64 errors "$errors"
}

w_idle() { # memory of IDLE_CONNS idle keep-alive connections, on a freshly started server
    local name=$1 port before after out pid i
    [ "$name" = floor ] && return 0
    port=$(port_of "$name")
    stop_server "$name"
    start_server "$name"
    curl -s -o /dev/null -o /dev/null "http://127.0.0.1:$port/1k.bin" "http://127.0.0.1:$port/1k.bin"
    sleep 0.5
    before=$(rss_kib "$name")
    out=$WORK/raw/$ROUND-$name-idle.txt
    taskset -c "$CCPUS" "$WORK/load_client" idle "$port" /1k.bin "$IDLE_CONNS" 120 >"$out" 2>&1 </dev/null &
    pid=$!
    STARTED+=("$pid")
    for i in $(seq 900); do
        grep -q '^ready' "$out" && break
        kill -0 "$pid" 2>/dev/null || die "the idle client gave up against $name: $(cat "$out")"
        sleep 0.1
    done
    grep -q '^ready' "$out" || die "the idle client did not get its answers from $name in 90 s"
    sleep 1
    after=$(rss_kib "$name")
    alive_or_die "$name" idle-10k
    end_pid "$pid"
    record "$name" idle-10k kib_per_conn "$(awk -v a="$after" -v b="$before" -v n="$IDLE_CONNS" 'BEGIN { printf "%.2f", (a - b) / n }')"
    record "$name" idle-10k base_mib "$(awk -v b="$before" 'BEGIN { printf "%.1f", b / 1024 }')"
}

# The loop-wait phases of one server, restarted on one CPU with one worker; a server that ran
# with the others' configuration before is started that way again afterwards. CASE "split" runs
# the probe and the loads on the load generators' CPUs; "one-core" runs them on the server's CPU
# too, as a host with one CPU would, where every thread of the server and of the clients shares
# it; its figures are recorded under the workload loopwait-1cpu.
w_loopwait() {
    local name=$1 where=${2:-split} was_running=0 port got code names
    local key=loopwait ccpus=$CCPUS
    if [ "$where" = one-core ]; then key=loopwait-1cpu ccpus=$LOOPWAIT_CPU; fi
    [ -n "${SERVER_PID[$name]:-}" ] && was_running=1 && stop_server "$name"
    port=$(port_of "$name")
    if ! SCPUS=$LOOPWAIT_CPU CONF_DIR=$WORK/one start_server "$name" soft; then
        log "  $name: $START_ERROR"
        record "$name" "$key" note "refused the configuration ($START_ERROR)"
        [ "$was_running" = 1 ] && start_server "$name"
        return 0
    fi
    got=$(curl -s -o /dev/null --max-time 10 -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/1b.bin") || true
    [ "$got" = "200 1" ] || die "$name: GET /1b.bin answered '$got', expected '200 1'"
    local listing=1
    got=$(curl -s -o "$WORK/$name-big.html" --max-time 60 -w '%{http_code}' "http://127.0.0.1:$port/data/big/") || true
    names=$(grep -o 'entry-[0-9]\{6\}\.txt' "$WORK/$name-big.html" 2>/dev/null | sort -u | wc -l)
    if [ "$got" != 200 ] || [ "$names" -ne "$BIG_LIST_FILES" ]; then
        listing=0
        record "$name" "$key" list_note "cannot list /data/big/ (status $got, $names of $BIG_LIST_FILES names)"
    fi
    rm -f "$WORK/$name-big.html"
    local phase args out line i
    for phase in idle cold list; do
        [ "$phase" = list ] && [ "$listing" = 0 ] && continue
        case $phase in
            idle) args=() ;;
            cold) args=()
                  for ((i = 0; i < COLD_FILES; i++)); do args+=("$FIXTURE_DIR/root/cold/c$i.bin" "/cold/c$i.bin"); done ;;
            list) args=(/data/big/) ;;
        esac
        out=$WORK/raw/$ROUND-$name-$key-$phase.txt
        timeout $((SECS + 300)) taskset -c "$ccpus" "$WORK/load_client" loopwait "$port" /1b.bin \
            "$phase" "$SECS" "${args[@]}" >"$out" 2>&1 || die "load_client $key $phase failed for $name; see $out"
        alive_or_die "$name" "$key $phase"
        line=$(grep '^RESULT ' "$out") || die "no summary for $name $key $phase; see $out"
        local samples p50_us p99_us max_us missed reconnects passes load_mibps resident_pct listings listing_bytes
        eval "${line#RESULT }"
        for i in p50 p99 max; do
            local v=${i}_us
            record "$name" "$key" "${phase}_${i}_ms" "$(awk -v v="${!v}" 'BEGIN { printf "%.3f", v / 1000 }')"
        done
        record "$name" "$key" "${phase}_samples" "$samples"
        record "$name" "$key" "${phase}_missed" "$missed"
        case $phase in
            cold) record "$name" "$key" cold_mibps "$load_mibps"
                  record "$name" "$key" cold_passes "$passes"
                  record "$name" "$key" cold_resident_pct "$resident_pct" ;;
            list) record "$name" "$key" list_rps "$(awk -v n="$listings" -v s="$SECS" 'BEGIN { printf "%.2f", n / s }')"
                  record "$name" "$key" list_bytes "$listing_bytes" ;;
        esac
        log "  $name $key $phase: p50 $p50_us us, p99 $p99_us us, max $max_us us ($samples probes)"
    done
    stop_server "$name"
    [ "$was_running" = 1 ] && start_server "$name"
    return 0
}

# The io_uring measuring stick is not the project's: where its source or liburing is missing, or
# it does not build, the run goes on without it and says so once.
build_uring_floor() {
    local why= s kept=()
    if [ ! -f "$URING_FLOOR_SOURCE" ]; then
        why="$URING_FLOOR_SOURCE does not exist"
    elif ! pkg-config --exists liburing 2>/dev/null && [ ! -e /usr/include/liburing.h ]; then
        why="liburing is not installed (liburing-dev)"
    elif ! gcc -O2 -Wall -o "$WORK/uring_floor" "$URING_FLOOR_SOURCE" -luring -lpthread \
        >"$WORK/uring-floor-build.log" 2>&1; then
        why="$URING_FLOOR_SOURCE does not build (see $WORK/uring-floor-build.log)"
    fi
    [ -z "$why" ] && return 0
    log "uring-floor left out: $why"
    for s in "${SERVER_LIST[@]}"; do [ "$s" = uring-floor ] || kept+=("$s"); done
    SERVER_LIST=("${kept[@]}")
    SERVERS=${kept[*]}
}

# Whether a server runs a workload: uring-floor serves bodies up to 16 KiB and ends a connection
# only on "Connection: close", which ab's HTTP/1.0 requests do not carry.
takes_part() { # SERVER WORKLOAD
    [ "$1" != uring-floor ] && return 0
    case $2 in 1k-c128 | 1k-c1000 | close-wrk-c64) return 0 ;; *) return 1 ;; esac
}

# ---------------------------------------------------------------------------------------------
main() {
    [ "$SKIP_INSTALL" = 1 ] || install_packages
    for s in "${SERVER_LIST[@]}"; do port_of "$s" >/dev/null; done

    # Every server and client inherits this limit; the servers' connection limits are sized to
    # the largest workload, so none of them refuses a connection the others accept.
    ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
    FD_LIMIT=$(ulimit -n)
    CONN_LIMIT=$((IDLE_CONNS + 2048))
    [ "$FD_LIMIT" -ge $((CONN_LIMIT + 256)) ] ||
        die "open-file limit $FD_LIMIT is too small for $IDLE_CONNS connections"

    TRIHTTPD=
    local builds=" "
    [ "$GENERAL" = 1 ] || [ "$SWEEPING" = 1 ] && builds+="$SERVERS "
    [ "$LOOPWAIT" = 1 ] && builds+="$LOOPWAIT_SERVERS "
    for s in "${LOOPWAIT_LIST[@]}"; do port_of "$s" >/dev/null; done
    if [[ "$builds" == *" trihttpd-base "* ]] && [ ! -x "${BASE_TRIHTTPD:-}" ]; then
        die "trihttpd-base needs BASE_TRIHTTPD, the path of a trihttpd binary"
    fi
    if [[ "$builds" == *" trihttpd "* ]]; then
        log "building trihttpd (Release) in $BUILD_DIR"
        cmake -S "$REPO" -B "$REPO/$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DTRIHTTPD_TESTS=OFF >/dev/null || die "cmake configure failed"
        cmake --build "$REPO/$BUILD_DIR" >"/tmp/trihttpd-bench-build.log" 2>&1 ||
            die "trihttpd does not build; see /tmp/trihttpd-bench-build.log"
        TRIHTTPD=$REPO/$BUILD_DIR/trihttpd
    fi

    WORK=$(mktemp -d /tmp/trihttpd-bench.XXXXXX)
    chmod 755 "$WORK"
    mkdir -p "$WORK/raw"
    TSV=$WORK/results.tsv
    : >"$TSV"
    g++ -std=c++20 -O2 -Wall -Wextra -Werror -pthread -o "$WORK/load_client" "$BENCH/load_client.cpp" ||
        die "bench/load_client.cpp does not compile"

    make_fixtures
    DISK_LINE=
    if [ "$LOOPWAIT" = 1 ]; then make_loopwait_fixtures; check_disk; fi
    pick_cpus
    [ "$LOOPWAIT" = 1 ] && [ "$LOOPWAIT_CPU" -ge "$SERVER_CPUS" ] &&
        die "LOOPWAIT_CPU must be one of the servers' CPUs ($SCPUS)"
    log "servers on CPUs $SCPUS, load generators on CPUs $CCPUS; $ROUNDS round(s) of ${SECS} s"
    CONF_DIR=$WORK
    write_configs "$WORK" "$SERVER_CPUS"
    write_configs "$WORK/one" 1
    cat "$FIXTURE_DIR"/root/*.bin "$FIXTURE_DIR"/root/data/list/* >/dev/null # into the page cache
    [ "$LOOPWAIT" = 1 ] && find "$FIXTURE_DIR/root/data/big" -type f -exec cat {} + >/dev/null

    declare -gA LIST_BODY=()
    if [[ " $SERVERS " == *" floor "* ]]; then
        g++ -std=c++20 -O2 -Wall -Wextra -Werror -pthread -o "$WORK/floor_server" \
            "$BENCH/floor_server.cpp" || die "bench/floor_server.cpp does not compile"
    fi
    if [[ " $SERVERS " == *" uring-floor "* ]]; then build_uring_floor; fi
    if [ "$GENERAL" = 1 ]; then
        for s in "${SERVER_LIST[@]}"; do start_server "$s"; done
        for s in "${SERVER_LIST[@]}"; do verify_server "$s"; done
    fi

    local n=${#SERVER_LIST[@]} r k order w c
    LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
    for ((r = 0; r < ROUNDS; r++)); do
        [ "$GENERAL" = 1 ] || [ "$LOOPWAIT" = 1 ] || break
        ROUND=$((r + 1))
        order=()
        for ((k = 0; k < n; k++)); do order+=("${SERVER_LIST[$(((k + r) % n))]}"); done
        if [ "$GENERAL" = 1 ]; then log "round $ROUND of $ROUNDS: ${order[*]}"
        else log "round $ROUND of $ROUNDS"; fi
        for w in $WORKLOADS; do
            [ "$w" = sweep ] && continue
            if [ "$w" = loopwait ]; then
                local m=${#LOOPWAIT_LIST[@]}
                for c in $LOOPWAIT_CASES; do
                    for ((k = 0; k < m; k++)); do
                        w_loopwait "${LOOPWAIT_LIST[$(((k + r) % m))]}" "$c"
                        sleep 1
                    done
                done
                log "  $w done"
                continue
            fi
            for s in "${order[@]}"; do
                takes_part "$s" "$w" || continue
                case $w in
                    1k-c128) w_small "$s" 128 ;;
                    1k-c1000) w_small "$s" 1000 ;;
                    64k-c64) w_bulk "$s" 64k-c64 /64k.bin 4 64 ;;
                    1m-c64) w_bulk "$s" 1m-c64 /1m.bin 4 64 ;;
                    1g-c1) w_stream "$s" 1g-c1 /1g.bin ;;
                    1g-gaps-c1) w_gaps "$s" ;;
                    close-c64) w_close "$s" ;;
                    close-wrk-c64) w_close_wrk "$s" ;;
                    list-c16) w_list "$s" ;;
                    idle-10k) w_idle "$s" ;;
                    *) die "unknown workload $w" ;;
                esac
                sleep 1
            done
            log "  $w done"
        done
    done

    LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
    if [ "$GENERAL" = 1 ] || [ "$LOOPWAIT" = 1 ]; then write_report; fi
    if [ "$SWEEPING" = 1 ]; then run_sweep; fi
}

# The core sweep: the servers of the rounds are stopped, and at each count every server starts
# again on CPUs 0..count-1 with that many workers. The load generators stay on the same CPUs
# for every count, so that a count's figures differ by the servers' cores alone.
run_sweep() {
    local n counts=() c top=0 s w k r order
    n=$(nproc)
    for c in $SWEEP; do
        if [ $((n - c)) -lt 2 ]; then log "sweep: $c server CPUs leave too few of $n for the load; left out"; continue; fi
        counts+=("$c")
        [ "$c" -gt "$top" ] && top=$c
    done
    [ ${#counts[@]} -gt 0 ] || die "SWEEP ($SWEEP) leaves no count that fits $n CPUs"
    for s in "${SERVER_LIST[@]}"; do [ -n "${SERVER_PID[$s]:-}" ] && stop_server "$s"; done
    local threads=$((n - top))
    [ "$threads" -gt 8 ] && threads=8
    CCPUS="$top-$((n - 1))"
    TSV=$WORK/sweep.tsv
    : >"$TSV"
    log "sweep: server CPUs ${counts[*]}, load generators on CPUs $CCPUS (wrk -t$threads); $SWEEP_ROUNDS round(s) of ${SECS} s"
    LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
    local served=${#SERVER_LIST[@]}
    for ((r = 0; r < SWEEP_ROUNDS; r++)); do
        ROUND=$((r + 1))
        for k in "${!counts[@]}"; do
            c=${counts[$k]}
            SCPUS="0-$((c - 1))"
            CONF_DIR=$WORK/sweep-$c
            write_configs "$CONF_DIR" "$c"
            order=()
            local i
            for ((i = 0; i < served; i++)); do order+=("${SERVER_LIST[$(((i + r + k) % served))]}"); done
            log "sweep round $ROUND, $c server CPUs ($SCPUS): ${order[*]}"
            for s in "${order[@]}"; do start_server "$s"; done
            for w in $SWEEP_WORKLOADS; do
                for s in "${order[@]}"; do
                    takes_part "$s" "$w" || continue
                    case $w in
                        1k-c128) w_small "$s" 128 "sweep-$c-1k-c128" "$threads" ;;
                        1k-c1000) w_small "$s" 1000 "sweep-$c-1k-c1000" "$threads" ;;
                        close-wrk-c64) w_close_wrk "$s" "sweep-$c-close-wrk-c64" "$threads" ;;
                        64k-c64) w_bulk "$s" "sweep-$c-64k-c64" /64k.bin "$threads" 64 ;;
                        1m-c64) w_bulk "$s" "sweep-$c-1m-c64" /1m.bin "$threads" 64 ;;
                        *) die "the sweep has no workload $w (it has 1k-c128 1k-c1000 close-wrk-c64 64k-c64 1m-c64)" ;;
                    esac
                    sleep 1
                done
            done
            for s in "${order[@]}"; do stop_server "$s"; done
        done
    done
    LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
    SWEEP_CCPUS=$CCPUS SWEEP_THREADS=$threads
    write_sweep_report
}

write_sweep_report() {
    local meta=$WORK/sweep-meta.txt
    {
        common_meta
        echo "load average (1, 5, 15 min) before the sweep: $LOAD_BEFORE; after: $LOAD_AFTER (anything else running on the machine shows here)"
        echo "pinning: servers on CPUs 0..N-1 for N in the table, wrk on CPUs $SWEEP_CCPUS (-t$SWEEP_THREADS) at every N"
        echo "rounds: $SWEEP_ROUNDS, wrk duration ${SECS} s"
        server_versions "${SERVER_LIST[@]}"
        echo "wrk: $(wrk -v 2>&1 | head -1 | awk '{ print $2 }')"
    } >"$meta"
    mkdir -p "$(dirname "$SWEEP_RESULTS")"
    python3 "$BENCH/report.py" --sweep "$TSV" "$meta" "${SERVER_LIST[@]}" >"$SWEEP_RESULTS"
    cp "$TSV" "${SWEEP_RESULTS%.md}.tsv"
    cat "$SWEEP_RESULTS"
    log "written: $SWEEP_RESULTS and ${SWEEP_RESULTS%.md}.tsv"
}

common_meta() {
    local cpu
    cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: $(nproc) CPUs, $cpu, $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r), Debian $(cat /etc/debian_version 2>/dev/null || echo '?')"
}

server_versions() { # one line per server named, each once
    local shown=" " s
    for s in "$@"; do
        [[ "$shown" == *" $s "* ]] && continue
        shown+="$s "
        case $s in
            trihttpd) echo "trihttpd: $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$REPO" diff --quiet HEAD -- 2>/dev/null || echo ' (uncommitted changes)'), Release build" ;;
            nginx) echo "nginx: $(nginx -v 2>&1 | sed 's/^nginx version: //')" ;;
            nginx-aio) echo "nginx-aio: the same nginx, with aio threads and thread_pool default threads=32 max_queue=65536" ;;
            h2o) echo "h2o: $(h2o --version | head -1 | sed 's/^h2o version //')" ;;
            lighttpd) echo "lighttpd: $(lighttpd -v | head -1 | sed 's/ - .*//')" ;;
            floor) echo "floor: bench/floor_server.cpp, g++ -O2" ;;
            uring-floor) echo "uring-floor: $URING_FLOOR_SOURCE, mode $URING_FLOOR_MODE, gcc -O2, liburing $(pkg-config --modversion liburing 2>/dev/null || echo '?')" ;;
            trihttpd-base) echo "trihttpd-base: $BASE_TRIHTTPD" ;;
        esac
    done
}

write_report() {
    local meta=$WORK/meta.txt s
    {
        common_meta
        echo "load average (1, 5, 15 min) before the rounds: $LOAD_BEFORE; after: $LOAD_AFTER (anything else running on the machine shows here)"
        [ "$GENERAL" = 0 ] || echo "pinning: servers on CPUs $SCPUS ($SERVER_CPUS), wrk/ab/idle client on CPUs $CCPUS"
        if [ "$LOOPWAIT" = 1 ]; then
            echo "loopwait: servers on CPU $LOOPWAIT_CPU with one worker, probe and loads on CPUs $CCPUS (split) and on CPU $LOOPWAIT_CPU (one core); cases run: $LOOPWAIT_CASES; cold files on $DISK_LINE"
        fi
        if [ "$GENERAL" = 1 ]; then
            echo "rounds: $ROUNDS, wrk duration ${SECS} s, ab: $AB_PROCS processes × -n $((AB_REQUESTS / AB_PROCS)) -c $((64 / AB_PROCS)), idle connections $IDLE_CONNS, open-file limit $FD_LIMIT"
        else
            echo "rounds: $ROUNDS, each loopwait phase ${SECS} s"
        fi
        local all=("${SERVER_LIST[@]}")
        [ "$GENERAL" = 1 ] || all=()
        [ "$LOOPWAIT" = 1 ] && all+=("${LOOPWAIT_LIST[@]}")
        server_versions "${all[@]}"
        [ "$GENERAL" = 0 ] || echo "wrk: $(wrk -v 2>&1 | head -1 | awk '{ print $2 }'), ab: $(ab -V | head -1 | awk '{ print $NF }')"
        if [ "$GENERAL" = 1 ]; then
            for s in "${SERVER_LIST[@]}"; do
                [ "$s" = floor ] || [ "$s" = uring-floor ] || echo "listing body $s: ${LIST_BODY[$s]} bytes"
            done
        fi
    } >"$meta"
    mkdir -p "$(dirname "$RESULTS")"
    python3 "$BENCH/report.py" "$TSV" "$meta" "${SERVER_LIST[@]}" --loopwait "${LOOPWAIT_LIST[@]}" >"$RESULTS"
    cp "$TSV" "${RESULTS%.md}.tsv"
    cat "$RESULTS"
    log "written: $RESULTS and ${RESULTS%.md}.tsv"
}

main "$@"; exit
