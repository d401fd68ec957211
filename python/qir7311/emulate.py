"""The emulated sensor, inside this process.

``in_process()`` makes the library of this process the variant with the
emulated sensor linked into it (``libqir7311_emulated.so``): every ``Camera``
made afterwards, and the tool's ``--emulate``, talk to the emulated sensor
through the real library code, with no I2C adapter and nothing preloaded. It
serves where a program cannot be started under the launcher: a notebook or IDE
kernel that is already running, an interpreter run under qemu-arm::

    from qir7311 import Camera, emulate
    emulate.in_process(scene="desk.txt", bus_hz=1000000)
    with Camera() as camera:
        picture = camera.read_frame()

Call it before anything loads the library. The settings are the emulator's
(emulator/README.md), named with ``_`` for ``-`` (``bus_hz``, ``fault``,
``realtime``, ...); the QIR7311_EMU_* variables apply as under the launcher,
and a setting given here takes the place of its variable. Time is virtual
unless ``realtime=True``. A bad setting raises ValueError; calling it again
applies further settings to the same emulated sensor.

The variant is found through QIR7311_EMULATED_LIBRARY, or beside the library
the package would load (``libqir7311_emulated.so`` in its directory or its
``emulator`` directory, as in a build tree; a build for another architecture
is passed over), or in /usr/lib/<multiarch>/qir7311
(the Debian package), or on the system's library path.
Unchanged programs run against the emulator under the launcher instead:
``qir7311-emulate -- program``.
"""

from __future__ import annotations

import os
import sys
import sysconfig
from pathlib import Path
from typing import Any

from . import _library
from ._ffi import ffi as _ffi

EMULATED_NAME = "libqir7311_emulated.so"
EMULATED_ENV = "QIR7311_EMULATED_LIBRARY"
PRELOAD_NAME = "libqir7311_emulator.so"

_configure: Any = None  # the variant's QIR7311_EMU_Configure, once loaded


def find_emulated_library() -> Path:
    """The file of the library variant with the emulated sensor inside."""
    explicit = os.environ.get(EMULATED_ENV)
    if explicit:
        return Path(explicit)
    libraries = [Path(os.environ[_library.LIBRARY_ENV])] if os.environ.get(_library.LIBRARY_ENV) else []
    libraries += _library.candidate_paths()
    here = machine_of(Path(os.path.realpath(sys.executable)))
    for library in libraries:
        for candidate in (library.parent / EMULATED_NAME, library.parent / "emulator" / EMULATED_NAME):
            # A checkout keeps the ARM build trees beside the native ones.
            if candidate.is_file() and (not here or machine_of(candidate) == here):
                return candidate
    # The Debian package qir7311-emulator keeps it in the library's private
    # directory of this architecture. Tried by opening it, as the loader will:
    # under qemu-arm -L an open finds the ARM userland's file, a stat does not.
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        packaged = Path("/usr/lib") / str(multiarch) / "qir7311" / EMULATED_NAME
        try:
            with open(packaged, "rb"):
                return packaged
        except OSError:
            pass
    return Path(EMULATED_NAME)  # the system's library search path


def machine_of(path: Path) -> bytes:
    """ELF class, byte order and machine of a binary (empty if unreadable): equal
    for binaries that run together."""
    try:
        with open(path, "rb") as f:
            header = f.read(20)
    except OSError:
        return b""
    return header[4:6] + header[18:20]


def _setting_text(value: str | float | os.PathLike[str]) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    return os.fspath(value) if isinstance(value, os.PathLike) else str(value)


def in_process(**settings: str | float | os.PathLike[str]) -> None:
    """Use the library with the emulated sensor inside for this process, configured
    by ``settings`` (emulator setting names with ``_`` for ``-``) over the
    QIR7311_EMU_* variables."""
    global _configure
    path = find_emulated_library()
    if _configure is None:
        # Refused before the variant is loaded beside another library.
        current = _library.library_path()
        if current is not None:
            raise OSError(f"this process already uses {current}: call emulate.in_process() before anything loads it")
        try:
            _library.use(str(path), with_emulator=True)
        except OSError as exc:
            raise OSError(f"cannot load {path}: {exc} (build the emulator, or set {EMULATED_ENV})") from None
        _configure = _ffi.dlopen(str(path)).QIR7311_EMU_Configure
    names = [_ffi.new("char[]", name.replace("_", "-").encode()) for name in settings]
    values = [_ffi.new("char[]", _setting_text(value).encode()) for value in settings.values()]
    error = _ffi.new("char[512]")
    if _configure(_ffi.new("char *[]", names), _ffi.new("char *[]", values), len(names), error, len(error)) != 0:
        raise ValueError(f"emulated sensor: {_ffi.string(error).decode()}")


def running_emulated() -> bool:
    """Whether this process talks to an emulated sensor: the variant inside, or the preloaded emulator."""
    return _library.emulated or PRELOAD_NAME in os.environ.get("LD_PRELOAD", "")
