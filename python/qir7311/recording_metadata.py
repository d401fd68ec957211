"""A recording's metadata: the JSON object both forms carry, checked before a replay uses it.

It is read from a file that may be damaged or hostile, so it is bounded in
size and nesting before it is parsed; an archive's, and a stream's head,
must name the format version of its form; and the fields a replay uses must
hold values it can use.
"""

from __future__ import annotations

import json
import math
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt

FORMAT_VERSION = 1  # the .npz archive
STREAM_VERSION = 2  # the .qrec stream
MAX_METADATA = 1 << 20  # characters of metadata JSON
MAX_DEPTH = 32  # nesting of the metadata JSON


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


def checked_metadata(path: str | Path, value: str | npt.NDArray[Any], version_read: int | None) -> dict[str, Any]:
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


def _depth(text: str) -> int:
    """How deep a JSON text nests, counted without parsing it."""
    import re

    bare = re.sub(r'"(?:[^"\\]|\\.)*"', "", text).encode()
    steps = np.frombuffer(bare, dtype=np.uint8)
    change = np.isin(steps, (ord("["), ord("{"))).astype(np.int64) - np.isin(steps, (ord("]"), ord("}")))
    return int(np.cumsum(change).max(initial=0))
