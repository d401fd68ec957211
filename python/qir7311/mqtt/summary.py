"""What a sensor says about each picture: a JSON summary, and the picture itself in binary."""

from __future__ import annotations

import datetime
import math

import numpy as np

from ..render import COLUMNS, ROWS, spots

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


def _number(value: float, digits: int = 2) -> float | None:
    value = float(value)
    return round(value, digits) if math.isfinite(value) else None


def _spot(value: float, row: float, column: float) -> dict:
    return {"value": _number(value), "row": row, "column": column}


def hottest_spot(picture: np.ndarray) -> tuple[float, int, int]:
    """The mean of the warmest SPOT x SPOT block and its centre pixel (row, column)."""
    rows, columns = ROWS - SPOT + 1, COLUMNS - SPOT + 1
    block = sum(picture[r : r + rows, c : c + columns] for r in range(SPOT) for c in range(SPOT)) / SPOT**2
    finite = np.where(np.isfinite(block), block, -np.inf)
    row, column = np.unravel_index(np.argmax(finite), block.shape)
    return float(block[row, column]), int(row) + SPOT // 2, int(column) + SPOT // 2


def summary(picture: np.ndarray, ambient: float, timestamp: float, *, name: str, sequence: int,
            threshold: float, presence_area: int, dropped: int) -> dict:
    """The summary of one picture.

    ``above`` is the share of the pixels warmer than ``threshold``; ``presence``
    is true when at least ``presence_area`` pixels are. ``dropped`` counts the
    summaries this sensor has dropped so far because the broker was away too long.
    """
    s = spots(picture)
    hot, hot_row, hot_column = hottest_spot(picture)
    above = int(np.count_nonzero(picture > threshold))
    return {
        "name": name,
        "sequence": sequence,
        "time": datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc).isoformat(timespec="milliseconds"),
        "ambient": _number(ambient),
        "minimum": _spot(s.minimum, *s.minimum_at),
        "maximum": _spot(s.maximum, *s.maximum_at),
        "mean": _number(np.nanmean(np.where(np.isfinite(picture), picture, np.nan))),
        # The centre is the mean of the four pixels around the middle of the array.
        "centre": _spot(s.centre, (ROWS - 1) / 2, (COLUMNS - 1) / 2),
        "hottest_spot": _spot(hot, hot_row, hot_column),
        "above": {"threshold": threshold, "pixels": above, "share": round(above / picture.size, 4)},
        "presence": above >= presence_area,
        "dropped": dropped,
    }


def picture_payload(picture: np.ndarray) -> bytes:
    return np.ascontiguousarray(picture, dtype=PICTURE_DTYPE).tobytes()


def decode_picture(payload: bytes) -> np.ndarray:
    """A picture payload as a 24 x 32 float32 array."""
    if len(payload) != ROWS * COLUMNS * PICTURE_DTYPE.itemsize:
        raise ValueError(f"a picture is {ROWS * COLUMNS * PICTURE_DTYPE.itemsize} bytes, not {len(payload)}")
    return np.frombuffer(payload, dtype=PICTURE_DTYPE).reshape(ROWS, COLUMNS).astype(np.float32)
