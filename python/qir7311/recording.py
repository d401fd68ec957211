"""Session recordings: the EEPROM image and the raw frames of a session in one file.

A recording is a numpy ``.npz`` archive that anyone can open without this
package:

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

import io
import json
import math
import tokenize
import zipfile
import zlib
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

FORMAT_VERSION = 1
ZIP_MAGIC = b"PK\x03\x04"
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


def _number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


# Metadata fields that a replay uses, with the test a value must pass and what it should be.
FIELDS = {
    "source": (lambda v: isinstance(v, str), "text"),
    "emissivity": (lambda v: _number(v) and 0 < v <= 1, "a number in (0, 1]"),
    "reflected_temperature": (lambda v: v is None or (_number(v) and v > -273.15), "null or a temperature in C"),
    "repair": (lambda v: isinstance(v, bool), "true or false"),
    "allow_defects": (lambda v: isinstance(v, bool), "true or false"),
}


@dataclass
class Recording:
    eeprom: np.ndarray
    frames: np.ndarray
    timestamps: np.ndarray
    metadata: dict = field(default_factory=dict)
    temperatures: np.ndarray | None = None

    def to_bytes(self) -> bytes:
        """The recording as the contents of a .npz file."""
        metadata = dict(self.metadata, format=FORMAT_VERSION)
        arrays = {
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
        """Read a recording. Whatever is wrong with the file raises ValueError naming it."""
        try:
            with open(path, "rb") as f:
                magic = f.read(len(ZIP_MAGIC))
        except OSError as exc:
            raise ValueError(f"{path}: cannot read: {exc.strerror}") from None
        if not magic:
            raise ValueError(f"{path}: empty file, not a recording")
        if magic != ZIP_MAGIC:
            raise ValueError(f"{path}: not a recording (a recording is a .npz archive)")
        try:
            with np.load(path, allow_pickle=False) as archive:
                arrays = {name: archive[name] for name in ARRAYS if name in archive.files}
        except DAMAGE as exc:
            raise ValueError(f"{path}: damaged recording: {exc}") from None
        missing = set(ARRAYS[:4]) - set(arrays)
        if missing:
            raise ValueError(f"{path}: not a recording (missing {', '.join(sorted(missing))})")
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
            eeprom.astype(np.uint16),
            frames.astype(np.uint16),
            timestamps.astype(np.float64),
            _metadata(path, arrays["metadata"]),
            temperatures,
        )


def _words(array: np.ndarray) -> bool:
    """Whether ``array`` holds 16-bit words (in any integer type)."""
    return array.dtype.kind in "iu" and (array.size == 0 or (array.min() >= 0 and array.max() <= 0xFFFF))


def _describe(array: np.ndarray) -> str:
    return f"{array.dtype}{list(array.shape)}"


def _metadata(path, value: np.ndarray) -> dict:
    if value.shape != () or value.dtype.kind != "U":
        raise ValueError(f"{path}: damaged recording (metadata is not text)")
    try:
        metadata = json.loads(str(value))
    except json.JSONDecodeError as exc:
        raise ValueError(f"{path}: damaged recording (metadata is not JSON: {exc})") from None
    if not isinstance(metadata, dict):
        raise ValueError(f"{path}: damaged recording (metadata is not a JSON object)")
    if "format" not in metadata:
        raise ValueError(f"{path}: damaged recording (metadata has no format version)")
    version = metadata["format"]
    if version != FORMAT_VERSION or isinstance(version, bool):
        raise ValueError(
            f"{path}: recording format {json.dumps(version)}; this tool reads format {FORMAT_VERSION}"
        )
    for name, (valid, kind) in FIELDS.items():
        if name in metadata and not valid(metadata[name]):
            raise ValueError(
                f"{path}: damaged recording (metadata {name} should be {kind}, not {json.dumps(metadata[name])})"
            )
    return metadata
