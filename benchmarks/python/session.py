"""The recorded session the Python-path benchmarks compute: frames of the emulated
sensor (or a given recording), and its text form for the C++ program."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))

import numpy as np  # noqa: E402

from qir7311 import Recording  # noqa: E402


def record(work: Path, pictures: int = 20, **emulator: str) -> Path:
    """Records `pictures` pictures of the emulated sensor, unpaced, into work/session.npz.

    `record` writes a stream; the archive made of it is what every version of the
    package reads, so that an older one can be measured on the same frames.
    `emulator` settings go to the emulated sensor (noise="3": QIR7311_EMU_NOISE=3)."""
    stream = work / "session.qrec"
    settings = {f"QIR7311_EMU_{name.upper()}": value for name, value in emulator.items()}
    subprocess.run([sys.executable, "-m", "qir7311", "record", "--emulate", "--frames", str(pictures), "-o", str(stream)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, PYTHONPATH=str(REPO / "python"), QIR7311_EMU_REALTIME="0", **settings))
    path = work / "session.npz"
    Recording.load(stream).save(path)
    return path


def load(path: Path) -> Recording:
    recording = Recording.load(path)
    subpages = recording.frames[:, 833]
    if len(subpages) % 2 or np.any(subpages[1:] == subpages[:-1]):
        raise SystemExit("the recording's frames must alternate between the subpages")
    return recording


def write_text(recording: Recording, work: Path) -> tuple[Path, Path]:
    """The EEPROM and frames as the C++ program reads them (hex words)."""
    eeprom, frames = work / "eeprom.txt", work / "frames.txt"
    eeprom.write_text("\n".join(f"{w:04x}" for w in recording.eeprom) + "\n")
    frames.write_text("".join(" ".join(f"{w:04x}" for w in f) + "\n" for f in recording.frames))
    return eeprom, frames


def cpp_program(build: Path) -> Path:
    program = build / "benchmarks" / "python" / "qir7311_bench_frame_compute"
    if not program.is_file():
        sys.exit(f"{program} not found; build the project first")
    return program
