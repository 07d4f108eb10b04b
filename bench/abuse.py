#!/usr/bin/env python3
"""Abuse scenarios: what hostile or careless clients do to one trihttpd binary, as figures.

Usage (as root, on Linux; python3 standard library only):

    python3 bench/abuse.py --binary build/trihttpd --scenario all --repeat 2 > abuse.md
    python3 bench/abuse.py --binary build-asan/trihttpd --scenario reset-storm

Scenarios: reset-storm (16 clients at a time send a request answered through the pool and
reset it, up to --requests or until the server dies; every other reset comes after a short random
wait, --reset-jitter-ms; against a sanitizer build, whose pool falls behind a mix with listings
and cold files, --storm-kinds miss is the mix that meets the race), stop-time (600 unread listings of a
--entries folder, then SIGTERM: seconds to exit, peak RSS), throttled-probe (one CPU, disk reads
throttled to 4 a second by a blkio cgroup: latency of a cached probe while cold files are fetched,
extension-less and with one), listing-memory (500 unread listings: peak RSS, RSS after they all
reset, then RSS after rounds of 100 listings read fully), starvation (cold 16 MiB downloads alone
and beside 64 clients looping on the listing). The markdown table goes to stdout, progress to
stderr. Every server listens on a free port and is reached on 127.0.0.1 only, runs in a temporary
directory that is removed afterwards, and is ended by its PID (SIGTERM, then SIGKILL). The
100,000-entry folder takes a while to make, so it is kept in /tmp/trihttpd-abuse-tree-ENTRIES and
reused by later runs (--tree-cache to put it elsewhere). Each scenario is bounded in time (under
two minutes even if the server hangs or dies); --repeat N runs each N times, one column a run.
"""

import argparse
import multiprocessing
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
LINGER_RESET = struct.pack("ii", 1, 0)
LONG_NAME_TAIL = "abcdefghijklmnopqrstuvwxyz01"  # with the index: 35 bytes, ~88 bytes of page each
MIB = 1 << 20


def log(msg):
    print(f"[abuse {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Process figures


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


class RssSampler:
    """Samples VmRSS every 100 ms on a thread of its own; keeps the peak and the last value."""

    def __init__(self, pid, period=0.1):
        self.pid, self.period = pid, period
        self.peak = 0.0
        self.last = None
        self.last_growth = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            value = rss_mb(self.pid)
            if value is None:
                break
            self.last = value
            if value > self.peak + 1.0:  # growth below a MB is noise, not "still growing"
                self.last_growth = time.monotonic()
            self.peak = max(self.peak, value)
            self._stop.wait(self.period)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=2)


def status_text(code):
    if code is None:
        return "still running"
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit status {code}"


def fmt_mb(value):
    return "n/a" if value is None else f"{value:,.0f} MB"


def fmt_ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def fmt_s(seconds):
    return f"{seconds:.2f} s"


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[rank]


# ---------------------------------------------------------------------------------------------
# Files


