"""Session recordings: the EEPROM image and the raw frames of a session in one file.

Two forms are read. The ``record`` command writes a *stream* (``.qrec``,
format 2): each picture is appended as it is taken, so memory stays flat and
a cut leaves every picture written before it (see :class:`StreamWriter`).
``Recording.save`` writes, and every version reads, a numpy ``.npz`` archive
(format 1), which anyone can open without this package; a stream becomes one
with ``Recording.load("a.qrec").save("a.npz")``. The archive holds:

- ``eeprom``       uint16[832]      the EEPROM image as read from the sensor
- ``frames``       uint16[N, 834]   the raw frames of the pictures, in the order acquired
- ``timestamps``   float64[N]       acquisition time of each frame, seconds since the epoch
- ``metadata``     str              JSON: format version, sensor address and bus,
                                    settings, emissivity and reflected temperature, ...;
                                    ``stopped`` says why a session ended early
- ``temperatures`` float32[M, 24, 32]  (optional) the pictures computed live, so a
                                    replay can show that it reproduces them to the bit
"""

from __future__ import annotations

import contextlib
import errno
import glob
import io
import json
import math
import os
import stat
import struct
import tempfile
import time
import tokenize
import zipfile
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, Callable, Iterator, TypeVar

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt

    from .frame import Words

FORMAT_VERSION = 1  # the .npz archive
STREAM_VERSION = 2  # the .qrec stream
ZIP_MAGIC = b"PK\x03\x04"
STREAM_MAGIC = b"QIR7311 recording\n"
HEADER_LIMIT = 10000  # characters of a numpy array header
# numpy's header readers: its stubs lag the max_header_size argument.
_npy: Any = np.lib.format
_Result = TypeVar("_Result")
ARRAYS = ("eeprom", "frames", "timestamps", "metadata", "temperatures")
# How a damaged archive fails depends on where the damage lies: zipfile
# (directory, CRC), zlib (compressed data), numpy (array headers, which it
# tokenizes and parses as Python literals) or the file.
DAMAGE = (
    OSError,
    EOFError,
    ValueError,
    KeyError,
    RuntimeError,
    NotImplementedError,
    SyntaxError,
    tokenize.TokenError,
    zipfile.BadZipFile,
    zlib.error,
)


def _number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


# Metadata fields that a replay uses, with the test a value must pass and what it should be.
FIELDS: dict[str, tuple[Callable[[Any], bool], str]] = {
    "source": (lambda v: isinstance(v, str), "text"),
    "emissivity": (lambda v: _number(v) and 0 < v <= 1, "a number in (0, 1]"),
    "reflected_temperature": (lambda v: v is None or (_number(v) and v > -273.15), "null or a temperature in C"),
    "repair": (lambda v: isinstance(v, bool), "true or false"),
    "allow_defects": (lambda v: isinstance(v, bool), "true or false"),
}


