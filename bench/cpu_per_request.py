#!/usr/bin/env python3
"""CPU time the server spends per request, for one path asked over and over on one keep-alive
connection: a figure that the load of a shared machine changes far less than a rate.

    python3 bench/cpu_per_request.py BINARY TREE PATH [COUNT] [PORT]

TREE holds the folders static, data and docs; PATH is asked COUNT times (default 10,000) after
20 to warm up. The figure is the user and system time of all the server's threads over the
requests, divided by COUNT. Loopback only; the server is ended by its PID.
"""
import os
import socket
import subprocess
import sys
import time


def cpu_ticks(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total


def main():
    binary, tree, path = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    port = int(sys.argv[5]) if len(sys.argv) > 5 else 29510
    server = subprocess.Popen([binary, "-p", str(port), "-s", "static", "-data", "data", "-docs",
                               "docs"], cwd=tree, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                client = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.05)
        request = f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()

        def ask():
            client.sendall(request)
            data = b""
            while True:
                data += client.recv(1 << 20)
                head, _, body = data.partition(b"\r\n\r\n")
                if b"Content-Length: " in head:
                    length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                    if len(body) >= length:
                        return
                elif body.endswith(b"\r\n0\r\n\r\n"):
                    return

        for _ in range(20):
            ask()
        before = cpu_ticks(server.pid)
        for _ in range(count):
            ask()
        spent = cpu_ticks(server.pid) - before
        ticks = os.sysconf("SC_CLK_TCK")
        print(f"{path}: {spent * 1e6 / ticks / count:.1f} us of CPU per request ({count} requests)")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
