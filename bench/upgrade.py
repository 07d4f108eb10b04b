#!/usr/bin/env python3
"""Upgrades (SIGUSR2) beside plain restarts (SIGTERM, wait for the exit, start again), on the
server's own socket and on one held as a service manager holds it, all on loopback.

  python3 bench/upgrade.py BINARY [--rounds 5] [--port 19600]

For each way and socket: ROUNDS switches under eight clients (four with Connection: close, four
kept alive, which send a request again on a new connection when a kept one closes before its
answer begins), counting refused and failed requests; then one switch beside a download paced
at 5 MB/s of a file that takes 8 s (the old process's grace is 10 s), while a prober makes a new request every 20 ms: the slowest
of them, and whether the download ended whole. Every process started here is ended by its PID.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REQUEST_CLOSE = b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
REQUEST_KEPT = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
PACE = 5 * 1024 * 1024
# 8 s at the pace: within the old process's 10 s grace, which cuts a longer one either way.
DOWNLOAD_BYTES = 8 * PACE


def read_answer(sock, deadline):
    """One whole answer with a Content-Length; b'' when the peer closed before any byte."""
    data = b""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = 0
            for line in data[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(data) >= head_end + 4 + length:
                return data[: head_end + 4 + length]
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        chunk = sock.recv(65536)
        if not chunk:
            if data:
                raise ConnectionError("closed in the middle of an answer")
            return b""
        data += chunk


class Load:
    def __init__(self, port, kept):
        self.port, self.kept = port, kept
        self.answered = self.refused = self.failed = self.retried = 0
        self.running = True
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=5)

    def once(self, sock):
        sock.sendall(REQUEST_KEPT if self.kept else REQUEST_CLOSE)
        answer = read_answer(sock, time.monotonic() + 15)
        if not answer:
            return "closed", True
        ok = answer.startswith(b"HTTP/1.1 200")
        closes = not self.kept or b"\r\nConnection: close\r\n" in answer
        return ("answered" if ok else "failed"), closes

    def run(self):
        sock = None
        while self.running:
            outcome, closes = "failed", True
            try:
                reused = sock is not None
                if sock is None:
                    sock = self.connect()
                try:
                    outcome, closes = self.once(sock)
                except (ConnectionError, BrokenPipeError) as error:
                    if not reused:
                        raise error
                    outcome = "closed"
                if outcome == "closed" and reused:
                    with self.lock:
                        self.retried += 1
                    sock.close()
                    sock = self.connect()
                    outcome, closes = self.once(sock)
                if outcome == "closed":
                    outcome = "failed"
            except ConnectionRefusedError:
                outcome = "refused"
            except OSError:
                outcome = "failed"
            with self.lock:
                setattr(self, outcome, getattr(self, outcome) + 1)
            if closes or outcome != "answered":
                if sock is not None:
                    sock.close()
                sock = None
                if outcome == "refused":
                    time.sleep(0.001)
        if sock is not None:
            sock.close()


class Server:
    """The server process of the moment, on its own port or on a socket held here."""

    def __init__(self, binary, tree, port, passed):
        self.binary, self.tree, self.port = binary, tree, port
        self.held = None
        if passed:
            self.held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.held.bind(("127.0.0.1", port))
            self.held.listen(4096)
        self.log = open(os.path.join(tree, "server.log"), "ab")
        self.pid = self.start()

    def start(self):
        fd = self.held.fileno() if self.held else None

        def as_manager_passes():
            if fd is not None:
                os.dup2(fd, 3)
                os.environ["LISTEN_FDS"] = "1"
                os.environ["LISTEN_PID"] = str(os.getpid())

        process = subprocess.Popen(
            [self.binary, "-p", str(self.port), "-s", "static", "-data", "data", "-docs", "docs"],
            cwd=self.tree, stderr=self.log, preexec_fn=as_manager_passes,
            pass_fds=(fd,) if fd is not None else ())
        self.process = process
        self.wait_listening()
        return process.pid

    def wait_listening(self):
        for _ in range(2000):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.005)
        raise RuntimeError("the server does not listen")

    def lines(self):
        with open(os.path.join(self.tree, "server.log"), "rb") as log:
            return log.read().decode(errors="replace")

    def upgrade(self):
        before = self.lines().count(" serves: stopping gracefully")
        os.kill(self.pid, signal.SIGUSR2)
        for _ in range(4000):
            text = self.lines()
            if text.count(" serves: stopping gracefully") > before:
                at = text.rfind("http: new process ")
                self.pid = int(text[at + len("http: new process "):].split()[0])
                self.old = self.process
                self.process = None
                return
            time.sleep(0.005)
        raise RuntimeError("no new process served:\n" + self.lines())

    def restart(self):
        os.kill(self.pid, signal.SIGTERM)
        self.process.wait(30)
        self.pid = self.start()

    def end(self):
        os.kill(self.pid, signal.SIGTERM)
        if self.process:
            self.process.wait(30)
        else:
            for _ in range(4000):
                try:
                    os.kill(self.pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.005)
        old = getattr(self, "old", None)
        if old:
            old.wait(30)
        if self.held:
            self.held.close()


def paced_download(port, result):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    received, start = 0, time.monotonic()
    result["started"].set()
    sock.settimeout(30)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += len(chunk)
            ahead = received / PACE - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
    except OSError:
        pass
    result["received"] = received
    sock.close()


def probe(port, stop, latencies, refused):
    while not stop.is_set():
        began = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                sock.sendall(REQUEST_CLOSE)
                if read_answer(sock, began + 30):
                    latencies.append(time.monotonic() - began)
        except ConnectionRefusedError:
            refused[0] += 1
        except OSError:
            pass
        time.sleep(0.02)


def measure(binary, tree, port, way, passed, rounds):
    server = Server(binary, tree, port, passed)
    loads = [Load(port, kept) for kept in (False, True) for _ in range(4)]
    switch = server.upgrade if way == "upgrade" else server.restart
    for _ in range(rounds):
        time.sleep(0.5)
        switch()
    time.sleep(0.5)
    for load in loads:
        load.running = False
    for load in loads:
        load.thread.join()
    closing, kept = loads[:4], loads[4:]
    total = lambda group, field: sum(getattr(load, field) for load in group)

    download = {"started": threading.Event()}
    downloader = threading.Thread(target=paced_download, args=(port, download))
    downloader.start()
    download["started"].wait()
    time.sleep(1)
    stop, latencies, refused = threading.Event(), [], [0]
    prober = threading.Thread(target=probe, args=(port, stop, latencies, refused))
    prober.start()
    time.sleep(0.2)
    switch()
    downloader.join()
    stop.set()
    prober.join()
    server.end()
    where = "a passed socket" if passed else "its own socket"
    print(f"{rounds} {way}s on {where}: Connection: close {total(closing, 'answered')} answered, "
          f"{total(closing, 'refused')} refused, {total(closing, 'failed')} failed; kept alive "
          f"{total(kept, 'answered')} answered, {total(kept, 'refused')} refused, "
          f"{total(kept, 'failed')} failed, {total(kept, 'retried')} sent again")
    print(f"  beside a 5 MB/s download: new requests every 20 ms, slowest "
          f"{max(latencies) * 1000:.0f} ms of {len(latencies)}, {refused[0]} refused; download "
          f"{'whole' if download['received'] > DOWNLOAD_BYTES else 'cut'}, "
          f"{download['received'] / 1e6:.1f} MB with its head, of {DOWNLOAD_BYTES / 1e6:.1f} MB",
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--port", type=int, default=19600)
    args = parser.parse_args()
    binary = os.path.realpath(args.binary)
    with tempfile.TemporaryDirectory(prefix="trihttpd-upgrade-") as tree:
        for folder in ("static", "data", "docs"):
            os.mkdir(os.path.join(tree, folder))
        with open(os.path.join(tree, "static", "a.txt"), "wb") as page:
            page.write(b"a small page\n")
        with open(os.path.join(tree, "static", "big.bin"), "wb") as big:
            big.write(os.urandom(1 << 20) * (DOWNLOAD_BYTES >> 20))
        port = args.port
        for way in ("upgrade", "restart"):
            for passed in (False, True):
                measure(binary, tree, port, way, passed, args.rounds)
                port += 1


if __name__ == "__main__":
    sys.exit(main())
