"""What a sensor says about each picture: a JSON summary, and the picture itself in binary."""

from __future__ import annotations

import datetime
import json
import math
from typing import TYPE_CHECKING, Any

import numpy as np

from .. import _library
from .._library import ffi
from ..spots import COLUMNS, ROWS, Spots, spots

if TYPE_CHECKING:
    import numpy.typing as npt

    from ..frame import Temperatures

# The hottest spot is the warmest 3 x 3 block: a person or a hot object, where
# the single hottest pixel may be one pixel's noise.
SPOT = 3

# The picture payload: 768 float32, little-endian, row after row. Every
# picture message has exactly this layout; the retained metadata message says so.
PICTURE_DTYPE = np.dtype("<f4")
PICTURE_META = {
    "shape": [ROWS, COLUMNS],
    "dtype": "float32",
    "byte_order": "little",
    "order": "row-major",
    "unit": "°C",
    "scale": 1.0,
    "offset": 0.0,
    "value": "temperature = scale * value + offset",
}


# The centre is the mean of the four pixels around the middle of the array:
# its position lies between them.
CENTRE = ((ROWS - 1) / 2, (COLUMNS - 1) / 2)


def number(value: float, digits: int = 2) -> float | None:
    """``value`` to ``digits`` decimals; None where it is not finite, as JSON has no NaN."""
    value = float(value)
    return round(value, digits) if math.isfinite(value) else None


def spot(value: float, row: float, column: float, digits: int = 2) -> dict[str, float | None]:
    return {"value": number(value, digits), "row": row, "column": column}


def spot_fields(s: Spots, digits: int = 2) -> dict[str, dict[str, float | None]]:
    """The extremes and the centre of a picture as every JSON of a picture has them
    (the broker's summary, the web server's /latest.json and /status)."""
    return {
        "minimum": spot(s.minimum, *s.minimum_at, digits),
        "maximum": spot(s.maximum, *s.maximum_at, digits),
        "centre": spot(s.centre, *CENTRE, digits),
    }


def hottest_spot(picture: Temperatures, all_finite: bool = False) -> tuple[float, int, int]:
    """The mean of the warmest SPOT x SPOT block and its centre pixel (row, column);
    ``all_finite``: the caller knows that every pixel holds a temperature."""
    return heat(picture, all_finite, math.inf)[0]


def heat(picture: Temperatures, all_finite: bool, threshold: float) -> tuple[tuple[float, int, int], int]:
    """The hottest spot (as ``hottest_spot``) and the number of pixels warmer than ``threshold``."""
    picture = np.ascontiguousarray(picture, dtype=np.float32)
    engine = _library.engine_at_hand()
    if engine is not None:
        # The same sums and comparisons in compiled code (the threshold in single
        # precision, as numpy compares it with float32 pixels): a dozen numpy
        # calls cost the board more.
        found = ffi.new("qir7311_heat *")
        engine.qir7311_heat_of(ffi.from_buffer("float[]", picture), all_finite, threshold, found)
        # + 0.0: a block of negative zeros is worth 0, not -0.
        return (found.hottest_mean + 0.0, found.hottest_row, found.hottest_column), found.above
    rows, columns = ROWS - SPOT + 1, COLUMNS - SPOT + 1
    down, across = picture.strides
    # The pixels of every block side by side: a view of the picture whose first
    # two axes step through a block's pixels in reading order, the last two
    # through the blocks, copied into nine planes. The sum over the planes adds
    # each block's pixels in reading order, in one pass over all blocks.
    pixels: npt.NDArray[np.float32] = np.ndarray((SPOT, SPOT, rows, columns), picture.dtype, picture, 0, (down, across, down, across))
    block = np.add.reduce(pixels.reshape(SPOT * SPOT, rows, columns), axis=0)
    block /= SPOT**2
    best = int(np.argmax(block if all_finite else np.where(np.isfinite(block), block, -np.inf)))
    row, column = divmod(best, columns)
    hot = float(block[row, column]) + 0.0, row + SPOT // 2, column + SPOT // 2
    return hot, int(np.count_nonzero(picture > threshold))


def summary(picture: Temperatures, ambient: float, timestamp: float, *, name: str, sequence: int,
            threshold: float, presence_area: int, dropped: int, s: Spots | None = None,
            overtaken: int = 0, failed: int = 0, damaged: int = 0) -> dict[str, Any]:
    """The summary of one picture.

    ``above`` is the share of the pixels warmer than ``threshold``; ``presence``
    is true when at least ``presence_area`` pixels are. ``dropped`` counts the
    summaries this sensor has dropped so far because the broker was away too long;
    ``overtaken``, ``failed`` and ``damaged`` the frame reads overtaken, the
    transfers failed and the frames damaged (a read cut short) that the stream
    has ridden over so far.
    ``s``: the picture's spots, where the caller has them already.
    """
    s = s or spots(picture)
    all_finite = s.not_finite == 0
    (hot, hot_row, hot_column), above = heat(picture, all_finite, threshold)
    fields = spot_fields(s)
    return {
        "name": name,
        "sequence": sequence,
        "time": datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc).isoformat(timespec="milliseconds"),
        "ambient": number(ambient),
        "minimum": fields["minimum"],
        "maximum": fields["maximum"],
        "mean": number(s.mean),
        "centre": fields["centre"],
        "hottest_spot": spot(hot, hot_row, hot_column),
        "above": {"threshold": threshold, "pixels": above, "share": round(above / picture.size, 4)},
        "presence": above >= presence_area,
        "dropped": dropped,
        "overtaken": overtaken,
        "failed": failed,
        "damaged": damaged,
    }


# A summary holds no cycles: its encoder need not look for them.
_ENCODER = json.JSONEncoder(check_circular=False)


def to_json(summary: dict[str, Any]) -> str:
    """A summary as its message says it: json.dumps' text, for less of the board's time."""
    return _ENCODER.encode(summary)


def picture_payload(picture: Temperatures) -> bytes:
    return np.ascontiguousarray(picture, dtype=PICTURE_DTYPE).tobytes()


def decode_picture(payload: bytes) -> npt.NDArray[np.float32]:
    """A picture payload as a 24 x 32 float32 array."""
    if len(payload) != ROWS * COLUMNS * PICTURE_DTYPE.itemsize:
        raise ValueError(f"a picture is {ROWS * COLUMNS * PICTURE_DTYPE.itemsize} bytes, not {len(payload)}")
    return np.frombuffer(payload, dtype=PICTURE_DTYPE).reshape(ROWS, COLUMNS).astype(np.float32)
