#!/usr/bin/env python3
"""Crowds of listing clients against one trihttpd binary, as figures.

Usage (as root, on Linux; python3 standard library only):

    python3 bench/listing_crowds.py --binary build/trihttpd > crowds.md

Scenarios (--scenario, default all):
  unread     N clients (--crowds, default 48 and 500) ask for /data/big/ (--entries, 100,000) with
             a 4 KiB receive buffer and read nothing; then a reader's 3-entry listing and its
             /data/big/ are timed against the latter's solo time, and the server's peak RSS is
             given above its idle RSS.
  huge       60 such clients of a 500,000-entry folder: how many answers began, peak RSS.
  fresh      the budget held by 40 unread pages of /data/big/ made unshareable (its time set in
             the future for the run, then put back), then 8 unread clients of 8 fresh
             50,000-entry folders (never listed, so their index probe misses the caches): how
             many answers began, peak RSS; a reader's 3-entry listing and its /data/big/ are timed
             beside the 40.
  abandoned  1,000 clients ask for /data/big/ with "Connection: close" and close at once (a FIN);
             then a reader's 3-entry listing is timed, and the server's CPU seconds are counted
             until it is idle again, with its peak descriptor count.
The folders of many entries are made once and kept in /tmp (see bench/abuse.py); the fresh ones
are made anew in the run's temporary directory. Every server listens on 127.0.0.1 only and is
ended by its PID; every wait is bounded.
"""

import argparse
import os
import resource
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import abuse  # noqa: E402  (the server, the trees and the process figures)

HOST = abuse.HOST
LINGER_RESET = abuse.LINGER_RESET


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ask_unread(port, path, count, close=False):
    """count connections that ask for path with a 4 KiB receive buffer and read nothing."""
    socks = []
    req = abuse.request_bytes(path, close=close)
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        try:
            s.connect((HOST, port))
            s.sendall(req)
            socks.append(s)
        except OSError:
            s.close()
    return socks


def begun(socks):
    """How many of the connections have answer bytes waiting."""
    count = 0
    for s in socks:
        readable, _, _ = select.select([s], [], [], 0)
        count += bool(readable)
    return count


