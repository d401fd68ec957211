"""Output files of the command-line tool: each appears whole or not at all."""

from __future__ import annotations

import contextlib
import errno
import io
import os
import stat
import tempfile
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt

    from .frame import Temperatures


class Output:
    """A file that appears whole or not at all.

    The temporary file beside it is made at once, so a missing directory or an
    unwritable place fails before any work is done; ``commit()`` renames it into
    place, so an older file is only ever replaced by a complete one. Leaving the
    ``with`` block without committing removes the temporary file. A device or a
    pipe (/dev/stdout) is written directly: there is no file to replace.
    """

    def __init__(self, path: str):
        self.path = path
        self._temporary = None
        try:
            if os.path.isdir(path):
                raise IsADirectoryError(errno.EISDIR, "is a directory")
            if os.path.exists(path) and not stat.S_ISREG(os.stat(path).st_mode):
                self._file = open(path, "wb")
                return
            self._target = os.path.realpath(path)  # through a symbolic link, which stays
            if os.path.exists(self._target) and not os.access(self._target, os.W_OK):
                raise PermissionError(errno.EACCES, "the file is read-only")
            directory, name = os.path.split(self._target)
            fd, self._temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=directory)
        except OSError as exc:
            raise OSError(f"{path}: cannot write there: {exc.strerror}") from None
        self._file = os.fdopen(fd, "wb")
        # The mode of the file replaced, or the one a new file gets (mkstemp's is private).
        if os.path.exists(self._target):
            mode = os.stat(self._target).st_mode & 0o7777
        else:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.fchmod(fd, mode)

    def write(self, data: bytes) -> None:
        try:
            self._file.write(data)
            self._file.flush()
            if self._temporary is not None:
                os.fsync(self._file.fileno())  # on the disk before it takes the name
        except OSError as exc:
            self.discard()
            raise OSError(f"{self.path}: cannot write: {exc.strerror}") from None

    def commit(self) -> None:
        try:
            self._file.close()
            if self._temporary is not None:
                os.replace(self._temporary, self._target)
        except OSError as exc:
            self.discard()
            raise OSError(f"{self.path}: cannot write: {exc.strerror}") from None
        self._temporary = None

    def discard(self) -> None:
        with contextlib.suppress(OSError):  # the data that failed to go out fails again
            self._file.close()
        if self._temporary is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._temporary)
            self._temporary = None

    def __enter__(self) -> "Output":
        return self

    def __exit__(self, *exc: object) -> None:
        self.discard()


def outputs(files: contextlib.ExitStack, *paths: str | None) -> list[Output | None]:
    """The outputs of a command, each made at once."""
    distinct(*paths)
    return [files.enter_context(Output(path)) if path else None for path in paths]


def distinct(*paths: str | None) -> None:
    """Refuse one file given for two outputs, which would keep only the last one written."""
    seen: dict[str, str] = {}
    for path in filter(None, paths):
        target = os.path.realpath(path)
        if target in seen and not path.startswith("/dev/"):  # /dev/stdout may take two
            raise ValueError(f"{path}: given for two outputs ({seen[target]} and {path}); each needs its own file")
        seen[target] = path


def npy_bytes(array: npt.NDArray[Any]) -> bytes:
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def csv_bytes(picture: Temperatures) -> bytes:
    buffer = io.BytesIO()
    np.savetxt(buffer, picture, fmt="%.9g", delimiter=",")
    return buffer.getvalue()

