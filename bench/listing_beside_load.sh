#!/usr/bin/env bash
# How long a listing of a 20,000-entry folder takes when the server is alone and when every CPU
# is busy with ordinary (nice 0) work of the host: the listing is made by a pool thread, which
# must keep its share of the CPU beside such work.
#
#   bash bench/listing_beside_load.sh BINARY [PORT]
#
# The tree is made once under /var/tmp/trihttpd-listing; the busy loops are ended by their PIDs.
set -euo pipefail
binary=$(realpath "$1")
port=${2:-19555}
tree=/var/tmp/trihttpd-listing
if [ ! -e "$tree/data/list/f-19999" ]; then
    mkdir -p "$tree/data/list" "$tree/static" "$tree/docs"
    (cd "$tree/data/list" && seq 0 19999 | sed 's/^/f-/' | xargs touch)
fi
cd "$tree"
"$binary" -p "$port" -s static -data data -docs docs 2>/dev/null &
server=$!
hogs=()
cleanup() { kill "${hogs[@]}" "$server" 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
time10() {
    for _ in $(seq 10); do
        curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/data/list/"
    done | sort -n | awk '{t[NR] = $1} END {printf "median %.3f s, max %.3f s\n", t[int((NR + 1) / 2)], t[NR]}'
}
echo "alone: $(time10)"
for cpu in $(seq 0 $(($(nproc) - 1))); do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    hogs+=($!)
done
echo "beside nice-0 load on every CPU: $(time10)"
