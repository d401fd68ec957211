#!/usr/bin/python3
"""Time per picture of Camera.read_frame() on recorded frames (no bus) against the
same computation in C++, and a check that the Python path copies no buffer.

    /usr/bin/python3 benchmarks/python/bench_read_frame.py [--recording FILE] [--build DIR]

Without --recording it records 20 pictures of the emulated sensor first. The
C++ program is DIR/benchmarks/python/qir7311_bench_frame_compute (DIR defaults
to build-bench/). Goal: Python adds less than 10 % to the C++ time.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import session

from qir7311 import Camera, Recording, RecordedSource, _library

PICTURES_PER_ROUND = 500
ROUNDS = 20
# C++ and Python take turns this many times; the fastest round of each counts,
# the one least disturbed by whatever else the machine runs.
TURNS = 5


def time_python(camera: Camera, copy: bool) -> float:
    """Fastest round's time per picture in nanoseconds."""
    for _ in range(100):
        camera.read_frame(copy=copy)
    per_picture = []
    for _ in range(ROUNDS):
        start = time.perf_counter_ns()
        for _ in range(PICTURES_PER_ROUND):
            camera.read_frame(copy=copy)
        per_picture.append((time.perf_counter_ns() - start) / PICTURES_PER_ROUND)
    return min(per_picture)


def largest_allocation(recording: Recording) -> int:
    """Largest block allocated while reading 100 pictures with copy=False."""
    camera = Camera(source=RecordedSource(recording, loop=True))
    camera.read_frame(copy=False)
    tracemalloc.start()
    tracemalloc.reset_peak()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(100):
        camera.read_frame(copy=False)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak - before


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recording", type=Path, help="recording to compute (default: record the emulator)")
    parser.add_argument("--build", type=Path, default=session.REPO / "build-bench", help="CMake build tree (default build-bench/)")
    args = parser.parse_args()
    _library.load()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        recording = session.load(args.recording or session.record(work))
        eeprom, frames = session.write_text(recording, work)
        program = session.cpp_program(args.build)
        camera = Camera(source=RecordedSource(recording, loop=True))
        cpp, no_copy, with_copy = [], [], []
        for _ in range(TURNS):
            out = subprocess.run([str(program), str(eeprom), str(frames), str(PICTURES_PER_ROUND), str(ROUNDS)],
                                 check=True, capture_output=True, text=True).stdout
            cpp.append(float(out.split()[1]))
            no_copy.append(time_python(camera, copy=False))
            with_copy.append(time_python(camera, copy=True))
        cpp, no_copy, with_copy = min(cpp), min(no_copy), min(with_copy)

    allocated = largest_allocation(recording)
    print(f"recording: {len(recording.frames)} frames; library {_library.library_path()}")
    print(f"C++ computation                 {cpp / 1000:8.2f} us per picture (2 frames)")
    print(f"read_frame(copy=False)          {no_copy / 1000:8.2f} us per picture  (+{(no_copy / cpp - 1) * 100:.1f} %)")
    print(f"read_frame() (returns a copy)   {with_copy / 1000:8.2f} us per picture  (+{(with_copy / cpp - 1) * 100:.1f} %)")
    print(f"memory allocated over 100 pictures with copy=False: {allocated} bytes"
          f" (one picture is {768 * 4} bytes, one frame {834 * 2})")
    return 0 if no_copy < 1.10 * cpp and allocated < 768 * 4 else 1


if __name__ == "__main__":
    sys.exit(main())
