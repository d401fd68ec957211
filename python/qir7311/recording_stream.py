"""The ``.qrec`` stream, the form ``record`` writes: pictures appended one block at a time.

A stream is the magic line, then blocks: a 12-byte head (uint32 tag, body
length and CRC-32 of the body, little-endian) and the body. The first block
is the metadata (JSON), the second the EEPROM image (uint16[832]), then one
block per picture (its two frames uint16[2, 834], their times float64[2],
its temperatures float32[24, 32]) and, when the session ended in order, an
end block (JSON: why it stopped, pictures dropped). Only whole blocks are
ever appended and each carries its CRC, so a file cut anywhere - by a kill,
a power cut, a full disk - reads back as every block before the cut: the
reader stops at the first block that is short, unknown or fails its CRC.
Memory stays flat both ways: :class:`StreamWriter` holds no picture once
written, and :func:`read_parts` holds one part of PART_PICTURES at a time.
"""

from __future__ import annotations

import contextlib
import errno
import glob
import json
import os
import stat
import struct
import tempfile
import time
import zlib
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, Callable, Iterator, TypeVar

import numpy as np

from .recording_metadata import MAX_METADATA, STREAM_VERSION, checked_metadata

if TYPE_CHECKING:
    import numpy.typing as npt

    from .frame import Words

STREAM_MAGIC = b"QIR7311 recording\n"
TAG_METADATA, TAG_EEPROM, TAG_PICTURE, TAG_END = 1, 2, 3, 4
BLOCK_HEAD = struct.Struct("<III")
PICTURE = np.dtype([("frames", "<u2", (2, 834)), ("timestamps", "<f8", (2,)), ("temperatures", "<f4", (24, 32))])
PICTURE_BLOCK = BLOCK_HEAD.size + PICTURE.itemsize
EEPROM_BYTES = 832 * 2
SYNC_INTERVAL = 1.0  # seconds at most between a picture's write and the fsync that keeps it
PART_PICTURES = 512  # pictures in each part of a stream read part by part (3.3 MB of blocks)
_Result = TypeVar("_Result")


def _block(tag: int, body: bytes) -> bytes:
    return BLOCK_HEAD.pack(tag, len(body), zlib.crc32(body)) + body


class StreamWriter:
    """A recording written picture by picture, as the ``record`` command takes them.

    The file is made at once beside its destination (a missing directory or
    an unwritable place fails before any picture is taken) and takes its name
    once the first picture is on the disk, so an older recording of that name
    is only replaced by one that holds a picture. From then on every picture
    is appended as it comes, and the file is synced to the disk at the latest
    with the first picture written ``SYNC_INTERVAL`` after the last sync, and
    at the end: after a power cut it replays every picture written more than
    about a second (and one picture period) before. Whatever a write fails with
    is raised as OSError and ends the writer; what was written stays.
    Temporary files of this name left by a killed recording are removed on
    the next one. A device or a pipe is written directly.
    """

    def __init__(self, path: str | Path, clock: Callable[[], float] = time.monotonic):
        self.path, self.clock = str(path), clock
        self.pictures = 0
        self._temporary: str | None = None
        self._failed = False
        self._fd: int | None
        self._synced = clock()
        try:
            if os.path.isdir(path):
                raise IsADirectoryError(errno.EISDIR, "is a directory")
            if os.path.exists(path) and not stat.S_ISREG(os.stat(path).st_mode):
                self._fd, self._regular = os.open(path, os.O_WRONLY), False
                return
            self._target = os.path.realpath(path)
            if os.path.exists(self._target) and not os.access(self._target, os.W_OK):
                raise PermissionError(errno.EACCES, "the file is read-only")
            directory, name = os.path.split(self._target)
            for stale in glob.glob(os.path.join(glob.escape(directory), f".{glob.escape(name)}.*.part")):
                with contextlib.suppress(OSError):
                    os.unlink(stale)
            self._fd, self._temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=directory)
            self._directory, self._regular = directory, True
            if os.path.exists(self._target):
                mode = os.stat(self._target).st_mode & 0o7777
            else:
                umask = os.umask(0)
                os.umask(umask)
                mode = 0o666 & ~umask
            os.fchmod(self._fd, mode)
        except OSError as exc:
            raise OSError(f"{path}: cannot write there: {exc.strerror}") from None

    def begin(self, eeprom: npt.ArrayLike, metadata: dict[str, Any]) -> None:
        head = json.dumps(dict(metadata, format=STREAM_VERSION), sort_keys=True).encode()
        words = np.asarray(eeprom, dtype="<u2").reshape(832).tobytes()
        self._write(STREAM_MAGIC + _block(TAG_METADATA, head) + _block(TAG_EEPROM, words))

    def add(self, frames: npt.ArrayLike, timestamps: npt.ArrayLike, temperatures: npt.ArrayLike) -> None:
        """Append one picture: its two raw frames, their times and its temperatures."""
        picture = np.zeros((), dtype=PICTURE)
        picture["frames"], picture["timestamps"], picture["temperatures"] = frames, timestamps, temperatures
        self._write(_block(TAG_PICTURE, picture.tobytes()))
        self.pictures += 1
        if self.pictures == 1 and self._temporary is not None:
            self._sync()
            self._guard(os.replace, self._temporary, self._target)
            self._temporary = None
            self._guard(_sync_directory, self._directory)
        elif self.clock() - self._synced >= SYNC_INTERVAL:
            self._sync()

    def finish(self, **end: object) -> None:
        """The end block (why the session stopped, ...), synced; a file with no picture is removed."""
        if self.pictures == 0:
            self.discard()
            return
        self._write(_block(TAG_END, json.dumps(end, sort_keys=True).encode()))
        self._sync()
        self.close()

    def _write(self, data: bytes) -> None:
        if self._failed:
            raise OSError(f"{self.path}: cannot write: an earlier write failed")
        view = memoryview(data)
        while view:
            view = view[self._guard(os.write, self._fd, view):]

    def _sync(self) -> None:
        if self._regular:
            self._guard(os.fsync, self._fd)
        self._synced = self.clock()

    def _guard(self, call: Callable[..., _Result], *args: Any) -> _Result:
        try:
            return call(*args)
        except OSError as exc:
            self._failed = True
            raise OSError(f"{self.path}: cannot write: {exc.strerror}") from None

    def close(self) -> None:
        if self._fd is not None:
            with contextlib.suppress(OSError):
                os.close(self._fd)
            self._fd = None

    def discard(self) -> None:
        """Close; a file that never took its name is removed."""
        self.close()
        if self._temporary is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._temporary)
            self._temporary = None

    def __enter__(self) -> "StreamWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.discard()


