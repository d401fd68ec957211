"""Shared set-up of the Python host's tests.

The tests run against the real library with the emulated sensor preloaded
(CTest starts pytest that way; run by hand, this file starts pytest again under
the emulator). Tests that need a fresh device (a missing node, a wrong address,
a fault) run their code in a subprocess, since the I2C descriptor and the
emulated device belong to the process.

On an ARM build the suites run under an ARM Python in qemu-arm, and the
commands that start a subprocess come from the environment: QIR7311_TEST_PYTHON
(the interpreter), QIR7311_REFERENCE (the reference program) and
QIR7311_TEST_CXX (the compiler of the target, for the declarations check).
"""

from __future__ import annotations

import functools
import json
import os
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
PYTHON_DIR = REPO / "python"
# The command that starts this Python (a list: under emulation it begins with qemu-arm).
PYTHON = shlex.split(os.environ.get("QIR7311_TEST_PYTHON", "/usr/bin/python3"))
CXX = shlex.split(os.environ.get("QIR7311_TEST_CXX", "g++"))
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))

from qir7311.emulate import machine_of  # noqa: E402


def _build_dir() -> Path:
    library = os.environ.get("QIR7311_LIBRARY")
    if library:
        return Path(library).resolve().parent
    native = machine_of(Path(os.path.realpath(PYTHON[-1])))
    builds = [
        p
        for p in REPO.glob("build*/libqir7311.so")
        if (p.parent / "emulator" / "libqir7311_emulator.so").is_file() and machine_of(p) == native
    ]
    builds.sort(key=lambda p: p.stat().st_mtime, reverse=True)
    if not builds:
        raise RuntimeError("no build of libqir7311.so found: build the project first or set QIR7311_LIBRARY")
    return builds[0].parent


BUILD = _build_dir()
LIBRARY = Path(os.environ.get("QIR7311_LIBRARY", BUILD / "libqir7311.so"))
EMULATOR = Path(os.environ.get("QIR7311_EMU_LIBRARY", BUILD / "emulator" / "libqir7311_emulator.so"))
LAUNCHER = EMULATOR.parent / "qir7311-emulate"
REFERENCE = shlex.split(os.environ.get("QIR7311_REFERENCE", str(BUILD / "tests" / "qir7311_reference_compute")))


# A library built with the sanitizers needs their runtime loaded first in
# every process that loads it (CTest names it in the sanitizer build).
SANITIZER_RUNTIME = os.environ.get("QIR7311_SANITIZER_RUNTIME")


def preload(*libraries: Path) -> str:
    """LD_PRELOAD for ``libraries``, behind the sanitizer runtime when there is one."""
    return ":".join(([SANITIZER_RUNTIME] if SANITIZER_RUNTIME else []) + [str(p) for p in libraries])


def pytest_configure(config):
    if str(EMULATOR) not in os.environ.get("LD_PRELOAD", ""):
        env = dict(os.environ, LD_PRELOAD=preload(EMULATOR), QIR7311_LIBRARY=str(LIBRARY))
        os.execve(PYTHON[0], [*PYTHON, "-m", "pytest", *sys.argv[1:]], env)