@dataclass
class Recording:
    eeprom: npt.NDArray[Any]
    frames: npt.NDArray[Any]
    timestamps: npt.NDArray[Any]
    metadata: dict[str, Any] = field(default_factory=dict)
    temperatures: npt.NDArray[Any] | None = None

    def to_bytes(self) -> bytes:
        """The recording as the contents of a .npz file."""
        metadata = dict(self.metadata, format=FORMAT_VERSION)
        arrays: dict[str, npt.NDArray[Any]] = {
            "eeprom": np.asarray(self.eeprom, dtype=np.uint16).reshape(832),
            "frames": np.asarray(self.frames, dtype=np.uint16).reshape(-1, 834),
            "timestamps": np.asarray(self.timestamps, dtype=np.float64).reshape(-1),
            "metadata": np.array(json.dumps(metadata, sort_keys=True)),
        }
        if self.temperatures is not None:
            arrays["temperatures"] = np.asarray(self.temperatures, dtype=np.float32).reshape(-1, 24, 32)
        # Built in memory: a write that fails then fails once, in one place,
        # rather than inside the zip writer.
        buffer = io.BytesIO()
        np.savez_compressed(buffer, **arrays)
        return buffer.getvalue()

    def save(self, path: str | Path) -> None:
        # The name as given: numpy would append ".npz" to a path without it.
        Path(path).write_bytes(self.to_bytes())

    @classmethod
    def load(cls, path: str | Path) -> "Recording":
        """Read a recording, stream or archive. Whatever is wrong with the file raises ValueError naming it."""
        try:
            with open(path, "rb") as f:
                magic = f.read(len(STREAM_MAGIC))
        except OSError as exc:
            raise ValueError(f"{path}: cannot read: {exc.strerror}") from None
        if not magic:
            raise ValueError(f"{path}: empty file, not a recording")
        if magic == STREAM_MAGIC:
            return _load_stream(path)
        if magic[: len(ZIP_MAGIC)] != ZIP_MAGIC:
            raise ValueError(f"{path}: not a recording (a recording is a .qrec stream or a .npz archive)")
        try:
            _check_archive_sizes(path)
            with np.load(path, allow_pickle=False) as archive:
                arrays = {name: archive[name] for name in ARRAYS if name in archive.files}
        except DAMAGE as exc:
            raise ValueError(f"{path}: damaged recording: {exc}") from None
        missing = set(ARRAYS[:4]) - set(arrays)
        if missing:
            raise ValueError(f"{path}: not a recording (missing {', '.join(sorted(missing))})")
        return cls._checked(path, arrays, _metadata(path, arrays["metadata"], FORMAT_VERSION))

    @classmethod
    def parts(cls, path: str | Path) -> Iterator[Recording]:
        """The recording in parts, for a replay in bounded memory: a stream in
        recordings of at most PART_PICTURES pictures each, the last with the
        stream's ending; an archive whole. Errors as for ``load``."""
        try:
            with open(path, "rb") as f:
                magic = f.read(len(STREAM_MAGIC))
        except OSError as exc:
            raise ValueError(f"{path}: cannot read: {exc.strerror}") from None
        if magic == STREAM_MAGIC:
            yield from _stream_parts(path)
        else:
            yield cls.load(path)

    @classmethod
    def _checked(cls, path: str | Path, arrays: dict[str, npt.NDArray[Any]], metadata: dict[str, Any]) -> "Recording":
        eeprom, frames, timestamps = arrays["eeprom"], arrays["frames"], arrays["timestamps"]
        temperatures = arrays.get("temperatures")
        if not (_words(eeprom) and eeprom.shape == (832,) and _words(frames) and frames.shape[1:] == (834,)):
            raise ValueError(
                f"{path}: not a recording (eeprom {_describe(eeprom)}, frames {_describe(frames)}; "
                "needs 16-bit words [832] and [N, 834])"
            )
        if len(frames) == 0:
            raise ValueError(f"{path}: the recording holds no frames")
        # Word 833 is the subpage the sensor reported, 0 or 1. The library
        # computes nothing for any other value, so such a frame would replay
        # as a picture of whatever the array held before.
        stray = np.flatnonzero(frames[:, 833] > 1)
        if len(stray):
            raise ValueError(
                f"{path}: damaged recording (frame {stray[0]} holds subpage word {frames[stray[0], 833]}; "
                "a frame is of subpage 0 or 1)"
            )
        if timestamps.dtype.kind not in "iuf" or timestamps.shape != (len(frames),):
            raise ValueError(f"{path}: damaged recording (timestamps {_describe(timestamps)} for {len(frames)} frames)")
        if temperatures is not None and (temperatures.dtype.kind != "f" or temperatures.shape[1:] != (24, 32)):
            raise ValueError(f"{path}: damaged recording (temperatures {_describe(temperatures)})")
        return cls(
            eeprom.astype(np.uint16, copy=False),
            frames.astype(np.uint16, copy=False),
            timestamps.astype(np.float64, copy=False),
            metadata,
            temperatures,
        )


# -- bounds on what a file may make us allocate ---------------------------------

# Frames of a sensor inflate a few times; those of a noise-free emulated
# scene, the same words over and over, about 130 times at most (deflate's
# matches are 258 bytes); a bomb of zeros 1000 times.
MAX_INFLATION = 256
INFLATION_ALLOWANCE = 1 << 20  # small archives: the numpy headers and metadata
MAX_METADATA = 1 << 20  # characters of metadata JSON
MAX_DEPTH = 32  # nesting of the metadata JSON


