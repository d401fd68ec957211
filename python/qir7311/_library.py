"""Loading libqir7311.so through cffi (ABI mode, declarations compiled ahead).

The library is looked for, first match wins:

1. the file named by the environment variable ``QIR7311_LIBRARY``
   (an error if it cannot be loaded: the user asked for that file);
2. ``libqir7311.so`` beside the package: inside ``qir7311/`` or in the
   directory that holds it (a copy shipped with the package);
3. the build trees of a source checkout: ``<repo>/build/libqir7311.so``, then
   any other ``<repo>/build*/libqir7311.so``, newest first (builds for another
   architecture are skipped because they do not load);
4. the system's library search path (``libqir7311.so.0``, as ``cmake --install``
   puts it in ``/usr/local/lib``).

The prototypes are those of ``qir7311.h`` beside this file, compiled ahead of
time into ``_ffi.py`` (``python/ffi_build.py`` writes it): importing them parses
no C, which a small board would otherwise do at every start.

The library reports a failed bus transfer with a line on C's standard output
("I2C Read Error!"). C stdio buffers a pipe or a file by blocks, so that line
would come out long after the Python output around it, or at exit. Once the
library is loaded, C's stdout is made line-buffered: each of its lines is
written when it is complete, in order with what the program writes itself.
"""

from __future__ import annotations

import functools
import os
from pathlib import Path
from typing import Any

from ._ffi import ffi as ffi  # the one FFI of the package's modules

LIBRARY_ENV = "QIR7311_LIBRARY"
LIBRARY_NAME = "libqir7311.so"
ENGINE_ENV = "QIR7311_ACQUISITION_LIBRARY"
ENGINE_NAME = "libqir7311_acquisition.so"
_IOLBF = 1  # glibc's setvbuf mode: line-buffered

_lib: Any = None  # the libraries, cffi objects without types
_lib_path: str | None = None
_engine: Any = None
_engine_searched = False
# The loaded library has the emulated sensor inside (emulate.py).
emulated = False


def candidate_paths() -> list[Path]:
    """The files that the search rule tries after the environment variable, in order."""
    package_dir = Path(__file__).resolve().parent
    candidates = [package_dir / LIBRARY_NAME, package_dir.parent / LIBRARY_NAME]
    repo = package_dir.parent.parent
    main_build = repo / "build" / LIBRARY_NAME
    candidates.append(main_build)
    others = [p for p in repo.glob("build*/" + LIBRARY_NAME) if p != main_build]
    others.sort(key=lambda p: p.stat().st_mtime, reverse=True)
    candidates.extend(others)
    return candidates


def _open(path: str) -> Any:
    lib = ffi.dlopen(path)
    libc = ffi.dlopen(None)
    libc.setvbuf(libc.stdout, ffi.NULL, _IOLBF, 0)
    return lib


def use(path: str, with_emulator: bool = False) -> Any:
    """Make the library file ``path`` the library of this process, in place of the
    search below: a variant such as the one with the emulated sensor inside
    (``with_emulator``, see ``emulate.py``). Refused once another is loaded."""
    global _lib, _lib_path, emulated
    if _lib is not None and _lib_path != path:
        raise OSError(f"this process already uses {_lib_path}: choose {path} before anything loads the library")
    if _lib is None:
        _lib = _open(path)
        _lib_path = path
        emulated = with_emulator
    return _lib


def load() -> Any:
    """Return the loaded library (loaded on first use, then cached)."""
    global _lib, _lib_path
    if _lib is not None:
        return _lib
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        try:
            _lib = _open(explicit)
        except OSError as exc:
            raise OSError(f"cannot load {explicit} (from {LIBRARY_ENV}): {exc}") from None
        _lib_path = explicit
        return _lib
    tried = []
    for path in candidate_paths():
        if not path.is_file():
            continue
        try:
            _lib = _open(str(path))
        except OSError:
            tried.append(str(path))
            continue
        _lib_path = str(path)
        return _lib
    try:
        _lib = _open(LIBRARY_NAME + ".0")
        _lib_path = LIBRARY_NAME + ".0"
        return _lib
    except OSError:
        pass
    detail = f" (found but not loadable: {', '.join(tried)})" if tried else ""
    raise OSError(
        f"cannot find {LIBRARY_NAME}{detail}: build it, install it, or set {LIBRARY_ENV} to its path"
    )


def library_path() -> str | None:
    """Path of the loaded library file, or None before the first load."""
    if _lib_path is None or "/" in _lib_path:
        return _lib_path
    # Found by the system's search: the mapping tells where it came from.
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split(maxsplit=5)[-1].strip()
                if os.path.basename(path).startswith(LIBRARY_NAME):
                    return path
    except OSError:
        pass
    return _lib_path


def engine() -> Any:
    """The acquisition engine's library (acquisition/), or None where there is none.

    Looked for in the file named by ``QIR7311_ACQUISITION_LIBRARY``, beside the
    loaded library (in its directory or the one above: the emulated variant
    lives in the build tree's emulator/), beside the package, then on the
    system's search path. Without it the package reads in a Python thread.
    """
    global _engine, _engine_searched
    if _engine_searched:
        return _engine
    _engine_searched = True
    explicit = os.environ.get(ENGINE_ENV)
    if explicit:
        try:
            _engine = ffi.dlopen(explicit)
        except OSError as exc:
            raise OSError(f"cannot load {explicit} (from {ENGINE_ENV}): {exc}") from None
        return _engine
    places = []
    loaded = library_path()
    if loaded is not None and "/" in loaded:
        directory = Path(loaded).resolve().parent
        places += [directory / ENGINE_NAME, directory.parent / ENGINE_NAME]
    package_dir = Path(__file__).resolve().parent
    places += [package_dir / ENGINE_NAME, package_dir.parent / ENGINE_NAME]
    for path in places:
        if path.is_file():
            try:
                _engine = ffi.dlopen(str(path))
                return _engine
            except OSError:
                continue  # another architecture's build
    try:
        _engine = ffi.dlopen(ENGINE_NAME + ".0")
    except OSError:
        _engine = None
    return _engine


@functools.cache
def engine_at_hand() -> Any:
    """The engine's library for the per-picture work of the views (images upscaled,
    a picture's extremes, a summary's heat), or None where there is none: the sensor's library is loaded
    first, as the engine is looked for beside it."""
    try:
        load()
    except OSError:
        pass  # then beside the package and on the system's search path
    try:
        found = engine()
        if found is not None:
            found.qir7311_false_colour, found.qir7311_heat_of, found.qir7311_extremes  # not in older ones
        return found
    except (OSError, AttributeError, ffi.error):
        return None