def make_cold(path):
    """Writes back and drops the file's pages, so the server's next read goes to the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def write_file(path, size, text=False):
    with open(path, "wb") as f:
        if text:
            line = b"the quick brown fox jumps over the lazy dog, line after line of it.\n"
            f.write((line * (size // len(line) + 1))[:size])
        else:
            left = size
            while left:
                chunk = os.urandom(min(left, MIB))
                f.write(chunk)
                left -= len(chunk)
        f.flush()
        os.fdatasync(f.fileno())


def fill_folder(folder, entries):
    os.makedirs(folder)
    for i in range(entries):
        os.close(os.open(os.path.join(folder, f"{i:06d}-{LONG_NAME_TAIL}"), os.O_CREAT | os.O_WRONLY, 0o644))


def big_tree(cache_root, entries):
    """The folder of many entries, made once and kept: a half-made one never gets the final name."""
    final = f"{cache_root}-{entries}"
    if os.path.isdir(final):
        return final
    log(f"making {final} ({entries:,} entries, once)")
    partial = f"{final}.partial-{os.getpid()}"
    shutil.rmtree(partial, ignore_errors=True)
    fill_folder(partial, entries)
    try:
        os.rename(partial, final)
    except OSError:  # another run made it meanwhile
        shutil.rmtree(partial, ignore_errors=True)
    return final


class Fixture:
    """The three trees in a temporary directory of their own; removed by close()."""

    def __init__(self, args):
        self.root = tempfile.mkdtemp(prefix="trihttpd-abuse-")
        self.static = os.path.join(self.root, "static")
        self.data = os.path.join(self.root, "data")
        self.docs = os.path.join(self.root, "docs")
        for d in (self.static, self.data, self.docs):
            os.makedirs(d)
        with open(os.path.join(self.static, "index.html"), "w") as f:
            f.write("<h1>abuse</h1>\n")
        with open(os.path.join(self.static, "404.html"), "w") as f:
            f.write("<h1>not here</h1>\n")
        with open(os.path.join(self.docs, "guide.html"), "w") as f:
            f.write("<p>guide</p>\n")
        write_file(os.path.join(self.static, "probe-64k.bin"), 64 * 1024)
        fill_folder(os.path.join(self.data, "list2000"), 2000)
        self.big16 = os.path.join(self.data, "big16.bin")
        write_file(self.big16, 16 * MIB)
        self.cold_plain = []
        self.cold_txt = []
        for i in range(args.cold_files):
            plain = os.path.join(self.data, f"README-{i}")
            txt = os.path.join(self.data, f"notes-{i}.txt")
            write_file(plain, MIB, text=True)
            write_file(txt, MIB, text=True)
            self.cold_plain.append(plain)
            self.cold_txt.append(txt)
        os.symlink(big_tree(args.tree_cache, args.entries), os.path.join(self.data, "big"))

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# The server


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Server:
    started = []  # every server a scenario started; main() ends any still running after it

    def __init__(self, binary, fx, cpu=None):
        self.binary, self.fx, self.cpu = binary, fx, cpu
        self.proc = None
        self.port = None
        self.log_path = None

    def start(self):
        for attempt in range(3):  # the free port can be taken before the server binds it
            self.port = free_port()
            self.log_path = os.path.join(self.fx.root, f"server-{self.port}.log")
            cmd = [self.binary, "-p", str(self.port), "-s", self.fx.static,
                   "-data", self.fx.data, "-docs", self.fx.docs]
            if self.cpu is not None:
                cmd = ["taskset", "-c", str(self.cpu)] + cmd  # taskset execs: the PID stays
            with open(self.log_path, "wb") as logf:
                self.proc = subprocess.Popen(cmd, cwd=self.fx.root, stdin=subprocess.DEVNULL,
                                             stdout=logf, stderr=logf, start_new_session=True)
            Server.started.append(self)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    break
                try:
                    with socket.create_connection((HOST, self.port), timeout=1):
                        return self
                except OSError:
                    time.sleep(0.05)
            self.stop(grace=2)
        raise RuntimeError(f"server did not start; log: {self.log_tail()}")

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self, grace=15.0):
        """SIGTERM, then SIGKILL after the grace; only ever this server's own PID."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
            except ProcessLookupError:
                pass
        return self.proc.returncode

    def log_tail(self, lines=12):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def report_head(self, lines=24):
        """The first lines of a sanitizer's report in the log, if there is one."""
        try:
            with open(self.log_path, errors="replace") as f:
                text = f.readlines()
        except OSError:
            return []
        # The report is interleaved with the server's own log lines, which start with the date.
        text = [l.rstrip("\n") for l in text if not re.match(r"\d{4}/\d\d/\d\d ", l)]
        for i, line in enumerate(text):
            if "ERROR: AddressSanitizer" in line or "runtime error:" in line or "ThreadSanitizer" in line:
                # Frames inside the standard library say nothing about where the fault is.
                return [l for l in text[i:] if l.strip() and "/usr/include/c++/" not in l
                        and "libstdc++" not in l][:lines]
        return []


