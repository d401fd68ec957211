#!/usr/bin/python3
"""Instructions per picture of Camera.read_frame(copy=False) on a recording against
the same computation in C++ (qir7311_bench_frame_compute), on x86-64 under
callgrind and on the ARM target under qemu-arm with the counting plugin.

  count_read_frame.py [--native BUILD] [--armhf BUILD] [--userland DIR] [--recording FILE] [--pictures N]

BUILD of --armhf is a hard-float ARM build (default build-bench-armhf/),
--userland the armhf userland of scripts/setup-arm-python (Debian's own
python3, numpy and cffi; default build-arm-python/armhf); without either
only x86-64 is measured. Each figure is the count of a run
with N pictures less that of a run with none, over N: start-up, imports and
calibration cancel out. Goal: Python adds less than 10 % to the C++ count.
Exits 1 when a target measured misses it.
"""

from __future__ import annotations

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

import session

sys.path.insert(0, str(session.REPO / "tools" / "qemu_insn_count"))
import qemu_insn_count  # noqa: E402

COLLECTED = re.compile(r"^==\d+== Collected : (\d+)$", re.M)
# One BLAS thread in the guest, as on the board's one core: numpy's BLAS would
# start one per core of this machine at import. A fixed hash
# seed: with a random one the start-up alone varies by millions of
# instructions, which would not cancel out.
GUEST_ENVIRONMENT = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "PYTHONHASHSEED": "0"}
PYTHON_LOOP = """
import sys
from qir7311 import Camera, Recording, RecordedSource
camera = Camera(source=RecordedSource(Recording.load(sys.argv[1]), loop=True))
camera.read_frame(copy=False)
for _ in range(int(sys.argv[2])):
    camera.read_frame(copy=False)
"""


def callgrind(command, environment):
    completed = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
                               env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if completed.returncode != 0:
        sys.exit(f"{shlex.join(command)}: exit status {completed.returncode}\n{completed.stderr[-2000:]}")
    return int(COLLECTED.search(completed.stderr).group(1))


def qemu(qemu_options):
    def count(command, environment):
        instructions, returncode = qemu_insn_count.count_instructions(
            [*qemu_options, *command], env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if returncode != 0:
            sys.exit(f"{shlex.join(command)}: exit status {returncode} under qemu-arm")
        return instructions
    return count


def per_picture(counter, command, pictures, environment):
    """Instructions per picture of `command` + [pictures]."""
    return (counter([*command, str(pictures)], environment) - counter([*command, "0"], environment)) / pictures


def measure(name, counter, python, library, program, recording, text, pictures):
    environment = dict(os.environ, **GUEST_ENVIRONMENT, QIR7311_LIBRARY=str(library),
                       PYTHONPATH=str(session.REPO / "python"))
    eeprom, frames = text
    # The C++ program takes pictures per round, then one round.
    cpp = (counter([str(program), str(eeprom), str(frames), str(pictures), "1"], environment)
           - counter([str(program), str(eeprom), str(frames), "0", "1"], environment)) / pictures
    py = per_picture(counter, [*python, "-c", PYTHON_LOOP, str(recording)], pictures, environment)
    overhead = (py - cpp) / cpp
    print(f"{name}: C++ {cpp:,.0f}, read_frame(copy=False) {py:,.0f} instructions per picture:"
          f" Python adds {py - cpp:,.0f} (+{overhead * 100:.1f} %, goal under 10 %)")
    return overhead < 0.10


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", type=Path, default=session.REPO / "build-bench")
    parser.add_argument("--armhf", type=Path, default=session.REPO / "build-bench-armhf")
    parser.add_argument("--userland", type=Path, default=session.REPO / "build-arm-python" / "armhf")
    parser.add_argument("--recording", type=Path, help="recording to compute (default: record the emulator)")
    parser.add_argument("--pictures", type=int, default=1000)
    args = parser.parse_args()
    met = True
    # In the build tree, not under /tmp, which qemu-arm -L may map into the
    # guest's root.
    with tempfile.TemporaryDirectory(dir=args.native) as tmp:
        work = Path(tmp)
        path = args.recording or session.record(work)
        text = session.write_text(session.load(path), work)
        met &= measure("x86-64", callgrind, ["/usr/bin/python3"], args.native / "libqir7311.so",
                       session.cpp_program(args.native), path, text, args.pictures)
        userland = args.userland.resolve()
        python = userland / "usr" / "bin" / "python3"
        if python.is_file() and (args.armhf / "libqir7311.so").is_file():
            met &= measure("armhf", qemu(["-L", str(userland)]), [str(python)], args.armhf.resolve() / "libqir7311.so",
                           session.cpp_program(args.armhf), path, text, args.pictures)
        else:
            print(f"armhf: {python} or {args.armhf / 'libqir7311.so'} not found, skipped")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
