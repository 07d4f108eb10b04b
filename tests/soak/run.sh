#!/usr/bin/env bash
# Load and fault runs: builds the server and the soak client in Release and runs each
# scenario against a server of its own on loopback. Prints the figures; exits non-zero when any
# scenario fails. Every scenario ends by itself within its own deadline, and timeout bounds it
# again from outside.
set -u

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${SOAK_BUILD:-$repo/build-soak}"
client="$build/soak"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRIHTTPD_TESTS=OFF >/dev/null &&
    cmake --build "$build" --target trihttpd soak >/dev/null || {
    echo "soak: building the server or the client failed" >&2
    exit 1
}

# 10,000 client sockets on this side and as many on the server's; the server raises its own soft
# limit to the hard one it inherits.
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"

passed=0
failed=0
for run in keepalive abort slowloris slowread idlemem listmem; do
    echo "== $run"
    if timeout --kill-after=5 180 "$client" "$build/trihttpd" "$run"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
done
echo "soak: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