# ---------------------------------------------------------------------------------------------
# Clients


def request_bytes(path, close=False):
    head = f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n"
    if close:
        head += "Connection: close\r\n"
    return (head + "\r\n").encode()


def reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
    except OSError:
        pass
    sock.close()


def fetch(port, path, timeout=30.0):
    """One request on its own connection, read to the end. Returns (status, bytes, seconds)."""
    start = time.monotonic()
    buf = bytearray(MIB)
    view = memoryview(buf)
    total = 0
    head = b""
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(request_bytes(path, close=True))
        while True:
            if time.monotonic() - start > timeout:
                raise TimeoutError(f"{path}: over {timeout} s")
            n = s.recv_into(view)
            if n == 0:
                break
            if len(head) < 64:
                head += bytes(view[:min(n, 64)])
            total += n
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, total, time.monotonic() - start


class KeepAlive:
    """A keep-alive connection for answers framed by Content-Length."""

    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def get(self, path):
        self.sock.sendall(request_bytes(path))
        data = self.pending
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before the head")
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = None
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        if length is None:
            raise ConnectionError("answer without Content-Length")
        body = bytearray(rest)
        while len(body) < length:
            chunk = self.sock.recv(max(65536, length - len(body)))
            if not chunk:
                raise ConnectionError("closed inside the body")
            body += chunk
        self.pending = bytes(body[length:])
        return int(head.split(b" ", 2)[1])

    def close(self):
        self.sock.close()


def open_unread(port, path, count, seconds=20.0):
    """count connections that each ask for path and then read nothing; those not made within
    seconds (a server that no longer accepts) count as failed."""
    socks, failed = [], 0
    req = request_bytes(path)
    deadline = time.monotonic() + seconds
    for _ in range(count):
        left = deadline - time.monotonic()
        if left <= 0:
            failed += 1
            continue
        try:
            s = socket.create_connection((HOST, port), timeout=min(5.0, left))
            s.sendall(req)
            socks.append(s)
        except OSError:
            failed += 1
    return socks, failed


def run_in_child(target, *args):
    """Runs target(*args) in a forked child; returns (child, connection that gets its result).
    Clients that read a lot stay off this process, so their work does not delay a timed client."""
    ctx = multiprocessing.get_context("fork")
    parent_end, child_end = ctx.Pipe(duplex=False)

    def body():
        try:
            child_end.send(target(*args))
        except Exception as e:  # the parent reports it
            child_end.send(e)

    child = ctx.Process(target=body, daemon=True)
    child.start()
    child_end.close()
    return child, parent_end


def child_result(child, conn, timeout):
    result = conn.recv() if conn.poll(timeout) else TimeoutError("child gave no result")
    child.join(timeout=5 if not isinstance(result, TimeoutError) else 0)
    if child.is_alive():
        child.kill()
        child.join()
    if isinstance(result, Exception):
        raise result
    return result


# ---------------------------------------------------------------------------------------------
# Scenarios; each returns a list of (figure, value) and a list of notes


