#!/usr/bin/env python3
"""Memory of unread many-range answers: what a crowd of clients that ask for tens of thousands of
ranges of one file and read nothing makes one trihttpd binary hold.

Usage (on Linux; python3 standard library only):

    python3 bench/many_ranges.py --binary build/trihttpd              # 1,000 clients
    python3 bench/many_ranges.py --binary build/trihttpd --clients 100

Each client sends `GET /data/r4.bin` (a 4 MiB file) with `Range: bytes=0-0,2-2,4-4,...`, 79,365
ranges of one byte in a head of about 1.00 MB, with a receive buffer of 4 KiB, and reads nothing.
Once every client has the first bytes of its answer (or nothing has changed for 5 s), the
server's RSS is read, every client resets, and the RSS is read again. Then one client reads its
whole answer, which is checked part by part against the file. The server listens on a free port
on 127.0.0.1 only, runs in a temporary directory that is removed afterwards, and is ended by its
PID; the whole run is bounded (--seconds, 120 by default). The figures go to stdout as one
markdown table, progress to stderr.
"""

import argparse
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
MIB = 1 << 20
FILE_BYTES = 4 * MIB
RANGES = 79365
LINGER_RESET = struct.pack("ii", 1, 0)


def log(msg):
    print(f"[many_ranges {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def rss_mib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def range_value():
    return "bytes=" + ",".join(f"{2 * i}-{2 * i}" for i in range(RANGES))


def start_server(binary, root):
    port = free_port()
    cmd = [binary, "-p", str(port), "-s", os.path.join(root, "static"),
           "-data", os.path.join(root, "data"), "-docs", os.path.join(root, "docs")]
    logf = open(os.path.join(root, "server.log"), "wb")
    proc = subprocess.Popen(cmd, cwd=root, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf,
                            start_new_session=True)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with socket.create_connection((HOST, port), timeout=1):
                return proc, port
        except OSError:
            time.sleep(0.05)
    stop_server(proc)
    raise RuntimeError("the server did not start")


def stop_server(proc):
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
    return proc.returncode


def reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
    except OSError:
        pass
    sock.close()


def open_unread(port, head, count, deadline):
    socks = []
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(max(1.0, deadline - time.monotonic()))
        try:
            s.connect((HOST, port))
            s.sendall(head)
        except OSError as e:
            log(f"client {len(socks)}: {e}")
            s.close()
            break
        socks.append(s)
    return socks


def read_answer(port, head, deadline):
    """The answer's head and as many body bytes as its Content-Length names."""
    with socket.create_connection((HOST, port), timeout=max(1.0, deadline - time.monotonic())) as s:
        s.sendall(head)
        data = bytearray()
        while True:
            chunk = s.recv(MIB)
            if not chunk:
                return bytes(data)
            data += chunk
            end = data.find(b"\r\n\r\n")
            length = re.search(rb"\r\nContent-Length: (\d+)\r\n", data[:end + 2])
            if end >= 0 and length and len(data) >= end + 4 + int(length.group(1)):
                return bytes(data)


def check_answer(answer, content):
    """None when the answer is the exact multipart body of the ranges, else what is wrong."""
    head, sep, body = answer.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.1 206 "):
        return f"status line {head[:40]!r}"
    match = re.search(rb"\r\nContent-Type: multipart/byteranges; boundary=([0-9a-f]{60})\r\n", head)
    length = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
    if not match or not length:
        return "no boundary or no Content-Length"
    if int(length.group(1)) != len(body):
        return f"Content-Length {int(length.group(1))}, body {len(body)} bytes"
    boundary = match.group(1)
    expected = bytearray()
    for i in range(RANGES):
        start = 2 * i
        expected += b"\r\n" if i else b""
        expected += (b"--" + boundary + b"\r\nContent-Range: bytes %d-%d/%d\r\n"
                     b"Content-Type: application/octet-stream\r\n\r\n" % (start, start, FILE_BYTES))
        expected += content[start:start + 1]
    expected += b"\r\n--" + boundary + b"--\r\n"
    if bytes(expected) != body:
        at = next(i for i in range(min(len(body), len(expected))) if body[i] != expected[i])
        return f"body differs from byte {at}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=120.0)
    args = parser.parse_args()
    deadline = time.monotonic() + args.seconds
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.clients + 256)), hard))

    root = tempfile.mkdtemp(prefix="trihttpd-ranges-")
    proc = None
    socks = []
    try:
        for d in ("static", "data", "docs"):
            os.makedirs(os.path.join(root, d))
        content = random.Random(4).randbytes(FILE_BYTES)
        with open(os.path.join(root, "data", "r4.bin"), "wb") as f:
            f.write(content)
        head = (f"GET /data/r4.bin HTTP/1.1\r\nHost: {HOST}\r\nRange: {range_value()}\r\n\r\n"
                .encode())
        proc, port = start_server(os.path.abspath(args.binary), root)
        time.sleep(0.5)
        idle = rss_mib(proc.pid)
        log(f"server {proc.pid} on port {port}, idle RSS {idle:.1f} MiB; head {len(head)} bytes")

        socks = open_unread(port, head, args.clients, deadline - 30)
        answered, changed = 0, time.monotonic()
        while time.monotonic() < deadline - 25 and proc.poll() is None:
            now = sum(1 for s in socks if select.select([s], [], [], 0)[0])
            if now > answered:
                answered, changed = now, time.monotonic()
            if answered == len(socks) or time.monotonic() - changed > 5:
                break
            time.sleep(0.2)
        held = rss_mib(proc.pid)
        peak = rss_mib(proc.pid, "VmHWM")
        log(f"{answered} of {len(socks)} answered; RSS {held:.1f} MiB, peak {peak:.1f} MiB")
        clients = len(socks)
        statuses = {}
        for s in socks:
            if select.select([s], [], [], 0)[0]:
                line = s.recv(12, socket.MSG_PEEK)
                statuses[line[9:12].decode()] = statuses.get(line[9:12].decode(), 0) + 1
        for s in socks:
            reset(s)
        socks = []
        time.sleep(2.0)
        after = rss_mib(proc.pid)

        problem = check_answer(read_answer(port, head, deadline - 5), content)
        rows = [
            ("head", f"{len(head):,} bytes, {RANGES:,} ranges of one byte of a 4 MiB file"),
            ("RSS idle", f"{idle:.1f} MiB"),
            (f"RSS, {answered} of {clients} unread clients answered",
             f"{held:.1f} MiB (+{held - idle:.1f}); statuses "
             + ", ".join(f"{n} x {code}" for code, n in sorted(statuses.items()))),
            ("peak RSS", f"{peak:.1f} MiB (+{peak - idle:.1f})"),
            ("RSS 2 s after they all reset", f"{after:.1f} MiB"),
            ("one answer read whole", "exact" if problem is None else f"WRONG: {problem}"),
        ]
        print("| figure | value |\n|---|---|")
        for name, value in rows:
            print(f"| {name} | {value} |")
    finally:
        for s in socks:
            reset(s)
        if proc is not None:
            log(f"server's end: exit status {stop_server(proc)}")
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
