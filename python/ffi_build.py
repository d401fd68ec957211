"""Writes qir7311/_ffi.py: the host's C declarations compiled ahead of time
(cffi's out-of-line ABI mode), so that loading the package parses no C and
needs no compiler, on the board or anywhere. Run it after changing
qir7311/qir7311.h or qir7311/acquisition.h; a test checks that the module written here is current.

    /usr/bin/python3 python/ffi_build.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import cffi

PACKAGE = Path(__file__).resolve().parent / "qir7311"
MODULE = PACKAGE / "_ffi.py"

# C's own standard output stream, in the C library of the process: the package
# makes it line-buffered (see _library.py).
STDIO = """
typedef struct _IO_FILE FILE;
extern FILE *stdout;
int setvbuf(FILE *stream, char *buf, int mode, size_t size);
"""

# The entry point of the library variant with the emulated sensor inside
# (emulate.py).
EMULATION = """
int QIR7311_EMU_Configure(const char *const *names, const char *const *values, size_t count,
                          char *error, size_t size);
"""


def builder() -> cffi.FFI:
    ffi = cffi.FFI()
    ffi.cdef((PACKAGE / "qir7311.h").read_text())
    ffi.cdef((PACKAGE / "acquisition.h").read_text())
    ffi.cdef(STDIO)
    ffi.cdef(EMULATION)
    ffi.set_source("qir7311._ffi", None)
    return ffi


def write(path: Path = MODULE) -> None:
    builder().emit_python_code(str(path))


if __name__ == "__main__":
    write(Path(sys.argv[1]) if len(sys.argv) > 1 else MODULE)
