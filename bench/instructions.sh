#!/usr/bin/env bash
# User-space instructions per request: runs trihttpd under callgrind twice, for FEW and for MANY
# requests of a 1 KiB file, and prints the difference of the two totals over MANY - FEW, which
# leaves out start-up and the first request's one-time work (the MIME table). Instruction counts
# do not depend on what else the machine does, so two builds compare on a busy machine too.
#
#   bash bench/instructions.sh                  # keep-alive: every request on one connection
#   MODE=close bash bench/instructions.sh       # a new connection per request, "Connection: close"
#   MODE=browser bash bench/instructions.sh     # keep-alive, with the head a browser sends (a dozen
#                                               # fields, 550 bytes) instead of Host alone
#
# Settings: MODE=keepalive|close|browser, FEW=1000 and MANY=5000 (keep-alive) or 500 and 2500 (close),
# BUILD_DIR=build-bench (trihttpd's Release build, as bench/run.sh makes it), PORT=18095,
# TRIHTTPD=PATH (a binary to measure instead of building one). Needs valgrind and python3.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MODE=${MODE:-keepalive}
BUILD_DIR=${BUILD_DIR:-build-bench}
PORT=${PORT:-18095}
if [ "$MODE" = close ]; then FEW=${FEW:-500} MANY=${MANY:-2500}; else FEW=${FEW:-1000} MANY=${MANY:-5000}; fi

die() { printf '[instructions] FAILED: %s\n' "$*" >&2; exit 1; }
command -v valgrind >/dev/null 2>&1 || die "valgrind is not installed"

if [ -z "${TRIHTTPD:-}" ]; then
    cmake -S "$REPO" -B "$REPO/$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$REPO/$BUILD_DIR" --target trihttpd >/dev/null
    TRIHTTPD=$REPO/$BUILD_DIR/trihttpd
fi

WORK=$(mktemp -d /tmp/trihttpd-instructions.XXXXXX)
SERVER_PID=
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/root/data" "$WORK/docs"
head -c 1024 /dev/urandom >"$WORK/root/1k.bin"

# The client: waits for the port, then asks COUNT times and reads each whole answer.
cat >"$WORK/client.py" <<'PY'
import socket, sys, time
port, count, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
for _ in range(600):
    try:
        socket.create_connection(("127.0.0.1", port)).close()
        break
    except OSError:
        time.sleep(0.05)
close = "Connection: close\r\n" if mode == "close" else ""
browser = (
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\nReferer: http://127.0.0.1/index.html\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\nSec-Fetch-User: ?1\r\n"
) if mode == "browser" else ""
request = f"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{browser}{close}\r\n".encode()
def whole(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return b"\r\n\r\n" in data and len(body) >= 1024
client = None
for _ in range(count):
    if client is None:
        client = socket.create_connection(("127.0.0.1", port))
    client.sendall(request)
    data = b""
    while not whole(data):
        more = client.recv(65536)
        if not more:
            sys.exit("the server closed before a whole answer")
        data += more
    if mode == "close":
        while client.recv(65536):
            pass
        client.close()
        client = None
PY

total() { # COUNT -> the program's instruction total over COUNT requests
    valgrind --tool=callgrind --callgrind-out-file="$WORK/out.$1" "$TRIHTTPD" -p "$PORT" \
        -s "$WORK/root" -data "$WORK/root/data" -docs "$WORK/docs" 2>/dev/null &
    SERVER_PID=$!
    timeout 600 python3 "$WORK/client.py" "$PORT" "$1" "$MODE" || die "the client failed"
    kill "$SERVER_PID"
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
    callgrind_annotate "$WORK/out.$1" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
}

few=$(total "$FEW")
many=$(total "$MANY")
echo "$MODE: $(((many - few) / (MANY - FEW))) user-space instructions per request ($FEW and $MANY requests)"
