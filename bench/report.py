#!/usr/bin/env python3
"""Turns the raw figures of bench/run.sh into the Markdown result table.

usage: report.py RESULTS.tsv META.txt SERVER... [--loopwait SERVER...]
       report.py --sweep SWEEP.tsv META.txt SERVER...
(the first server is the one compared; the servers after --loopwait are the columns of the
loop-wait table). The TSV has one line per figure: round, server, workload, metric, value; a
value that is not a number is a note that stands in the table in place of figures. In the
sweep's TSV the workload is "sweep-CORES-WORKLOAD".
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
    ("1g-gaps-c1", "mibps", "1 GiB, 64 pieces not cached, one download", "MiB/s", True),
    ("close-c64", "rps", "1 KiB, HTTP/1.0, new conn each (ab -c 64)", "req/s", True),
    ("close-wrk-c64", "rps", "1 KiB, Connection: close, new conn each (wrk -c64)", "req/s", True),
    ("list-c16", "rps", "listing of 10,000 entries, 16 conns", "req/s", True),
    ("list-c16", "bytes", "listing of 10,000 entries, 16 conns", "bytes/answer", None),
    ("idle-10k", "kib_per_conn", "10,000 idle keep-alive conns", "KiB/conn", False),
    ("idle-10k", "base_mib", "10,000 idle keep-alive conns", "RSS before, MiB", None),
]


# (phase, label) of the loop-wait table, and its other figures: (metric, label, unit).
LOOPWAIT_PHASES = [("idle", "idle"), ("cold", "4 cold 256 MiB downloads"),
                   ("list", "listing of 100,000 entries, repeated")]
LOOPWAIT_EXTRA = [
    ("cold_mibps", "cold downloads, all 4 together", "MiB/s"),
    ("cold_passes", "cold downloads", "passes (drop, then 4 downloads)"),
    ("cold_resident_pct", "cold downloads", "% of a file still cached after the drop"),
    ("list_rps", "listing of 100,000 entries", "listings/s"),
    ("list_bytes", "listing of 100,000 entries", "bytes/answer"),
    ("idle_samples", "idle", "probes counted"),
    ("cold_samples", "cold downloads", "probes counted"),
    ("list_samples", "listing", "probes counted"),
    ("idle_missed", "idle", "2 ms ticks missed (probe still waiting)"),
    ("cold_missed", "cold downloads", "2 ms ticks missed (probe still waiting)"),
    ("list_missed", "listing", "2 ms ticks missed (probe still waiting)"),
]
# The loop-wait cases: workload -> (title, where the probe and the loads run).
LOOPWAIT_CASES = {
    "loopwait": ("One loop: a cached probe while other connections wait",
                 "the probe and the loads run on other CPUs"),
    "loopwait-1cpu": ("One core: the same, the probe and the loads on the server's CPU",
                      "the probe and the loads run on that CPU too, as on a host with one CPU"),
}
COUNTS = {"cold_passes", "list_bytes", "idle_samples", "cold_samples", "list_samples",
          "idle_missed", "cold_missed", "list_missed"}


def fmt(value):
    if value is None:
        return "–"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


# (workload, metric, label, unit) of the sweep, in its order.
SWEEP_ROWS = [
    ("1k-c128", "rps", "1 KiB, keep-alive, 128 conns", "req/s"),
    ("1k-c1000", "rps", "1 KiB, keep-alive, 1000 conns", "req/s"),
    ("close-wrk-c64", "rps", "1 KiB, Connection: close, 64 conns", "req/s"),
    ("64k-c64", "mibps", "64 KiB, keep-alive, 64 conns", "MiB/s"),
    ("1m-c64", "mibps", "1 MiB, keep-alive, 64 conns", "MiB/s"),
]


def read_figures(tsv):
    figures = defaultdict(dict)  # (server, workload, metric) -> {round: value}
    notes = {}  # (server, workload, metric) -> text
    for line in open(tsv, encoding="utf-8"):
        rnd, server, workload, metric, value = line.rstrip("\n").split("\t")
        try:
            figures[(server, workload, metric)][int(rnd)] = float(value)
        except ValueError:
            notes[(server, workload, metric)] = value
    return figures, notes


def sweep_report(tsv, meta, servers):
    figures, _ = read_figures(tsv)
    cores = defaultdict(set)  # workload -> core counts
    for (_, key, _) in figures:
        _, count, workload = key.split("-", 2)
        cores[workload].add(int(count))
    rounds = sorted({r for per_round in figures.values() for r in per_round})

    def median(server, count, workload, metric):
        values = list(figures.get((server, f"sweep-{count}-{workload}", metric), {}).values())
        return statistics.median(values) if values else None

    out = [f"# Core sweep: {', '.join(servers)} on "
           f"{', '.join(str(c) for c in sorted(set().union(*cores.values())))} server cores", ""]
    out += [f"- {line.rstrip()}" for line in open(meta, encoding="utf-8") if line.strip()]
    rows = [(w, m, label, unit, sorted(cores[w])) for w, m, label, unit in SWEEP_ROWS if w in cores]
    header = "| workload | server cores | " + " | ".join(servers) + " |"
    rule = "|---|---:|" + "---:|" * len(servers)

    out += ["", f"## Figures (medians over {len(rounds)} round(s))", "", header, rule]
    for workload, metric, label, unit, counts in rows:
        for count in counts:
            cells = [fmt(median(s, count, workload, metric)) for s in servers]
            out.append(f"| {label}, {unit} | {count} | " + " | ".join(cells) + " |")

    out += ["", "## Ratio to the fewest cores", "",
            "Each server's figure over its own figure at the smallest count of the row.", "",
            header, rule]
    for workload, metric, label, unit, counts in rows:
        for count in counts[1:]:
            cells = []
            for s in servers:
                low, high = median(s, counts[0], workload, metric), median(s, count, workload, metric)
                cells.append(f"{high / low:.2f}" if low and high is not None else "–")
            out.append(f"| {label} | {count} / {counts[0]} | " + " | ".join(cells) + " |")

    # A server whose cost per request falls as it gets cores gains more than the cores it got;
    # these two tables say where such a gain comes from.
    per_request = [
        ("cpu_us", "Server CPU per request, µs",
         "Busy time of the servers' CPUs (user, system, interrupts) over the requests answered; "
         "over loopback the client's receiving runs there too."),
        ("sleeps", "Client sleeps per request",
         "wrk's voluntary context switches over the requests answered: how often an answer had "
         "to wake a client thread that had gone to sleep."),
    ]
    for metric, title, text in per_request:
        if not any(m == metric for (_, _, m) in figures):
            continue
        out += ["", f"## {title}", "", text, "", header, rule]
        for workload, _, label, _, counts in rows:
            for count in counts:
                cells = [fmt(median(s, count, workload, metric)) for s in servers]
                out.append(f"| {label} | {count} | " + " | ".join(cells) + " |")

    base, others = servers[0], servers[1:]
    if others:
        out += ["", f"## {base} / other server, at the same cores", "",
                "| workload | server cores | " + " | ".join(f"vs {o}" for o in others) + " |",
                "|---|---:|" + "---:|" * len(others)]
        for workload, metric, label, unit, counts in rows:
            for count in counts:
                mine = median(base, count, workload, metric)
                cells = []
                for o in others:
                    theirs = median(o, count, workload, metric)
                    cells.append(f"{mine / theirs:.2f}" if mine is not None and theirs else "–")
                out.append(f"| {label} | {count} | " + " | ".join(cells) + " |")

    errors = [(s, w, r, int(v)) for (s, w, m), per_round in sorted(figures.items())
              if m == "errors" for r, v in sorted(per_round.items()) if v]
    out += ["", "## Errors reported by the load generators", ""]
    if errors:
        out += [f"- {s}, {w}, round {r}: {n}" for s, w, r, n in errors]
    else:
        out.append("None: every request of every run was answered with 200.")
    out += ["", "At each count every server is restarted on CPUs 0..count-1 with as many workers "
            "(nginx worker_processes, h2o num-threads, lighttpd server.max-worker; trihttpd and "
            "the floor start a loop per CPU of their affinity), configured as in the main table. "
            "wrk runs on the same CPUs above the largest count at every count, one thread per "
            "CPU (up to 8). Connection: close is wrk with that header, a new connection for every "
            "request.", "",
            "Made by `bash bench/run.sh` (the workload `sweep`); the raw figures are in the .tsv "
            "file beside this one."]
    print("\n".join(out))


def main():
    if sys.argv[1] == "--sweep":
        sweep_report(sys.argv[2], sys.argv[3], sys.argv[4:])
        return
    tsv, meta, servers = sys.argv[1], sys.argv[2], sys.argv[3:]
    loopwait_servers = []
    if "--loopwait" in servers:
        at = servers.index("--loopwait")
        servers, loopwait_servers = servers[:at], servers[at + 1:]
    figures, notes = read_figures(tsv)
    rounds = sorted({r for per_round in figures.values() for r in per_round})
    present = {w for (_, w, _) in list(figures) + list(notes)}
    general = any(w not in LOOPWAIT_CASES for w in present)

    def median(server, workload, metric):
        values = list(figures.get((server, workload, metric), {}).values())
        return statistics.median(values) if values else None

    out = ["# trihttpd against nginx, h2o, lighttpd and the floor", ""]
    out += [f"- {line.rstrip()}" for line in open(meta, encoding="utf-8") if line.strip()]
    if general:
        general_tables(out, figures, rounds, servers, median)
    cases = [w for w in LOOPWAIT_CASES if w in present]
    for workload in cases:
        loopwait_table(out, workload, figures, notes, rounds, loopwait_servers, median)
    if cases:
        loopwait_notes(out)
    out += ["", "Made by `bash bench/run.sh`; the raw figures are in the .tsv file beside this one."]
    print("\n".join(out))


def loopwait_table(out, workload, figures, notes, rounds, servers, median):
    title, where = LOOPWAIT_CASES[workload]
    out += ["", f"## {title} (medians over {len(rounds)} round(s))", "",
            "Latency of GET /1b.bin (1-byte body, in the page cache), one due every 2 ms on its "
            "own keep-alive connection, from the write of its request to the end of its answer, "
            f"in ms. Each server is pinned to one CPU with one worker; {where}.", ""]
    out.append("| phase | figure | " + " | ".join(servers) + " |")
    out.append("|---|---|" + "---:|" * len(servers))
    footnotes = []

    def cell(server, metric, phase):
        refused = notes.get((server, workload, "note"))
        if refused:
            if f"{server}: {refused}" not in footnotes:
                footnotes.append(f"{server}: {refused}")
            return "refused config"
        if phase == "list" and notes.get((server, workload, "list_note")):
            text = f"{server}: {notes[(server, workload, 'list_note')]}"
            if text not in footnotes:
                footnotes.append(text)
            return "cannot list"
        value = median(server, workload, metric)
        if metric in COUNTS and value is not None:
            return f"{value:,.0f}"
        return fmt(value)

    for phase, label in LOOPWAIT_PHASES:
        for figure in ("p50", "p99", "max"):
            cells = [cell(s, f"{phase}_{figure}_ms", phase) for s in servers]
            out.append(f"| {label} | {figure} ms | " + " | ".join(cells) + " |")
    out += ["", "| load | figure | " + " | ".join(servers) + " |",
            "|---|---|" + "---:|" * len(servers)]
    for metric, label, unit in LOOPWAIT_EXTRA:
        phase = metric.split("_")[0]
        cells = [cell(s, metric, phase) for s in servers]
        out.append(f"| {label} | {unit} | " + " | ".join(cells) + " |")
    if footnotes:
        out += [""] + [f"- {text}" for text in footnotes]


def loopwait_notes(out):
    out += ["",
            "Phases of DURATION each, one after the other on a freshly started server. Cold: "
            "every pass drops the four 256 MiB files (random bytes, on the disk named above) "
            "from the page cache with fdatasync and posix_fadvise(POSIX_FADV_DONTNEED), checks "
            "with mincore how much stayed, then downloads all four at once, each on its own "
            "connection with 1 MiB reads, checking each body's length; passes repeat until the "
            "phase's time is over, and only probes due while a download ran count. Listing: "
            "one client fetches /data/big/ over and over, HTTP/1.0, reading to the close; every "
            "server's listing is checked first for all 100,000 names. nginx-aio is nginx with "
            "`aio threads;` and `thread_pool default threads=32 max_queue=65536;`, nothing else "
            "changed. The 2 ms ticks that pass while a probe still waits are skipped, and "
            "counted in the rows \"ticks missed\". When a load holds the loop for long, the "
            "probe is answered far less often than 500 times a second, and its p50 mixes the "
            "probes that waited out a whole stall with those answered in the gaps between "
            "stalls: read p99 and max with the rows \"probes counted\" and \"ticks missed\". "
            "In the one-core case the probe's and the loads' threads take turns on the "
            "server's CPU with its loop and its pool, so their own waits for that CPU are in "
            "the figures as well as the server's."]


def general_tables(out, figures, rounds, servers, median):
    out += ["", f"## Medians over {len(rounds)} round(s)", ""]
    out.append("| workload | figure | " + " | ".join(servers) + " |")
    out.append("|---|---|" + "---:|" * len(servers))
    present = {w for (_, w, _) in figures}
    for workload, metric, label, unit, _ in ROWS:
        if workload not in present:
            continue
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
            if higher is None or workload not in present:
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
              if m == "errors" and w not in LOOPWAIT_CASES for r, v in sorted(per_round.items()) if v]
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
            "- floor: bench/floor_server.cpp, a loop per CPU on one listening socket; for every "
            "request it opens and stats the file anew (as trihttpd must: no descriptor or file "
            "fact outlives a request), reads up to 16 KiB behind the head and sends both at "
            "once, sendfile beyond; no date, type, ranges, conditionals, listing or timeouts. "
            "It is the rate the design allows with no HTTP work, so it has no listing or idle "
            "figures."]
    if "uring-floor" in servers:
        out.append(
            "- uring-floor: the io_uring measuring stick (the source named in the line above), a "
            "thread and ring per CPU of its affinity, each with its own listening socket; every "
            "request opens its file anew, and in mode regular takes size and modification time "
            "from the open file; multishot accept and receive, many connections' steps per "
            "io_uring_enter. It serves bodies up to 16 KiB and closes only on \"Connection: "
            "close\", so it has figures for 1 KiB keep-alive and wrk's Connection: close only.")
    out += [
            "- 1 KiB, 64 KiB, 1 MiB and the listing: wrk with 4 threads. 1 GiB over one "
            "connection: bench/load_client.cpp reading 1 MiB at a time (wrk's 8 KiB reads make "
            "wrk the limit there). New connection per request: ab without -k, HTTP/1.0, split "
            "over several ab processes (one is single-threaded and the limit); the rate is all "
            "requests over the time until the last ab finished.",
            "- Idle memory: each server is restarted first, warmed with two requests, then the "
            "RSS of all its processes is taken before and one second after 10,000 connections "
            "that each got one 1 KiB answer and stay open. Memory a server allocates and "
            "touches at start for its whole connection limit (nginx's connection table) shows "
            "in \"RSS before\", not per connection; kernel socket buffers are in neither."]


if __name__ == "__main__":
    main()