def scenario_reset_storm(args, fx):
    srv = Server(args.binary, fx).start()
    fds_idle = fd_count(srv.pid)
    lock = threading.Lock()
    state = {"next": 0, "sent": 0, "connect_errors": 0}
    stop = threading.Event()
    cold_fd = os.open(fx.big16, os.O_RDONLY)
    make_cold(fx.big16)
    tag = f"{os.getpid()}-{time.time_ns()}"
    kinds = args.storm_kinds.split(",")

    def worker():
        while not stop.is_set():
            with lock:
                n = state["next"]
                if n >= args.requests:
                    return
                state["next"] = n + 1
            if args.pace_every and n % args.pace_every == args.pace_every - 1:
                # A request read to its end now and then keeps the clients at the pool's pace:
                # with a backlog, every reset comes long before its news and nothing meets.
                try:
                    fetch(srv.port, "/data/list2000/", timeout=10)
                except OSError:
                    if not srv.alive():
                        stop.set()
                with lock:
                    state["sent"] += 1
                continue
            kind = kinds[n % len(kinds)]
            if kind == "listing":
                path = "/data/list2000/"
            elif kind == "miss":
                path = f"/docs/miss-{tag}-{n}.html"  # a name never asked before
            else:
                os.posix_fadvise(cold_fd, 0, 0, os.POSIX_FADV_DONTNEED)
                path = "/data/big16.bin"
            try:
                s = socket.create_connection((HOST, srv.port), timeout=2)
            except OSError:
                with lock:
                    state["connect_errors"] += 1
                if not srv.alive():
                    stop.set()
                continue
            try:
                s.sendall(request_bytes(path))
                if n % 2 and args.reset_jitter_ms > 0:
                    # Half the resets come a little later, so that some meet the pool's news of
                    # their own answer in the same batch of events even when the pool is behind.
                    # Log-uniform from 0.1 ms: short waits for a fast pool, long ones for a slow one.
                    low = min(0.1, args.reset_jitter_ms)
                    time.sleep(low * (args.reset_jitter_ms / low) ** random.random() / 1000.0)
            except OSError:
                pass
            reset(s)
            with lock:
                state["sent"] += 1

    start = time.monotonic()
    threads = [threading.Thread(target=worker, daemon=True) for _ in range(16)]
    for t in threads:
        t.start()
    died_at = None
    while any(t.is_alive() for t in threads):
        if not srv.alive():
            with lock:
                died_at = state["sent"]
            stop.set()
            break
        if time.monotonic() - start > args.storm_seconds:
            stop.set()
            break
        time.sleep(0.01)
    for t in threads:
        t.join(timeout=5)
    elapsed = time.monotonic() - start
    os.close(cold_fd)
    if died_at is None:  # a death right after the last request counts too
        time.sleep(1.0)
        if not srv.alive():
            died_at = state["sent"]
    rows, notes = [], []
    if died_at is not None:
        rows.append(("outcome", f"died after {died_at:,} requests ({elapsed:.1f} s)"))
        rows.append(("server's end", status_text(srv.proc.returncode)))
        head = srv.report_head()
        if head:
            notes.append("sanitizer report, first lines:\n\n```\n" + "\n".join(head) + "\n```")
        elif srv.proc.returncode and srv.proc.returncode > 0:
            notes.append("server log tail:\n\n```\n" + srv.log_tail() + "```")
    else:
        word = "survived" if state["sent"] >= args.requests else "stopped by the time cap after"
        rows.append(("outcome", f"{word} {state['sent']:,} requests ({elapsed:.1f} s)"))
        try:
            status, _, _ = fetch(srv.port, "/", timeout=5)
            answers = f"answers {status}"
        except OSError as e:
            answers = f"does not answer ({e})"
        # The descriptors of the reset clients come back once the pool is through with them.
        settle_start = time.monotonic()
        fds_now = fd_count(srv.pid)
        while fds_now is not None and fds_now > fds_idle + 2 and time.monotonic() - settle_start < 15:
            time.sleep(0.1)
            fds_now = fd_count(srv.pid)
        settle = time.monotonic() - settle_start
        back = (f"back to {fds_now} after {settle:.1f} s" if fds_now is not None and fds_now <= fds_idle + 2
                else f"still {fds_now} after {settle:.0f} s")
        rows.append(("after the storm", f"{answers}; descriptors {back} (idle {fds_idle})"))
        code = srv.stop()
        rows.append(("server's end", f"{status_text(code)} after SIGTERM"))
    if state["connect_errors"]:
        rows.append(("connects that failed", f"{state['connect_errors']:,}"))
    srv.stop(grace=5)
    return rows, notes


