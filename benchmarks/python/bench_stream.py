#!/usr/bin/python3
"""Streaming at the bus's limit: for each bus clock and refresh-rate code, the subpage
rate achieved against what the bus can carry, the status reads per frame, the
frames overtaken (-8) and the host's CPU time per second, for a plain
read_frame() loop that leaves the waiting to the library (before) and for the
camera's stream with its frugal waits (after).

    /usr/bin/python3 benchmarks/python/bench_stream.py [--clocks 100000,400000,1000000]
                                                       [--codes 0-7] [--seconds 10]

Each run is its own process with the emulated sensor inside the library, in
real time. Status reads per frame come from the emulator's wire log: of the
whole run, and of its second half (once the stream's timer has found the
sensor's phase and period). The emulated bus keeps a status poll that finds
no new data up to 2 ms, from the second such read in a row (so that a polling
host does not spin), which a real bus does not: the loop's status reads are
therefore also counted in virtual time, where polls follow each other as on a
real bus. Goals: 100 % of the rate the bus carries, at most 3 status reads
per frame, no -8, and below 5 % of a core at code 2 and 400 kHz. Where a
frame read leaves less of the period than pacing.LEAST_SLACK (1 MHz at code 7:
0.4 ms), the stream reads at once, as the library's own loop does, and polls
through what is left: no frame is lost for the polls saved, so the status-read
goal does not apply there (marked *). CPU is the whole process's, the
emulator's included: it spins the last 200 us of each transfer.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))

from qir7311 import pacing, rates  # noqa: E402

# The slow codes deliver few frames in a short run: they run until this many
# frames (or for --seconds, whichever is longer), up to a minute.
FRAMES_AT_LEAST = 40
LONGEST = 60.0
# Runs at a code the bus cannot carry only count the failures.
HOPELESS_SECONDS = 2.0


def child(mode: str, clock: int, code: int, seconds: float, trace: str, realtime: bool) -> dict:
    from qir7311 import emulate

    emulate.in_process(realtime=realtime, bus_hz=clock, trace=trace)
    from qir7311 import Camera, FrameOvertakenError

    camera = Camera(frugal=mode == "stream", retries=0)
    camera.refresh_rate = code
    overtaken = frames = 0
    marks = []  # (wall, cpu, frames) at the first frame and at the end

    def mark():
        marks.append((time.monotonic(), time.process_time(), frames))

    start = time.monotonic()
    while time.monotonic() - start < seconds:
        if mode == "loop":
            try:
                camera.read_frame()
                frames += 2
                if not marks:
                    mark()
            except FrameOvertakenError:
                overtaken += 1
            continue
        stream = camera.stream(queue_size=4)
        try:
            for picture in stream:
                if not marks:
                    marks.append((time.monotonic(), time.process_time(), stream.frames_read))
                if time.monotonic() - start >= seconds:
                    break
        except FrameOvertakenError:
            overtaken += 1
        finally:
            stream.stop()
            frames += stream.frames_read
    mark()
    if len(marks) < 2:
        return {"frames": frames, "overtaken": overtaken, "rate": 0.0, "cpu": None}
    (wall0, cpu0, frames0), (wall1, cpu1, frames1) = marks[0], marks[-1]
    return {
        "frames": frames,
        "overtaken": overtaken,
        "rate": (frames1 - frames0) / (wall1 - wall0),
        "cpu": (cpu1 - cpu0) / (wall1 - wall0),
    }


STATUS_READ = re.compile(r"len=2 80 00 \| addr=0x[0-9a-f]+ flags=0x[0-9a-f]*[13579bdf] len=2")
CONTROL_READ = re.compile(r"len=2 80 0d \| addr=0x[0-9a-f]+ flags=0x[0-9a-f]*[13579bdf] len=2")


def wire(trace: Path) -> tuple[float | None, float | None]:
    """Status reads per frame over the whole trace and over its second half of frames."""
    events = []  # (time, kind)
    with open(trace, errors="replace") as lines:
        for line in lines:
            if line.startswith("#"):
                continue
            head = line[:200]
            if STATUS_READ.search(head):
                events.append((float(line.split()[1]), "status"))
            elif CONTROL_READ.search(head):
                events.append((float(line.split()[1]), "frame"))
    frames = [t for t, kind in events if kind == "frame"]
    if len(frames) < 3:
        return None, None
    overall = sum(kind == "status" for _, kind in events) / len(frames)
    half = frames[len(frames) // 2 :]
    steady = sum(kind == "status" and half[0] < t <= half[-1] for t, kind in events) / (len(half) - 1)
    return overall, steady


def run(mode: str, clock: int, code: int, seconds: float, realtime: bool = True) -> dict:
    with tempfile.TemporaryDirectory() as work:
        trace = Path(work) / "wire.txt"
        done = subprocess.run(
            [sys.executable, __file__, "--child", mode, str(clock), str(code), str(seconds), str(trace),
             "1" if realtime else "0"],
            capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=str(REPO / "python")),
        )
        if done.returncode != 0:
            raise SystemExit(f"bench_stream: the {mode} run at {clock} Hz, code {code} failed:\n{done.stderr}")
        result = json.loads(done.stdout.strip().splitlines()[-1])
        result["reads"], result["steady_reads"] = wire(trace)
    return result


def codes(text: str) -> list[int]:
    low, _, high = text.partition("-")
    return list(range(int(low), int(high or low) + 1))


def cell(value, form: str) -> str:
    return "-" if value is None else format(value, form)


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        mode, clock, code, seconds, trace, realtime = sys.argv[2:]
        print(json.dumps(child(mode, int(clock), int(code), float(seconds), trace, realtime == "1")))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clocks", default="100000,400000,1000000", help="bus clocks in Hz")
    parser.add_argument("--codes", default="0-7", help="refresh-rate codes, such as 2 or 0-7")
    parser.add_argument("--seconds", type=float, default=10.0, help="least time of a run")
    args = parser.parse_args()

    print("clock    code   limit | before: rate  reads/frame (virtual)   -8  CPU   | after: rate  reads/frame (2nd half)  -8  CPU")
    goals = True
    for clock in (int(c) for c in args.clocks.split(",")):
        chain = rates.chain_seconds(clock)
        for code in codes(args.codes):
            rate = rates.RefreshRate(code)
            carried = rates.sustainable(chain, code)
            limit = rate.hz if carried else 0.0
            seconds = min(LONGEST, max(args.seconds, FRAMES_AT_LEAST / rate.hz)) if carried else HOPELESS_SECONDS
            before = run("loop", clock, code, min(seconds, args.seconds) if carried else seconds)
            polled = run("loop", clock, code, 2.0, realtime=False)
            after = run("stream", clock, code, seconds)
            share = after["rate"] / limit * 100 if limit else None
            at_once = carried and rate.period - chain < pacing.LEAST_SLACK
            print(
                f"{clock // 1000:4d} kHz  {code}  {limit:5.1f}/s | {before['rate']:6.2f}/s  {cell(before['reads'], '7.1f')} "
                f"({cell(polled['reads'], '7.1f')})  {before['overtaken']:4d}  {cell(before['cpu'] and before['cpu'] * 100, '5.1f')}% "
                f"| {after['rate']:6.2f}/s ({cell(share, '5.1f')} %)  {cell(after['reads'], '5.2f')} ({cell(after['steady_reads'], '5.2f')}){'*' if at_once else ' '}"
                f" {after['overtaken']:4d}  {cell(after['cpu'] and after['cpu'] * 100, '5.1f')}%",
                flush=True,
            )
            if carried:
                goals &= share is not None and share >= 98 and after["overtaken"] == 0
                if not at_once:
                    goals &= after["steady_reads"] is not None and after["steady_reads"] <= 3
                if clock == 400_000 and code == 2:
                    goals &= after["cpu"] is not None and after["cpu"] < 0.05
    print("* the stream reads at once here: a read leaves under pacing.LEAST_SLACK of the period")
    print("goals met" if goals else "goals NOT met")
    return 0 if goals else 1


if __name__ == "__main__":
    sys.exit(main())
