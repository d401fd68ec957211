"""``--emulate``: run the same command line against the emulated sensor.

The emulator is a library preloaded under the program (LD_PRELOAD): it takes
over the I2C adapter node, so the real library and this package run unchanged.
The command is executed again, in place of this process, with the emulator
preloaded and QIR7311_LIBRARY naming the library the emulator was built with.

The emulator library is found through QIR7311_EMU_LIBRARY, or beside the
loaded libqir7311.so (an installation), or in the ``emulator`` directory of its
build tree. Further emulator settings (QIR7311_EMU_ADDRESS, QIR7311_EMU_FAULT,
...) pass through the environment.

A live session (``realtime``) runs the emulated sensor on the wall clock, so
its pictures and timestamps come at the sensor's pace; a live view also gives
the built-in scene a little readout noise (``noise``), unless the user chose a
scene or a noise, so the picture visibly lives.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

from . import _library

EMULATOR_NAME = "libqir7311_emulator.so"
# Set in the re-executed process, so it runs the command instead of re-executing again.
EMULATED_ENV = "QIR7311_EMULATED"


def running_emulated() -> bool:
    return os.environ.get(EMULATED_ENV) == "1"


def find_emulator(library: Path) -> Path:
    explicit = os.environ.get("QIR7311_EMU_LIBRARY")
    if explicit:
        return Path(explicit)
    for candidate in (library.parent / EMULATOR_NAME, library.parent / "emulator" / EMULATOR_NAME):
        if candidate.is_file():
            return candidate
    raise OSError(f"{EMULATOR_NAME} not found beside {library} (set QIR7311_EMU_LIBRARY)")


def reexec(
    argv: list[str], device: str, scene: str | None, eeprom: str | None, realtime: bool, noise: float | None = None
) -> None:
    """Replace this process by ``python -m qir7311 argv`` under the emulator. Does not return."""
    _library.load()
    library = Path(os.path.realpath(_library.library_path()))
    if not library.is_file():
        raise OSError(f"--emulate needs the library as a file, not {_library.library_path()}")
    emulator = find_emulator(library)
    env = dict(os.environ)
    # After what is preloaded already: a sanitizer runtime must stay first.
    preload = env.get("LD_PRELOAD")
    env["LD_PRELOAD"] = (preload + ":" if preload else "") + str(emulator)
    env[_library.LIBRARY_ENV] = str(library)
    env[EMULATED_ENV] = "1"
    env["QIR7311_EMU_DEVICE"] = device
    for name, value in (("QIR7311_EMU_SCENE", scene), ("QIR7311_EMU_EEPROM", eeprom)):
        if value is not None:
            env[name] = os.path.abspath(value)
    if realtime:
        env.setdefault("QIR7311_EMU_REALTIME", "1")
    if noise is not None and not any(name in env for name in ("QIR7311_EMU_SCENE", "QIR7311_EMU_CONFIG")):
        env.setdefault("QIR7311_EMU_NOISE", f"{noise:g}")
    package_parent = str(Path(__file__).resolve().parent.parent)
    env["PYTHONPATH"] = package_parent + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(sys.executable, [sys.executable, "-m", "qir7311", *argv], env)
