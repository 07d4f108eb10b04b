#!/usr/bin/env python3
"""Turns the raw figures of bench/run.sh into the Markdown result table.

usage: report.py RESULTS.tsv META.txt SERVER...   (the first server is the one compared)
The TSV has one line per figure: round, server, workload, metric, value.
"""
import statistics
import sys
from collections import defaultdict

# (workload, metric, label, unit, higher is better); the order of the table.
ROWS = [
    ("1k-c128", "rps", "1 KiB, keep-alive, 128 conns", "req/s", True),
    ("1k-c128", "p50_ms", "1 KiB, keep-alive, 128 conns", "p50 ms", False),
    ("1k-c128", "p99_ms", "1 KiB, keep-alive, 128 conns", "p99 ms", False),
    ("1k-c1000", "rps", "1 KiB, keep-alive, 1000 conns", "req/s", True),
    ("1k-c1000", "p50_ms", "1 KiB, keep-alive, 1000 conns", "p50 ms", False),
    ("1k-c1000", "p99_ms", "1 KiB, keep-alive, 1000 conns", "p99 ms", False),
    ("64k-c64", "mibps", "64 KiB, keep-alive, 64 conns", "MiB/s", True),
    ("1m-c64", "mibps", "1 MiB, keep-alive, 64 conns", "MiB/s", True),
    ("1g-c1", "mibps", "1 GiB, one connection", "MiB/s", True),
    ("close-c64", "rps", "1 KiB, HTTP/1.0, new conn each (ab -c 64)", "req/s", True),
    ("list-c16", "rps", "listing of 10,000 entries, 16 conns", "req/s", True),
    ("list-c16", "bytes", "listing of 10,000 entries, 16 conns", "bytes/answer", None),
    ("idle-10k", "kib_per_conn", "10,000 idle keep-alive conns", "KiB/conn", False),
    ("idle-10k", "base_mib", "10,000 idle keep-alive conns", "RSS before, MiB", None),
]


def fmt(value):
    if value is None:
        return "–"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def main():
    tsv, meta, servers = sys.argv[1], sys.argv[2], sys.argv[3:]
    figures = defaultdict(dict)  # (server, workload, metric) -> {round: value}
    for line in open(tsv, encoding="utf-8"):
        rnd, server, workload, metric, value = line.rstrip("\n").split("\t")
        figures[(server, workload, metric)][int(rnd)] = float(value)
    rounds = sorted({r for per_round in figures.values() for r in per_round})

    def median(server, workload, metric):
        values = list(figures.get((server, workload, metric), {}).values())
        return statistics.median(values) if values else None

    out = ["# trihttpd against nginx, h2o and lighttpd", ""]
    out += [f"- {line.rstrip()}" for line in open(meta, encoding="utf-8") if line.strip()]
    out += ["", f"## Medians over {len(rounds)} round(s)", ""]
    out.append("| workload | figure | " + " | ".join(servers) + " |")
    out.append("|---|---|" + "---:|" * len(servers))
    for workload, metric, label, unit, _ in ROWS:
        cells = [fmt(median(s, workload, metric)) for s in servers]
        out.append(f"| {label} | {unit} | " + " | ".join(cells) + " |")

    base, others = servers[0], servers[1:]
    if others:
        out += ["", f"## {base} / other server", "",
                "Median of the per-round ratios, the per-round ratios in brackets. "
                "\"better\" says which way is good for " + base + ".", ""]
        out.append("| workload | figure | better | " + " | ".join(f"vs {o}" for o in others) + " |")
        out.append("|---|---|---|" + "---|" * len(others))
        for workload, metric, label, unit, higher in ROWS:
            if higher is None:
                continue
            mine = figures.get((base, workload, metric), {})
            cells = []
            for other in others:
                theirs = figures.get((other, workload, metric), {})
                ratios = [mine[r] / theirs[r] for r in rounds
                          if r in mine and r in theirs and theirs[r] != 0]
                if not ratios:
                    cells.append("–")
                    continue
                each = ", ".join(f"{x:.2f}" for x in ratios)
                cells.append(f"**{statistics.median(ratios):.2f}** ({each})")
            better = "higher" if higher else "lower"
            out.append(f"| {label} | {unit} | {better} | " + " | ".join(cells) + " |")

    errors = [(s, w, r, int(v)) for (s, w, m), per_round in sorted(figures.items())
              if m == "errors" for r, v in sorted(per_round.items()) if v]
    out += ["", "## Errors reported by the load generators", ""]
    if errors:
        out += [f"- {s}, {w}, round {r}: {n}" for s, w, r, n in errors]
    else:
        out.append("None: every request of every run was answered with 200.")

    out += ["", "## Setup", "",
            "Every server serves the same URLs from one tree and is pinned with taskset to the "
            "same CPUs; the load generators run on the other CPUs. Before measuring, every URL "
            "is checked on every server for status 200 and the exact length (the listing: all "
            "10,000 names present) and for keep-alive. The 1 GiB file has real zero blocks (dd "
            "from /dev/zero), not holes, and the whole tree is in the page cache before the "
            "first run. Connection limits of every server are set to the idle workload plus "
            "2048, and the open-file limit is the one in the line above.",
            "",
            "- nginx: worker_processes = pinned CPUs, sendfile on, tcp_nopush on, access_log "
            "off, keepalive_requests 10^8, keepalive_timeout 300 s, etag off, open_file_cache "
            "off, autoindex on only for /data/list/, one shared listening socket (no reuseport).",
            "- h2o: num-threads = pinned CPUs, file.etag OFF, no access log, "
            "http1-request-timeout 300 s, file.dirlisting ON only for /data/list.",
            "- lighttpd: server.max-worker = pinned CPUs, network-backend sendfile, "
            "stat-cache-engine disable, static-file.etags disable, no access log, "
            "max-keep-alive-requests 65535, max-keep-alive-idle 300 s, dir-listing only for "
            "/data/list/.",
            "- trihttpd: `-p PORT -s ROOT -data ROOT/data -docs DOCS`, Release build; the "
            "listing is its /data/ route's own.",
            "- 1 KiB, 64 KiB, 1 MiB and the listing: wrk with 4 threads. 1 GiB over one "
            "connection: bench/load_client.cpp reading 1 MiB at a time (wrk's 8 KiB reads make "
            "wrk the limit there). New connection per request: ab without -k, HTTP/1.0, split "
            "over several ab processes (one is single-threaded and the limit); the rate is all "
            "requests over the time until the last ab finished.",
            "- Idle memory: each server is restarted first, warmed with two requests, then the "
            "RSS of all its processes is taken before and one second after 10,000 connections "
            "that each got one 1 KiB answer and stay open. Memory a server allocates and "
            "touches at start for its whole connection limit (nginx's connection table) shows "
            "in \"RSS before\", not per connection; kernel socket buffers are in neither.",
            "", "Made by `bash bench/run.sh`; the raw figures are in the .tsv file beside this one."]
    print("\n".join(out))


if __name__ == "__main__":
    main()