def settle(sampler, quiet=1.5, limit=25.0):
    """Waits until the server's RSS has not grown for quiet seconds, or limit."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        time.sleep(0.2)
        if time.monotonic() - sampler.last_growth > quiet and time.monotonic() - start > quiet:
            return


def reset_all(socks):
    for s in socks:
        abuse.reset(s)


def timed_fetch(port, path, timeout=30.0):
    try:
        status, length, seconds = abuse.fetch(port, path, timeout=timeout)
        return f"{seconds:.3f} s ({length:,} bytes, {status})"
    except (TimeoutError, OSError) as e:
        return f"none in {timeout:.0f} s ({type(e).__name__})"


def idle_rss(srv):
    abuse.fetch(srv.port, "/data/small/")
    time.sleep(0.3)
    return abuse.rss_mb(srv.pid)


def scenario_unread(args, fx):
    rows = []
    for crowd in args.crowds:
        srv = abuse.Server(args.binary, fx).start()
        idle = idle_rss(srv)
        _, _, solo = abuse.fetch(srv.port, "/data/big/")
        sampler = abuse.RssSampler(srv.pid)
        socks = ask_unread(srv.port, "/data/big/", crowd)
        settle(sampler)
        rows.append((f"{crowd} unread: answers begun", f"{begun(socks)} of {len(socks)}"))
        rows.append((f"{crowd} unread: 3-entry listing", timed_fetch(srv.port, "/data/small/")))
        rows.append((f"{crowd} unread: /data/big/ (solo {solo:.3f} s)",
                     timed_fetch(srv.port, "/data/big/")))
        sampler.stop()
        rows.append((f"{crowd} unread: peak RSS above idle ({idle:.0f} MB)",
                     abuse.fmt_mb(sampler.peak - idle)))
        reset_all(socks)
        srv.stop()
    return rows, []


def scenario_huge(args, fx):
    huge = abuse.big_tree(args.tree_cache, 500000)
    link = os.path.join(fx.data, "huge")
    if not os.path.lexists(link):
        os.symlink(huge, link)
    srv = abuse.Server(args.binary, fx).start()
    idle = idle_rss(srv)
    sampler = abuse.RssSampler(srv.pid)
    socks = ask_unread(srv.port, "/data/huge/", 60)
    settle(sampler, quiet=3.0, limit=60.0)
    rows = [("60 unread of 500,000 entries: answers begun", f"{begun(socks)} of {len(socks)}")]
    sampler.stop()
    rows.append((f"peak RSS above idle ({idle:.0f} MB)", abuse.fmt_mb(sampler.peak - idle)))
    reset_all(socks)
    srv.stop()
    return rows, []


def scenario_fresh(args, fx):
    big = os.path.realpath(os.path.join(fx.data, "big"))
    before = os.stat(big)
    future = time.time() + 3600
    os.utime(big, (future, future))
    folders = []
    for i in range(8):
        folder = os.path.join(fx.data, f"fresh-{i}-{int(time.time() * 1000)}")
        abuse.fill_folder(folder, 50000)
        folders.append(os.path.basename(folder))
    try:
        srv = abuse.Server(args.binary, fx).start()
        idle = idle_rss(srv)
        _, _, solo = abuse.fetch(srv.port, "/data/big/")
        sampler = abuse.RssSampler(srv.pid)
        holders = ask_unread(srv.port, "/data/big/", 40)
        settle(sampler)
        held = begun(holders)
        small = timed_fetch(srv.port, "/data/small/")
        large = timed_fetch(srv.port, "/data/big/")
        fresh = []
        for name in folders:
            fresh += ask_unread(srv.port, f"/data/{name}/", 1)
        settle(sampler)
        rows = [("40 unshareable unread of /data/big/: answers begun", f"{held} of 40"),
                ("beside them, a 3-entry listing", small),
                (f"beside them, /data/big/ (solo {solo:.3f} s)", large),
                ("then 8 fresh folders: answers begun", f"{begun(fresh)} of {len(fresh)}")]
        sampler.stop()
        rows.append((f"peak RSS above idle ({idle:.0f} MB)", abuse.fmt_mb(sampler.peak - idle)))
        reset_all(holders + fresh)
        srv.stop()
    finally:
        os.utime(big, ns=(before.st_atime_ns, before.st_mtime_ns))
    return rows, []


def scenario_abandoned(args, fx):
    srv = abuse.Server(args.binary, fx).start()
    idle_rss(srv)
    cpu_before = cpu_seconds(srv.pid)
    peak_fds = 0
    req = abuse.request_bytes("/data/big/", close=True)
    for _ in range(1000):
        try:
            with socket.create_connection((HOST, srv.port), timeout=5) as s:
                s.sendall(req)
        except OSError:
            pass
    reader = timed_fetch(srv.port, "/data/small/", timeout=120)
    # Idle again: no CPU time gained for two seconds in a row.
    last, quiet_since, start = cpu_seconds(srv.pid), time.monotonic(), time.monotonic()
    while time.monotonic() - quiet_since < 2.0 and time.monotonic() - start < 150:
        time.sleep(0.25)
        peak_fds = max(peak_fds, abuse.fd_count(srv.pid) or 0)
        now = cpu_seconds(srv.pid)
        if now > last:
            last, quiet_since = now, time.monotonic()
    rows = [("1,000 abandoned: 3-entry listing", reader),
            ("server CPU seconds until idle", f"{last - cpu_before:.2f} s"),
            ("peak descriptors after the reader", str(peak_fds))]
    srv.stop()
    return rows, []


SCENARIOS = {"unread": scenario_unread, "huge": scenario_huge, "fresh": scenario_fresh,
             "abandoned": scenario_abandoned}


def main():
    parser = argparse.ArgumentParser(description="Listing crowds against one trihttpd binary.")
    parser.add_argument("--binary", required=True)
    parser.add_argument("--scenario", default="all", choices=["all"] + list(SCENARIOS))
    parser.add_argument("--crowds", default="48,500", help="unread: the crowd sizes")
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--tree-cache", default="/tmp/trihttpd-abuse-tree")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.crowds = [int(c) for c in args.crowds.split(",")]
    args.cold_files = 0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    fx = abuse.Fixture(args)
    for name in ("a", "b", "c"):
        path = os.path.join(fx.data, "small", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("x")
    names = list(SCENARIOS) if args.scenario == "all" else [args.scenario]
    print(f"Binary: `{args.binary}`\n")
    print("| scenario | figure | value |")
    print("|---|---|---|")
    try:
        for name in names:
            abuse.log(f"{name}")
            try:
                rows, _ = SCENARIOS[name](args, fx)
            except Exception as e:  # one scenario's failure must not hide the others
                rows = [("outcome", f"scenario failed: {type(e).__name__}: {e}")]
            finally:
                for srv in abuse.Server.started:
                    srv.stop(grace=5)
                abuse.Server.started.clear()
            for figure, value in rows:
                print(f"| {name} | {figure} | {value} |", flush=True)
    finally:
        fx.close()


if __name__ == "__main__":
    main()