def scenario_stop_time(args, fx):
    srv = Server(args.binary, fx).start()
    sampler = RssSampler(srv.pid)
    idle = rss_mb(srv.pid)
    socks, failed = open_unread(srv.port, "/data/big/", args.stop_clients)
    time.sleep(1.0)
    t0 = time.monotonic()
    os.kill(srv.pid, signal.SIGTERM)
    try:
        srv.proc.wait(timeout=60)
        took = fmt_s(time.monotonic() - t0)
        end = status_text(srv.proc.returncode)
    except subprocess.TimeoutExpired:
        os.kill(srv.pid, signal.SIGKILL)
        srv.proc.wait(timeout=10)
        took, end = ">60 s (then SIGKILL)", "killed by SIGKILL after 60 s"
    sampler.stop()
    for s in socks:
        reset(s)
    rows = [("clients", f"{len(socks)} unread listings" + (f" ({failed} connects failed)" if failed else "")),
            ("exit after SIGTERM", took),
            ("server's end", end),
            ("RSS idle / peak", f"{fmt_mb(idle)} / {fmt_mb(sampler.peak)}")]
    return rows, []


def scenario_listing_memory(args, fx):
    srv = Server(args.binary, fx).start()
    began = time.monotonic()
    time.sleep(0.5)
    fds_idle = fd_count(srv.pid)
    rows = [("RSS idle", fmt_mb(rss_mb(srv.pid)))]

    def unread_then_reset(when, cap):
        sampler = RssSampler(srv.pid)
        t0 = time.monotonic()
        socks, failed = open_unread(srv.port, "/data/big/", args.memory_clients, min(20.0, cap))
        # Answered or stuck: every client has its first bytes, or for 2 s neither has RSS grown
        # nor has one more client had its first bytes (memory kept from before is reused
        # without growth, and a client held back by a budget gets nothing).
        answered, last_news = 0, t0
        while time.monotonic() - t0 < cap and srv.alive():
            now_answered = sum(1 for s in socks if select.select([s], [], [], 0)[0])
            if now_answered > answered:
                answered, last_news = now_answered, time.monotonic()
            if answered == len(socks):
                break
            if time.monotonic() - max(last_news, sampler.last_growth) >= 2.0:
                break
            time.sleep(0.1)
        settled = time.monotonic() - t0
        sampler.stop()
        for s in socks:
            reset(s)
        time.sleep(3.0)
        rows.append((f"peak RSS, {len(socks)} unread listings{when}",
                     f"{fmt_mb(sampler.peak)} ({answered} answered, steady after {settled:.1f} s)"
                     + (f"; {failed} connects failed" if failed else "")))
        rows.append((f"RSS 3 s after they all reset{when}",
                     f"{fmt_mb(rss_mb(srv.pid))}; descriptors {fd_count(srv.pid)} (idle {fds_idle})"))

    unread_then_reset("", 40)
    for round_no in range(1, 4):
        results = []
        lock = threading.Lock()

        def reader():
            try:
                r = fetch(srv.port, "/data/big/", timeout=15)
            except OSError as e:
                r = e
            with lock:
                results.append(r)

        start = time.monotonic()
        threads = [threading.Thread(target=reader, daemon=True) for _ in range(args.round_clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=max(0.1, 15 - (time.monotonic() - start)))
        took = time.monotonic() - start
        ok = sum(1 for r in results if isinstance(r, tuple) and r[0] == 200)
        time.sleep(1.0)
        rows.append((f"RSS after round {round_no} ({args.round_clients} listings read)",
                     f"{fmt_mb(rss_mb(srv.pid))} ({ok} answered 200 in {took:.1f} s)"))
    # Once large pages have been freed, the allocator serves the next ones from memory it keeps,
    # so the same unread clients leave more behind on a server that has already served listings.
    left = 100 - (time.monotonic() - began)
    if left > 15 and srv.alive():
        unread_then_reset(" again, after the rounds", left - 5)
    rows.append(("server's end", f"{status_text(srv.stop())} after SIGTERM"))
    return rows, []


def _listing_clients(port, count, seconds, stop):
    """Child process: count threads loop on the big listing until stop is set (seconds at most);
    returns the number of listings read to their end."""
    stop_at = time.monotonic() + seconds
    done = [0]
    lock = threading.Lock()

    def loop():
        while time.monotonic() < stop_at and not stop.is_set():
            try:
                fetch(port, "/data/big/", timeout=20)
                with lock:
                    done[0] += 1
            except OSError:
                time.sleep(0.1)

    threads = [threading.Thread(target=loop, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=max(0.1, stop_at + 25 - time.monotonic()))
    return done[0]


def scenario_starvation(args, fx):
    srv = Server(args.binary, fx).start()
    rows = []

    def downloads(budget=30.0):
        times = []
        deadline = time.monotonic() + budget
        for _ in range(5):
            left = deadline - time.monotonic()
            if left < 1:
                break
            make_cold(fx.big16)
            try:
                status, size, took = fetch(srv.port, "/data/big16.bin", timeout=left)
            except OSError:  # TimeoutError included: the budget is gone
                break
            if status != 200 or size < 16 * MIB:
                raise RuntimeError(f"download answered {status} with {size} bytes")
            times.append(took)
        return times

    def show(times):
        if len(times) < 5:
            done = ", ".join(f"{t:.3f}" for t in times) + " s; " if times else ""
            return done + f"{5 - len(times)} of 5 not done within the 30 s budget"
        return ", ".join(f"{t:.3f}" for t in times) + f" s; median {statistics.median(times):.3f} s"

    alone = downloads()
    rows.append(("cold 16 MiB download, alone", show(alone)))
    # The listing clients run in four processes, so their reading does not slow the timed one.
    stop = multiprocessing.get_context("fork").Event()
    children = [run_in_child(_listing_clients, srv.port, args.listing_clients // 4, 60, stop)
                for _ in range(4)]
    time.sleep(2.0)
    load_start = time.monotonic()
    try:
        loaded = downloads()
        rows.append((f"the same beside {args.listing_clients} listing clients", show(loaded)))
    except (OSError, RuntimeError) as e:
        rows.append((f"the same beside {args.listing_clients} listing clients", f"failed: {e}"))
    stop.set()
    listings = 0
    deadline = time.monotonic() + 25  # a listing in progress ends within its 20 s timeout
    for child, conn in children:
        try:
            listings += child_result(child, conn, timeout=max(0.1, deadline - time.monotonic()))
        except Exception:
            pass  # child_result has ended it by its PID
    seconds = time.monotonic() - load_start + 2.0
    rows.append(("listings read meanwhile", f"{listings:,} in {seconds:.1f} s ({listings / seconds:.1f}/s)"))
    rows.append(("server's end", f"{status_text(srv.stop())} after SIGTERM"))
    return rows, []


# --- throttled probe


def disk_of(path):
    """MAJ:MIN of the whole disk that holds path (a partition's parent), as blkio wants it."""
    st = os.stat(path)
    dev = f"{os.major(st.st_dev)}:{os.minor(st.st_dev)}"
    sys_dev = f"/sys/dev/block/{dev}"
    if os.path.exists(os.path.join(sys_dev, "partition")):
        with open(os.path.join(os.path.realpath(sys_dev), "..", "dev")) as f:
            dev = f.read().strip()
    return dev


def own_cgroup(pid, controller="blkio"):
    with open(f"/proc/{pid}/cgroup") as f:
        for line in f:
            _, names, path = line.rstrip("\n").split(":", 2)
            if controller in names.split(","):
                return path
    return "/"


def probe_loop(port, stop, period=0.01):
    """The probe: a cached 64 KiB file every 10 ms on one keep-alive connection; latencies."""
    conn = KeepAlive(port)
    latencies = []
    next_at = time.monotonic()
    try:
        while not stop.is_set():
            start = time.monotonic()
            status = conn.get("/probe-64k.bin")
            latencies.append(time.monotonic() - start)
            if status != 200:
                raise RuntimeError(f"probe answered {status}")
            next_at = max(next_at + period, time.monotonic())
            time.sleep(max(0.0, next_at - time.monotonic()))
    finally:
        conn.close()
    return latencies


def _cold_series(port, paths, names):
    times = []
    for path, name in zip(paths, names):
        make_cold(path)
        status, size, took = fetch(port, name, timeout=15)
        if status != 200:
            raise RuntimeError(f"{name} answered {status}")
        times.append(took)
    return times


def scenario_throttled_probe(args, fx):
    blkio = "/sys/fs/cgroup/blkio"
    if not os.path.isdir(blkio) or not os.path.exists(os.path.join(blkio, "cgroup.procs")):
        return [("outcome", "not run: no cgroup-v1 blkio hierarchy at /sys/fs/cgroup/blkio")], []
    dev = disk_of(fx.data)
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    group = os.path.join(blkio, f"trihttpd-abuse-{os.getpid()}")
    os.mkdir(group)
    srv = None
    rows, notes = [], []
    try:
        with open(os.path.join(group, "blkio.throttle.read_iops_device"), "w") as f:
            f.write(f"{dev} {args.read_iops}\n")
        srv = Server(args.binary, fx, cpu=cpu).start()
        home = own_cgroup(srv.pid)
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(srv.pid))
        rows.append(("setup", f"server on CPU {cpu}; reads of {dev} limited to {args.read_iops}/s"))
        for _ in range(3):  # the probe file and the path to it in the cache, the loop warm
            fetch(srv.port, "/probe-64k.bin")

        def probed(action):
            stop = threading.Event()
            box = {}

            def run():
                try:
                    box["lat"] = probe_loop(srv.port, stop)
                except Exception as e:
                    box["err"] = e

            t = threading.Thread(target=run, daemon=True)
            t.start()
            time.sleep(0.3)
            try:
                extra = action()
            finally:
                stop.set()
                t.join(timeout=20)
            if "err" in box:
                raise box["err"]
            lat = box.get("lat", [])
            return lat, extra

        def describe(lat):
            return (f"max {fmt_ms(max(lat))}, p99 {fmt_ms(percentile(lat, 99))}, "
                    f"median {fmt_ms(statistics.median(lat))}, {sum(1 for x in lat if x > 0.1)} over "
                    f"100 ms ({len(lat)} answers)")

        lat, _ = probed(lambda: time.sleep(2.0))
        rows.append(("probe alone (2 s)", describe(lat)))
        for label, paths in (("extension-less", fx.cold_plain), (".txt", fx.cold_txt)):
            names = ["/data/" + os.path.basename(p) for p in paths]

            def series():
                child, conn = run_in_child(_cold_series, srv.port, paths, names)
                return child_result(child, conn, timeout=35)

            try:
                lat, times = probed(series)
                rows.append((f"probe while {len(paths)} cold {label} 1 MiB files are fetched", describe(lat)))
                rows.append((f"cold {label} fetch", f"median {fmt_ms(statistics.median(times))}, "
                             f"max {fmt_ms(max(times))}"))
            except Exception as e:
                rows.append((f"probe while cold {label} files are fetched", f"failed: {e}"))
        with open(os.path.join(group, "blkio.throttle.io_serviced")) as f:
            reads = [l.split()[2] for l in f if l.split()[:2] == [dev, "Read"]]
        notes.append(f"throttle check: the group's reads on {dev}: {reads[0] if reads else 0} "
                     "(a cold 1 MiB file costs about 4 of them here, so a cold fetch well under "
                     f"{1000 // args.read_iops} ms would mean the throttle had no effect)")
        rows.append(("server's end", f"{status_text(srv.stop())} after SIGTERM"))
    finally:
        if srv is not None:
            if srv.alive():  # back to where it came from, then ended
                try:
                    with open(os.path.join(blkio, home.lstrip("/"), "cgroup.procs"), "w") as f:
                        f.write(str(srv.pid))
                except (OSError, NameError):
                    pass
            srv.stop(grace=5)
        for _ in range(50):
            try:
                os.rmdir(group)
                break
            except OSError:
                time.sleep(0.1)
    return rows, notes


SCENARIOS = {
    "reset-storm": scenario_reset_storm,
    "stop-time": scenario_stop_time,
    "throttled-probe": scenario_throttled_probe,
    "listing-memory": scenario_listing_memory,
    "starvation": scenario_starvation,
}


def main():
    parser = argparse.ArgumentParser(description="Abuse scenarios against one trihttpd binary.")
    parser.add_argument("--binary", required=True, help="the trihttpd executable")
    parser.add_argument("--scenario", default="all", choices=["all"] + list(SCENARIOS))
    parser.add_argument("--repeat", type=int, default=1, help="runs of each scenario (a column each)")
    parser.add_argument("--requests", type=int, default=5000, help="reset-storm: requests in all")
    parser.add_argument("--reset-jitter-ms", type=float, default=10,
                        help="reset-storm: every other reset comes after a random wait up to this")
    parser.add_argument("--pace-every", type=int, default=0,
                        help="reset-storm: every Nth request is read to its end (0: never)")
    parser.add_argument("--storm-kinds", default="listing,miss,cold",
                        help="reset-storm: the requests, in turn (listing, miss, cold)")
    parser.add_argument("--storm-seconds", type=float, default=60, help="reset-storm: time cap")
    parser.add_argument("--entries", type=int, default=100000, help="entries of the big folder")
    parser.add_argument("--tree-cache", default="/tmp/trihttpd-abuse-tree",
                        help="where the big folder is kept (the entry count is appended)")
    parser.add_argument("--stop-clients", type=int, default=600)
    parser.add_argument("--memory-clients", type=int, default=500)
    parser.add_argument("--round-clients", type=int, default=100)
    parser.add_argument("--listing-clients", type=int, default=64)
    parser.add_argument("--cold-files", type=int, default=10, help="throttled-probe: files per series")
    parser.add_argument("--read-iops", type=int, default=4, help="throttled-probe: disk reads a second")
    parser.add_argument("--cpu", type=int, help="throttled-probe: the CPU (default: the last allowed)")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        parser.error(f"{args.binary} is not an executable")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))

    names = list(SCENARIOS) if args.scenario == "all" else [args.scenario]
    fx = Fixture(args)
    table = {}  # scenario -> ordered figures -> one value a run
    notes = []
    try:
        for name in names:
            for run in range(args.repeat):
                log(f"{name}, run {run + 1} of {args.repeat}")
                started = time.monotonic()
                try:
                    rows, run_notes = SCENARIOS[name](args, fx)
                except Exception as e:  # one scenario's failure must not hide the others
                    rows, run_notes = [("outcome", f"scenario failed: {type(e).__name__}: {e}")], []
                finally:
                    for srv in Server.started:
                        srv.stop(grace=5)
                    Server.started.clear()
                rows.append(("scenario's own time", fmt_s(time.monotonic() - started)))
                figures = table.setdefault(name, {})
                for figure, value in rows:
                    figures.setdefault(figure, [""] * args.repeat)[run] = value
                notes += [f"{name}, run {run + 1}: {n}" for n in run_notes]
    finally:
        fx.close()

    print(f"Binary: `{args.binary}`\n")
    print("| scenario | figure | " + " | ".join(f"run {i + 1}" for i in range(args.repeat)) + " |")
    print("|---|---|" + "---|" * args.repeat)
    for name, figures in table.items():
        for figure, values in figures.items():
            print(f"| {name} | {figure} | " + " | ".join(v.replace("|", "/") for v in values) + " |")
    if notes:
        print()
        for n in notes:
            print(f"- {n}")


if __name__ == "__main__":
    main()
