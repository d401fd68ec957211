"""Session recordings: the EEPROM image and the raw frames of a session in one file.

Two forms are read. The ``record`` command writes a *stream* (``.qrec``,
format 2): each picture is appended as it is taken, so memory stays flat and
a cut leaves every picture written before it (``recording_stream``, its
:class:`StreamWriter` importable from here too). ``Recording.save`` writes,
and every version reads, a numpy ``.npz`` archive (format 1), which anyone
can open without this package; a stream becomes one with
``Recording.load("a.qrec").save("a.npz")``. The archive holds:

- ``eeprom``       uint16[832]      the EEPROM image as read from the sensor
- ``frames``       uint16[N, 834]   the raw frames of the pictures, in the order acquired
- ``timestamps``   float64[N]       acquisition time of each frame, seconds since the epoch
- ``metadata``     str              JSON: format version, sensor address and bus,
                                    settings, emissivity and reflected temperature, ...;
                                    ``stopped`` says why a session ended early
                                    (``recording_metadata`` checks it)
- ``temperatures`` float32[M, 24, 32]  (optional) the pictures computed live, so a
                                    replay can show that it reproduces them to the bit

Whatever its form, what is read is checked before a replay uses it (shapes,
16-bit words, subpages, metadata), and an archive is bounded before numpy
allocates anything for it.
"""

from __future__ import annotations

import io
import json
import math
import os
import tokenize
import zipfile
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterator

import numpy as np

from . import recording_stream
from .recording_metadata import FORMAT_VERSION, checked_metadata
from .recording_stream import STREAM_MAGIC, StreamWriter

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = ["Recording", "StreamWriter"]

ZIP_MAGIC = b"PK\x03\x04"
HEADER_LIMIT = 10000  # characters of a numpy array header
# numpy's header readers: its stubs lag the max_header_size argument.
_npy: Any = np.lib.format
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
        return cls._checked(path, arrays, checked_metadata(path, arrays["metadata"], FORMAT_VERSION))

    @classmethod
    def parts(cls, path: str | Path) -> Iterator[Recording]:
        """The recording in parts, for a replay in bounded memory: a stream in
        recordings of at most ``recording_stream.PART_PICTURES`` pictures each, the last with the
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


def _words(array: npt.NDArray[Any]) -> bool:
    """Whether ``array`` holds 16-bit words (in any integer type)."""
    return array.dtype.kind in "iu" and (array.size == 0 or (array.min() >= 0 and array.max() <= 0xFFFF))


def _describe(array: npt.NDArray[Any]) -> str:
    return f"{array.dtype}{list(array.shape)}"


# -- bounds on what a file may make us allocate ---------------------------------

# Frames of a sensor inflate a few times; those of a noise-free emulated
# scene, the same words over and over, about 130 times at most (deflate's
# matches are 258 bytes); a bomb of zeros 1000 times.
MAX_INFLATION = 256
INFLATION_ALLOWANCE = 1 << 20  # small archives: the numpy headers and metadata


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


# -- a stream read as recordings --------------------------------------------------


def _stream_parts(path: str | Path) -> Iterator[Recording]:
    """A stream's parts (``recording_stream.read_parts``), each checked as a recording of its own."""
    for arrays, metadata in recording_stream.read_parts(path):
        yield Recording._checked(path, arrays, metadata)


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
