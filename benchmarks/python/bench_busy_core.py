#!/usr/bin/python3
"""The stream on one busy core, as on a Pi Zero running other work: the
acquisition engine's subpage rate at 1 MHz and code 7 (64 subpages/s) with a
CPU-bound process pinned to the same core at the same nice level.

    /usr/bin/python3 benchmarks/python/bench_busy_core.py [--seconds 60] [--core N]

Each run is its own process, pinned with its hog to core N, with the emulated
sensor inside the library in real time. Four runs: with and without
real-time priority for the engine's thread, each with a caller that only
takes the pictures and with one that, after every picture, makes a call that
keeps Python's lock about 36 ms (sorting 1.5 M numbers, in order already).
The rate is taken after the first second, past the start-up. Goals, with real-time
priority: at least 99 % of 64 subpages/s and no -8 reaching the caller. The
figures without real-time priority are reported, not held to a goal.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
RATE = 64.0  # subpages per second at code 7
GOAL = 0.99

CHILD = r"""
import json, sys, time
sys.path.insert(0, {python!r})
from qir7311 import Camera, QIR7311Error, emulate
emulate.in_process(realtime=True, bus_hz=1000000)
seconds, realtime, hog = {seconds!r}, {realtime!r}, {hog!r}
numbers = list(range(1_500_000))
held = time.perf_counter(); sorted(numbers); held = time.perf_counter() - held
camera = Camera()
camera.refresh_rate = 7
error = None
with camera.stream(queue_size=4, realtime=realtime) as stream:
    begun = time.monotonic()
    start = read = None
    try:
        while time.monotonic() - begun < seconds + 1:
            stream.get(timeout=5)
            if start is None and time.monotonic() - begun >= 1:
                # From here on: the start-up (the frames of the old rate discarded) left out.
                start, read = time.monotonic(), stream.frames_read
            if hog:
                sorted(numbers)
    except QIR7311Error as exc:
        error = f"{{type(exc).__name__}} ({{exc.code}})"
    elapsed = time.monotonic() - start
    print(json.dumps({{"rate": (stream.frames_read - read) / elapsed, "overtaken": stream.overtaken,
                      "failed": stream.failed, "dropped": stream.dropped, "realtime": stream.realtime,
                      "engine": stream._engine is not None, "error": error, "held": held}}))
"""


def run(core: int, seconds: float, realtime: bool, hog: bool) -> dict:
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    child = CHILD.format(python=str(REPO / "python"), seconds=seconds, realtime=realtime, hog=hog)
    busy = subprocess.Popen(["taskset", "-c", str(core), sys.executable, "-c", "while True: pass"])
    try:
        done = subprocess.run(["taskset", "-c", str(core), sys.executable, "-c", child], env=env,
                              capture_output=True, text=True, timeout=seconds + 120)
    finally:
        busy.kill()
        busy.wait()
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--core", type=int, default=os.cpu_count() - 1)
    args = parser.parse_args()
    print(f"one busy core ({args.core}), 1 MHz, code 7, {args.seconds:g} s a run; goal with real-time "
          f"priority: {GOAL:.0%} of {RATE:g} subpages/s, no -8 reaching the caller")
    print(f"{'priority':10} {'caller':28} {'subpages/s':>10} {'share':>6} {'overtaken':>9} {'failed':>6} "
          f"{'dropped':>7}  error")
    status = 0
    for realtime in (True, False):
        for hog in (False, True):
            r = run(args.core, args.seconds, realtime, hog)
            caller = f"36 ms lock hold ({r['held'] * 1000:.0f} ms)" if hog else "takes the pictures"
            priority = "SCHED_FIFO" if r["realtime"] else "normal"
            share = r["rate"] / RATE
            print(f"{priority:10} {caller:28} {r['rate']:10.2f} {share:6.1%} {r['overtaken']:9} {r['failed']:6} "
                  f"{r['dropped']:7}  {r['error'] or '-'}")
            if realtime and (not r["realtime"] or share < GOAL or r["error"]):
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