def _check_archive_sizes(path: str | Path) -> None:
    """Refuse an archive whose members would inflate beyond what its size
    justifies, or whose array headers claim more data than the member holds,
    before numpy allocates anything for it."""
    size = os.path.getsize(path)
    with zipfile.ZipFile(path) as archive:
        members = archive.infolist()
        inflated = sum(member.file_size for member in members)
        if inflated > MAX_INFLATION * size + INFLATION_ALLOWANCE:
            raise ValueError(f"members would inflate {size} bytes to {inflated} (at most {MAX_INFLATION} times)")
        free = _available_memory()
        if free is not None and inflated > free:
            raise ValueError(f"its arrays take {inflated / 2**20:.1f} MiB, more than the {free / 2**20:.1f} MiB free here")
        for member in members:
            if not member.filename.endswith(".npy"):
                continue
            with archive.open(member) as f:
                version = _npy.read_magic(f)
                if version == (1, 0):
                    shape, _, dtype = _npy.read_array_header_1_0(f, max_header_size=HEADER_LIMIT)
                elif version == (2, 0):
                    shape, _, dtype = _npy.read_array_header_2_0(f, max_header_size=HEADER_LIMIT)
                else:
                    raise ValueError(f"{member.filename}: array format {version}")
                claimed = math.prod(shape) * dtype.itemsize
                if dtype.hasobject or claimed > member.file_size - f.tell():
                    raise ValueError(
                        f"{member.filename} claims shape {list(shape)} of {dtype}, "
                        f"more than its {member.file_size} bytes hold"
                    )


def _available_memory() -> int | None:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _depth(text: str) -> int:
    """How deep a JSON text nests, counted without parsing it."""
    import re

    bare = re.sub(r'"(?:[^"\\]|\\.)*"', "", text).encode()
    steps = np.frombuffer(bare, dtype=np.uint8)
    change = np.isin(steps, (ord("["), ord("{"))).astype(np.int64) - np.isin(steps, (ord("]"), ord("}")))
    return int(np.cumsum(change).max(initial=0))


def _words(array: npt.NDArray[Any]) -> bool:
    """Whether ``array`` holds 16-bit words (in any integer type)."""
    return array.dtype.kind in "iu" and (array.size == 0 or (array.min() >= 0 and array.max() <= 0xFFFF))


def _describe(array: npt.NDArray[Any]) -> str:
    return f"{array.dtype}{list(array.shape)}"


def _metadata(path: str | Path, value: str | npt.NDArray[Any], version_read: int | None) -> dict[str, Any]:
    """The metadata JSON checked; ``version_read`` None for a stream's end block, which has no version."""
    if isinstance(value, np.ndarray):
        if value.shape != () or value.dtype.kind != "U":
            raise ValueError(f"{path}: damaged recording (metadata is not text)")
        value = str(value)
    if len(value) > MAX_METADATA:
        raise ValueError(f"{path}: damaged recording (metadata of {len(value)} characters, at most {MAX_METADATA})")
    if _depth(value) > MAX_DEPTH:
        raise ValueError(f"{path}: damaged recording (metadata nested deeper than {MAX_DEPTH})")
    try:
        metadata = json.loads(value)
    except json.JSONDecodeError as exc:
        raise ValueError(f"{path}: damaged recording (metadata is not JSON: {exc})") from None
    if not isinstance(metadata, dict):
        raise ValueError(f"{path}: damaged recording (metadata is not a JSON object)")
    if version_read is not None:
        if "format" not in metadata:
            raise ValueError(f"{path}: damaged recording (metadata has no format version)")
        version = metadata["format"]
        if version != version_read or isinstance(version, bool):
            what = "an archive" if version_read == FORMAT_VERSION else "a stream"
            raise ValueError(
                f"{path}: recording format {json.dumps(version)}; this tool reads {what} of format {version_read}"
            )
    for name, (valid, kind) in FIELDS.items():
        if name in metadata and not valid(metadata[name]):
            raise ValueError(
                f"{path}: damaged recording (metadata {name} should be {kind}, not {json.dumps(metadata[name])})"
            )
    return metadata