def _sync_directory(directory: str) -> None:
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _blocks(f: BinaryIO) -> Iterator[tuple[int, bytes]]:
    """The blocks after a stream's magic line, (tag, body), up to the first cut or damaged one."""
    while True:
        head = f.read(BLOCK_HEAD.size)
        if len(head) < BLOCK_HEAD.size:
            return
        tag, length, crc = BLOCK_HEAD.unpack(head)
        expected = {TAG_PICTURE: PICTURE.itemsize, TAG_EEPROM: EEPROM_BYTES}.get(tag)
        if tag not in (TAG_METADATA, TAG_EEPROM, TAG_PICTURE, TAG_END) or (expected and length != expected):
            return
        if length > MAX_METADATA:
            return
        body = f.read(length)
        if len(body) != length or zlib.crc32(body) != crc:
            return
        yield tag, body
        if tag == TAG_END:
            return


def read_parts(path: str | Path) -> Iterator[tuple[dict[str, npt.NDArray[Any]], dict[str, Any]]]:
    """A stream read part by part: the arrays of at most PART_PICTURES pictures
    each and the metadata, in order, the last part's with what the end block
    says (or that the file was cut). Memory holds one part at a time; the
    arrays are the caller's to check as a recording's."""
    try:
        f = open(path, "rb")
    except OSError as exc:
        raise ValueError(f"{path}: cannot read: {exc.strerror}") from None
    with f:
        try:
            f.seek(len(STREAM_MAGIC))
            blocks = _blocks(f)
            head, image = next(blocks, (None, b"")), next(blocks, (None, b""))
            if (head[0], image[0]) != (TAG_METADATA, TAG_EEPROM):
                raise ValueError(f"{path}: damaged recording (its head is cut or damaged)")
            metadata = checked_metadata(path, head[1].decode("utf-8", "replace"), STREAM_VERSION)
            eeprom = np.frombuffer(image[1], "<u2").copy()
            # The pictures of a part are gathered in place, one table the part's size.
            table = np.empty(PART_PICTURES, dtype=PICTURE)
            rows = table.view(np.uint8).reshape(PART_PICTURES, PICTURE.itemsize)
            filled, total, end = 0, 0, None
            for tag, body in blocks:
                if tag == TAG_END:
                    end = checked_metadata(path, body.decode("utf-8", "replace"), None)
                    break
                if filled == PART_PICTURES:  # only now: the last part is the one that carries the end
                    yield _part(eeprom, table), metadata
                    filled = 0
                rows[filled] = np.frombuffer(body, np.uint8)
                filled += 1
                total += 1
        except OSError as exc:
            raise ValueError(f"{path}: cannot read: {exc.strerror}") from None
    if not total:
        raise ValueError(f"{path}: the recording holds no frames")
    stopped = {"stopped": f"cut short after {total} pictures (the file ends there)"}
    yield _part(eeprom, table[:filled]), dict(metadata, **(end if end is not None else stopped))


def _part(eeprom: Words, table: npt.NDArray[np.void]) -> dict[str, npt.NDArray[Any]]:
    """The arrays of the pictures of ``table`` (copied: the table is filled again)."""
    return {
        "eeprom": eeprom,
        "frames": table["frames"].copy().reshape(-1, 834),
        "timestamps": table["timestamps"].copy().reshape(-1),
        "temperatures": table["temperatures"].copy(),
    }
