"""The spot temperatures of a picture: its coldest and warmest pixels and its centre.

Every view of a picture needs them (the images' marks, the terminal's status,
the web server's summary, a broker's), so they are computed once per picture and
handed on. A picture whose pixels all hold a temperature, the usual case, takes
a plain path of a few whole-array operations; only a picture with pixels that
hold none (NaN or infinite) pays for leaving them out.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from . import _library
from ._library import ffi

if TYPE_CHECKING:
    from .frame import Temperatures

ROWS, COLUMNS = 24, 32
# The four pixels around the middle of the array.
MIDDLE = (slice(ROWS // 2 - 1, ROWS // 2 + 1), slice(COLUMNS // 2 - 1, COLUMNS // 2 + 1))


@dataclass
class Spots:
    """The spot temperatures of a picture (degrees Celsius) and where they lie (row, column),
    over the pixels with a finite temperature."""

    minimum: float
    minimum_at: tuple[int, int]
    maximum: float
    maximum_at: tuple[int, int]
    centre: float  # mean of the finite ones of the four pixels around the centre; NaN if none is
    mean: float  # of all the finite pixels
    not_finite: int  # pixels left out: no finite temperature


class NoFiniteTemperatureError(ValueError):
    """No pixel of the picture has a finite temperature."""


def spots(picture: Temperatures) -> Spots:
    """The spots of a picture of 24 x 32 (or 768) temperatures."""
    picture = np.ascontiguousarray(picture).reshape(ROWS, COLUMNS)
    total = np.add.reduce(picture, axis=None)
    # The sum is finite only if every pixel is (or it overflows, which the
    # general path takes as well).
    if math.isfinite(total):
        low, high = _extremes(picture)
        return Spots(
            float(picture.flat[low]),
            divmod(low, COLUMNS),
            float(picture.flat[high]),
            divmod(high, COLUMNS),
            float(np.add.reduce(picture[MIDDLE], axis=None) / picture.dtype.type(4)),
            float(total / picture.dtype.type(picture.size)),  # in the picture's own precision
            0,
        )
    return _spots_of_finite(picture)


def _extremes(picture: Temperatures) -> tuple[int, int]:
    """The first of the coldest and of the warmest pixels of a picture whose pixels are all
    finite, in compiled code where the engine's library is at hand: numpy's argmin and argmax
    each cost the board more than one call for both."""
    engine = _library.engine_at_hand()
    if engine is None or picture.dtype != np.float32:
        return int(picture.argmin()), int(picture.argmax())
    found = ffi.new("int[2]")
    engine.qir7311_extremes(ffi.from_buffer("float[]", picture), found, found + 1)
    return found[0], found[1]


def _spots_of_finite(picture: Temperatures) -> Spots:
    finite = np.where(np.isfinite(picture), picture, np.nan)
    not_finite = int(np.isnan(finite).sum())
    if not_finite == finite.size:
        raise NoFiniteTemperatureError("the picture holds no finite temperature at all")
    low = np.unravel_index(np.nanargmin(finite), picture.shape)
    high = np.unravel_index(np.nanargmax(finite), picture.shape)
    middle = finite[MIDDLE]
    centre = float(np.nanmean(middle)) if not np.isnan(middle).all() else float("nan")
    return Spots(
        float(picture[low]),
        (int(low[0]), int(low[1])),
        float(picture[high]),
        (int(high[0]), int(high[1])),
        centre,
        float(np.nanmean(finite)),
        not_finite,
    )