# -- the stream ---------------------------------------------------------------------
#
# A stream is the magic line, then blocks: a 12-byte head (uint32 tag, body
# length and CRC-32 of the body, little-endian) and the body. The first block
# is the metadata (JSON), the second the EEPROM image (uint16[832]), then one
# block per picture (its two frames uint16[2, 834], their times float64[2],
# its temperatures float32[24, 32]) and, when the session ended in order, an
# end block (JSON: why it stopped, pictures dropped). Only whole blocks are
# ever appended and each carries its CRC, so a file cut anywhere - by a kill,
# a power cut, a full disk - reads back as every block before the cut: the
# reader stops at the first block that is short, unknown or fails its CRC.

TAG_METADATA, TAG_EEPROM, TAG_PICTURE, TAG_END = 1, 2, 3, 4
BLOCK_HEAD = struct.Struct("<III")
PICTURE = np.dtype([("frames", "<u2", (2, 834)), ("timestamps", "<f8", (2,)), ("temperatures", "<f4", (24, 32))])
PICTURE_BLOCK = BLOCK_HEAD.size + PICTURE.itemsize
EEPROM_BYTES = 832 * 2
SYNC_INTERVAL = 1.0  # seconds at most between a picture's write and the fsync that keeps it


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


PART_PICTURES = 512  # pictures in each part of a stream read part by part (3.3 MB of blocks)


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


def _stream_parts(path: str | Path) -> Iterator[Recording]:
    """A stream read part by part: recordings of at most PART_PICTURES pictures
    each, in order, the last with what the end block says (or that the file
    was cut). Memory holds one part at a time."""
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
            metadata = _metadata(path, head[1].decode("utf-8", "replace"), STREAM_VERSION)
            eeprom = np.frombuffer(image[1], "<u2").copy()
            # The pictures of a part are gathered in place, one table the part's size.
            table = np.empty(PART_PICTURES, dtype=PICTURE)
            rows = table.view(np.uint8).reshape(PART_PICTURES, PICTURE.itemsize)
            filled, total, end = 0, 0, None
            for tag, body in blocks:
                if tag == TAG_END:
                    end = _metadata(path, body.decode("utf-8", "replace"), None)
                    break
                if filled == PART_PICTURES:  # only now: the last part is the one that carries the end
                    yield _part(path, eeprom, table, metadata)
                    filled = 0
                rows[filled] = np.frombuffer(body, np.uint8)
                filled += 1
                total += 1
        except OSError as exc:
            raise ValueError(f"{path}: cannot read: {exc.strerror}") from None
    if not total:
        raise ValueError(f"{path}: the recording holds no frames")
    stopped = {"stopped": f"cut short after {total} pictures (the file ends there)"}
    yield _part(path, eeprom, table[:filled], dict(metadata, **(end if end is not None else stopped)))


def _part(path: str | Path, eeprom: Words, table: npt.NDArray[np.void], metadata: dict[str, Any]) -> Recording:
    """The pictures of ``table`` as a recording of their own (copied: the table is filled again)."""
    arrays = {
        "eeprom": eeprom,
        "frames": table["frames"].copy().reshape(-1, 834),
        "timestamps": table["timestamps"].copy().reshape(-1),
        "temperatures": table["temperatures"].copy(),
    }
    return Recording._checked(path, arrays, metadata)


def _load_stream(path: str | Path) -> Recording:
    """Read a stream whole: its pictures up to the first block that is cut or damaged."""
    try:
        size, free = os.path.getsize(path), _available_memory()
    except OSError as exc:
        raise ValueError(f"{path}: cannot read: {exc.strerror}") from None
    # Its parts, then the pictures joined: twice its size for a moment.
    if free is not None and 2 * size > free:
        raise ValueError(
            f"{path}: a recording of {size / 2**20:.1f} MiB needs {2 * size / 2**20:.1f} MiB to load, "
            f"more than the {free / 2**20:.1f} MiB free here"
        )
    parts = list(_stream_parts(path))
    whole = parts[-1]
    if len(parts) > 1:
        whole.frames = np.concatenate([part.frames for part in parts])
        whole.timestamps = np.concatenate([part.timestamps for part in parts])
        whole.temperatures = np.concatenate([part.temperatures for part in parts])
    return whole
