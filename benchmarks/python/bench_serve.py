#!/usr/bin/python3
"""CPU of `qir7311 serve` per picture and per viewer, and bytes per picture on the wire.

    /usr/bin/python3 benchmarks/python/bench_serve.py [--build DIR] [--seconds S] [--refresh-rate CODE]

Runs `serve --emulate` at the top refresh rate (code 7, bus at 1 MHz; the next
code down where this machine does not sustain it) pinned to one core, with 0, 1, 5 and 20 live-stream viewers and with one MJPEG
viewer, each viewer a thread of this process on another core. The server's
CPU time comes from /proc and includes the acquisition and the emulated
sensor, which share its process: the idle row is their cost; a viewer costs
what its row adds over the idle one. Bytes are what a viewer receives in the
HTTP body per picture (TCP/IP adds about 66 bytes per segment).
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def metric(port: int, name: str) -> float:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", "/metrics")
    body = connection.getresponse().read().decode()
    connection.close()
    match = re.search(rf"^{re.escape(name)} (\S+)$", body, re.M)
    return float(match.group(1)) if match else 0.0


class Viewer(threading.Thread):
    """Reads a live endpoint as fast as it comes and counts bytes and pictures."""

    def __init__(self, port: int, path: str, stop: threading.Event):
        super().__init__(daemon=True)
        self.port, self.path, self.stop = port, path, stop
        self.bytes = 0
        self.ready = threading.Event()

    def run(self) -> None:
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request("GET", self.path)
        response = connection.getresponse()
        self.ready.set()
        try:
            while not self.stop.is_set():
                self.bytes += len(response.read1(65536))
        except TimeoutError:
            pass  # no pictures: the row says so
        connection.close()


def measure(pid: int, port: int, path: str, viewers: int, seconds: float) -> dict:
    stop = threading.Event()
    threads = [Viewer(port, path, stop) for _ in range(viewers)]
    for thread in threads:
        thread.start()
        thread.ready.wait(10)
    time.sleep(1)  # every viewer past its first picture
    start_bytes = [t.bytes for t in threads]
    pictures0, cpu0, t0 = metric(port, "qir7311_pictures_acquired_total"), cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    pictures1, cpu1, t1 = metric(port, "qir7311_pictures_acquired_total"), cpu_seconds(pid), time.monotonic()
    received = sum(t.bytes for t in threads) - sum(start_bytes)
    stop.set()
    for thread in threads:
        thread.join(timeout=5)
    pictures = pictures1 - pictures0
    return {
        "rate": pictures / (t1 - t0),
        "cpu": (cpu1 - cpu0) / (t1 - t0),
        "per_picture_ms": 1000 * (cpu1 - cpu0) / pictures if pictures else float("nan"),
        "bytes": received / (pictures * viewers) if pictures and viewers else 0.0,
    }


def status(port: int) -> dict:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", "/status")
    answer = json.loads(connection.getresponse().read())
    connection.close()
    return answer


def run(env: dict, code: int, seconds: float) -> bool:
    """The table at refresh-rate ``code``; False when the emulated bus does not sustain it here."""
    cores = sorted(os.sched_getaffinity(0))
    server_core, client_cores = cores[-1], set(cores[:-1]) or set(cores)
    command = ["taskset", "-c", str(server_core), sys.executable, "-m", "qir7311", "serve", "--emulate",
               "--port", "0", "-r", str(code)]
    server = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    os.sched_setaffinity(0, client_cores)
    try:
        line = server.stdout.readline()
        match = re.search(r":(\d+)/", line)
        if not match:
            sys.exit(f"bench_serve: serve did not start: {line}{server.stderr.read()}")
        port = int(match.group(1))
        time.sleep(3)
        expected = 2.0**code / 4  # pictures per second: two subpages each
        state = status(port)
        if state["error"] or state["rate"] < 0.9 * expected:
            print(f"bench_serve: refresh-rate code {code} not sustained here ({state['rate']:.1f} of {expected:g} "
                  f"pictures/s; {state['error']})")
            return False
        print(f"qir7311 serve, refresh-rate code {code}, bus 1 MHz, server on core {server_core}, {seconds:g} s per row")
        print(f"{'viewers':<22} {'pictures/s':>10} {'CPU % core':>10} {'ms/picture':>10} "
              f"{'us/picture/viewer':>18} {'bytes/picture':>14}")
        idle = None
        for label, path, count in (
            ("none", "/stream", 0),
            ("1 stream", "/stream", 1),
            ("5 streams", "/stream", 5),
            ("20 streams", "/stream", 20),
            ("1 MJPEG (scale 10)", "/mjpeg?scale=10&rate=64", 1),
        ):
            row = measure(server.pid, port, path, count, seconds)
            if idle is None:
                idle = row
            extra = (row["per_picture_ms"] - idle["per_picture_ms"]) * 1000 / count if count else 0.0
            print(f"{label:<22} {row['rate']:>10.1f} {100 * row['cpu']:>10.1f} {row['per_picture_ms']:>10.3f} "
                  f"{extra:>18.0f} {row['bytes']:>14.0f}")
        return True
    finally:
        server.terminate()
        server.wait(timeout=10)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=REPO / "build-bench")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--refresh-rate", type=int, default=7, help="the code to start from (default 7, the top)")
    args = parser.parse_args()
    build = args.build.resolve()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "PYTHONPATH": str(REPO / "python"),
        "QIR7311_LIBRARY": str(build / "libqir7311.so"),
        "QIR7311_EMU_BUS_HZ": "1000000",
    }
    # The top rate this machine's emulated bus sustains, from the one asked for down.
    for code in range(args.refresh_rate, -1, -1):
        if run(env, code, args.seconds):
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