def clean_env(**extra: str) -> dict[str, str]:
    """Environment of a subprocess with no emulator and no emulator settings
    but fast virtual time, should it start one."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QIR7311_EMU_") and k != "LD_PRELOAD"}
    env.pop("QIR7311_EMULATED", None)
    if SANITIZER_RUNTIME:
        env["LD_PRELOAD"] = preload()
    env["QIR7311_EMU_REALTIME"] = "0"
    env["QIR7311_LIBRARY"] = str(LIBRARY)
    env["PYTHONPATH"] = str(PYTHON_DIR)
    env.update(extra)
    return env


def emulated_env(*, preloaded: bool = True, **settings: str) -> dict[str, str]:
    """Environment of a subprocess with a fresh emulated sensor; ``settings`` are
    emulator settings by name (``fault="overtake=5"`` sets QIR7311_EMU_FAULT).

    The emulator is preloaded, for a process that talks to the adapter node; a
    command run with --emulate, as a user runs it, has the emulator inside its
    library and takes ``preloaded=False``."""
    env = clean_env(QIR7311_EMU_LIBRARY=str(EMULATOR))
    if preloaded:
        env["LD_PRELOAD"] = preload(EMULATOR)
    for name, value in settings.items():
        env["QIR7311_EMU_" + name.upper()] = str(value)
    return env


def run_python(code: str, env: dict[str, str], timeout: float = 60) -> dict:
    """Run ``code`` in a fresh interpreter; it prints one JSON object on a line of
    its own. Other lines (the library's console messages) may come before or after."""
    done = subprocess.run([*PYTHON, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    for line in reversed(done.stdout.splitlines()):
        if line.startswith("{"):
            try:
                return json.loads(line)
            except json.JSONDecodeError:
                continue
    raise AssertionError(f"no JSON object in the output:\n{done.stdout}")


def run_cli(*args: str, env: dict[str, str] | None = None, cwd=None, timeout: float = 60):
    return subprocess.run(
        [*PYTHON, "-m", "qir7311", *args],
        env=env if env is not None else clean_env(),
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def write_eeprom(path: Path, words) -> Path:
    path.write_text("".join(f"{int(w):04x}\n" for w in words))
    return path


@pytest.fixture
def sensor():
    """The process's emulated sensor, its settings restored after the test."""
    from qir7311 import Camera

    with Camera() as camera:
        saved = camera.refresh_rate, camera.resolution, camera.pattern
        yield camera
        camera.refresh_rate, camera.resolution, camera.pattern = saved


@pytest.fixture(scope="session")
def default_eeprom() -> np.ndarray:
    """The emulated sensor's built-in EEPROM image, as the library reads it."""
    from qir7311 import Camera

    with Camera() as camera:
        return camera.eeprom


# Shared by the command-line tool's suites: test_cli for the tool as a whole, one for each command.


def one_error_line(stderr: str) -> str:
    lines = stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("qir7311: error: "), stderr
    return lines[0]


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """A recording of three pictures of the emulated default scene."""
    path = tmp_path_factory.mktemp("session") / "session.qrec"
    done = run_cli("record", "--emulate", "--frames", "3", "-o", str(path), env=emulated_env(preloaded=False))
    assert done.returncode == 0, done.stderr
    assert "recording pictures 3/3" in done.stderr
    return path


@pytest.fixture(scope="module")
def archive(session):
    """The session as a .npz archive, the form that numpy opens and that older versions recorded."""
    from qir7311 import Recording

    path = session.with_suffix(".npz")
    Recording.load(session).save(path)
    return path


@pytest.fixture(scope="module")
def erased_eeprom(tmp_path_factory):
    """All zero: far more than four broken pixels, and no usable calibration."""
    return write_eeprom(tmp_path_factory.mktemp("eeprom") / "erased.txt", [0] * 832)


@pytest.fixture(scope="module")
def invalid_eeprom(tmp_path_factory, default_eeprom):
    words = default_eeprom.copy()
    words[10] |= 0x0040
    return write_eeprom(tmp_path_factory.mktemp("eeprom") / "invalid.txt", words)


# A session of read_frame calls, traced: where its frame reads fall on the wire.
TRACED_READS = """
from qir7311 import Camera
with Camera() as camera:
    for _ in range(8):
        camera.read_frame()
print("{}")
"""


@functools.cache
def frame_reads() -> tuple[tuple[int, int], ...]:
    """The transfer numbers of each frame's RAM read and of its control register read,
    frame by frame, on a fresh emulated sensor. In virtual time every session that
    reads frame after frame (read_frame, a stream, the engine) reads them at these
    transfers: each poll of the status register lasts as long as any word read, so
    a read more or less shifts no frame."""
    with tempfile.TemporaryDirectory() as directory:
        trace = Path(directory) / "trace"
        run_python(TRACED_READS, emulated_env(trace=str(trace)))
        lines = trace.read_text().splitlines()
    # "N start end | ... len=2 04 00 | ... len=1664 ...": a RAM read; a frame's
    # is followed by the status read (80 00), then control register 1 (80 0d).
    reads = []
    for i, line in enumerate(lines[:-2]):
        if "len=2 04 00 |" in line and "len=2 80 00 |" in lines[i + 1] and "len=2 80 0d |" in lines[i + 2]:
            reads.append((int(line.split()[0]), int(lines[i + 2].split()[0])))
    assert len(reads) >= 16, reads
    return tuple(reads)
