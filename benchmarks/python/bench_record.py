#!/usr/bin/python3
"""A long recording and its replay: memory along the way, disk and host time per picture.

    /usr/bin/python3 benchmarks/python/bench_record.py [--pictures 20000]

``qir7311 record --emulate`` runs in virtual time (as fast as the host
computes), writing its stream to a file on the disk; its resident memory is
read every tenth of the way. Then ``replay -q`` computes the file again, its
peak memory read at the end. Goals: the recorder's memory grows by less than
2 MB from the first tenth to the last (a recording's length costs disk, not
memory), a picture costs 6436 bytes of disk, and the replay's peak memory is
that of a short replay within a few MB, whatever the length. From the disk
per picture follow the costs the README states: a day at refresh-rate code 2,
an hour at code 7.
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = REPO / "build-bench"


def environment() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("QIR7311_EMU_") and k != "LD_PRELOAD"}
    env.update(
        PYTHONPATH=str(REPO / "python"),
        QIR7311_LIBRARY=str(BUILD / "libqir7311.so"),
        QIR7311_EMULATED_LIBRARY=str(BUILD / "emulator" / "libqir7311_emulated.so"),
        QIR7311_EMU_REALTIME="0",
    )
    return env


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def record(path: Path, pictures: int) -> tuple[dict[int, int], float]:
    command = [sys.executable, "-m", "qir7311", "record", "--emulate", "--frames", str(pictures), "-o", str(path)]
    rss = {}
    began = time.monotonic()
    with subprocess.Popen(command, env=environment(), stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True) as run:
        for line in run.stderr:  # "recording pictures N/M", every tenth of the way
            taken = int(line.split()[-1].split("/")[0])
            if taken < pictures:
                rss[taken] = rss_kb(run.pid)
    if run.returncode:
        raise SystemExit(f"record failed with status {run.returncode}")
    return rss, time.monotonic() - began


def replay_peak_kb(path: Path) -> int:
    """The peak resident memory of ``replay -q``, as the replaying process itself reports it."""
    probe = (
        "import resource, sys\nfrom qir7311.cli import main\nstatus = main(['replay', '-q', sys.argv[1]])\n"
        "print(status, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)"
    )
    done = subprocess.run([sys.executable, "-c", probe, str(path)], env=environment(), capture_output=True, text=True)
    status, peak = done.stdout.splitlines()[-1].split()
    if status != "0" or "bit for bit" not in done.stdout:
        raise SystemExit(f"replay failed: {done.stderr or done.stdout}")
    return int(peak)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pictures", type=int, default=20000, help="pictures of the long recording (above 100)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=BUILD) as scratch:
        short, long = Path(scratch) / "short.qrec", Path(scratch) / "long.qrec"
        record(short, 100)
        short_peak = replay_peak_kb(short)
        rss, seconds = record(long, args.pictures)
        size = long.stat().st_size
        per_picture = (size - short.stat().st_size) / (args.pictures - 100)
        long_peak = replay_peak_kb(long)
    marks = sorted(rss)
    growth = rss[marks[-1]] - rss[marks[0]]
    print(f"record, {args.pictures} pictures in virtual time: {seconds / args.pictures * 1000:.2f} ms a picture")
    for taken in marks:
        print(f"  after {taken:6d} pictures: {rss[taken] / 1024:6.1f} MB resident")
    print(f"  growth from the first tenth to the last: {growth / 1024:.2f} MB (goal: below 2 MB)")
    print(f"  disk: {size} bytes, {per_picture:.0f} a picture (goal: 6436)")
    print(f"  a day at code 2 (86400 pictures): {86400 * per_picture / 1e6:.0f} MB; "
          f"an hour at code 7 (115200 pictures): {115200 * per_picture / 1e6:.0f} MB")
    print(f"replay peak: {short_peak / 1024:.1f} MB for 100 pictures, {long_peak / 1024:.1f} MB for {args.pictures}")
    ok = growth < 2048 and abs(per_picture - 6436) < 1 and long_peak - short_peak < 16 * 1024
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
