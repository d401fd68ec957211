#!/usr/bin/python3
"""`qir7311 serve` under attack: the owner's success, the server's memory, the acquisition's rate.

    /usr/bin/python3 benchmarks/python/bench_serve_load.py [--build DIR] [--seconds S]

Runs `serve --emulate --token …` with two malloc arenas (as glibc gives a
32-bit board's single core) and, one after the other, clients without the
token that trickle their request heads a byte every 5 s (70, from one address
and from 35 others), that send heads of megabytes as fast as they can, and
then, with the token, 60 MJPEG players at scale 32 and a flood of PNG requests
for every picture kept. During each, the owner asks for /status twice a
second; a row gives the share of those answered 200 within 1 s, the server's
peak RSS against its idle RSS, and the acquisition's rate against the idle one.
"""

from __future__ import annotations

import argparse
import http.client
import os
import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TOKEN = "bench-load-token-0123"
BEARER = {"Authorization": f"Bearer {TOKEN}"}


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


def get(port: int, path: str, timeout: float = 5) -> tuple[int, bytes]:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path, headers=BEARER)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def acquired(port: int) -> float:
    body = get(port, "/metrics")[1].decode()
    return float(re.search(r"^qir7311_pictures_acquired_total (\S+)$", body, re.M).group(1))


def trickle(port: int, stop: threading.Event) -> None:
    """70 connections sending a request head a byte every 5 s, reopened when closed."""
    sources = ["127.0.0.2"] * 35 + [f"127.0.1.{i}" for i in range(1, 36)]

    def one(source: str) -> None:
        while not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
                s.sendall(b"GET /status HTTP/1.0\r\n")
                while not stop.wait(5):
                    s.sendall(b"X")
            except OSError:
                stop.wait(0.5)

    for source in sources:
        threading.Thread(target=one, args=(source,), daemon=True).start()


def huge_heads(port: int, stop: threading.Event) -> None:
    """63 connections sending 6 MiB of headers as fast as they can, again and again."""
    line = b"X-Filler: " + b"a" * 65000 + b"\r\n"

    def one() -> None:
        while not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(b"GET /status HTTP/1.0\r\n")
                for _ in range(96):
                    s.sendall(line)
                s.close()
            except OSError:
                stop.wait(0.05)

    for _ in range(63):
        threading.Thread(target=one, daemon=True).start()


def players(port: int, stop: threading.Event) -> None:
    """60 MJPEG players at scale 32, with the token, reading as fast as pictures come."""

    def one() -> None:
        while not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(f"GET /mjpeg?scale=32&rate=64 HTTP/1.0\r\nAuthorization: Bearer {TOKEN}\r\n\r\n".encode())
                while not stop.is_set() and s.recv(65536):
                    pass
                s.close()
            except OSError:
                stop.wait(0.2)

    for _ in range(60):
        threading.Thread(target=one, daemon=True).start()


def png_flood(port: int, stop: threading.Event) -> None:
    """20 clients asking, with the token, for the PNG at scale 32 of each picture kept."""
    def one(offset: int) -> None:
        n = offset
        while not stop.is_set():
            try:
                newest = int(http_head_picture(port))
                get(port, f"/latest.png?scale=32&picture={max(newest - n % 32, 0)}", timeout=30)
            except (OSError, ValueError):
                stop.wait(0.2)
            n += 1

    for offset in range(20):
        threading.Thread(target=one, args=(offset,), daemon=True).start()


def http_head_picture(port: int) -> str:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", "/latest.npy", headers=BEARER)
        response = connection.getresponse()
        response.read()
        return response.headers["X-Picture"]
    finally:
        connection.close()


def phase(pid: int, port: int, attack, seconds: float) -> dict:
    stop = threading.Event()
    if attack is not None:
        attack(port, stop)
        time.sleep(2)  # the attack at full strength
    peak, served, asked = rss_kib(pid), 0, 0
    start, t0 = acquired(port), time.monotonic()
    while time.monotonic() - t0 < seconds:
        asked += 1
        began = time.monotonic()
        try:
            status, _ = get(port, "/status", timeout=1)
            served += status == 200 and time.monotonic() - began < 1
        except OSError:
            pass
        peak = max(peak, rss_kib(pid))
        time.sleep(max(0.0, 0.5 - (time.monotonic() - began)))
    rate = (acquired(port) - start) / (time.monotonic() - t0)
    stop.set()
    time.sleep(6)  # the attack's connections gone
    return {"owner": served / asked, "peak": peak, "after": rss_kib(pid), "rate": rate}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=REPO / "build-bench")
    parser.add_argument("--seconds", type=float, default=15.0)
    args = parser.parse_args()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "PYTHONPATH": str(REPO / "python"),
        "QIR7311_LIBRARY": str(args.build.resolve() / "libqir7311.so"),
        "MALLOC_ARENA_MAX": "2",
    }
    command = [sys.executable, "-m", "qir7311", "serve", "--emulate", "--port", "0", "-r", "4", "--token", TOKEN]
    server = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        match = re.search(r":(\d+)/", server.stdout.readline())
        if not match:
            sys.exit("bench_serve_load: serve did not start")
        port = int(match.group(1))
        time.sleep(3)
        idle = phase(server.pid, port, None, args.seconds)
        print(f"qir7311 serve under load, refresh-rate code 4, MALLOC_ARENA_MAX=2, {args.seconds:g} s a row")
        print(f"{'attack':<34} {'owner ok':>8} {'peak MiB':>9} {'x idle':>7} {'after MiB':>9} {'pictures/s':>10}")
        failed = False
        for label, attack in (("none (idle)", None), ("70 slow heads, 36 addresses", trickle),
                              ("63 clients of 6 MiB heads", huge_heads), ("60 MJPEG players, scale 32", players),
                              ("20 clients of PNG at scale 32", png_flood)):
            row = idle if attack is None else phase(server.pid, port, attack, args.seconds)
            ratio = row["peak"] / idle["after"]
            print(f"{label:<34} {100 * row['owner']:>7.0f}% {row['peak'] / 1024:>9.1f} {ratio:>7.2f} "
                  f"{row['after'] / 1024:>9.1f} {row['rate']:>10.2f}")
            failed |= row["owner"] < 1 or ratio > 1.5 or row["rate"] < 0.9 * idle["rate"]
        return 1 if failed else 0
    finally:
        server.terminate()
        server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
