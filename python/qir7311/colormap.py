"""False colours for temperatures: a perceptually ordered black-purple-orange-yellow
scale in the manner of "inferno", whose brightness rises steadily with temperature,
so a picture also reads correctly in grey scale and for colour-blind viewers.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt

# Anchor colours at equal steps from coldest to hottest; the table below is
# interpolated linearly between them.
ANCHORS = np.array(
    [
        (0, 0, 4),
        (22, 11, 57),
        (66, 10, 104),
        (106, 23, 110),
        (147, 38, 103),
        (188, 55, 84),
        (221, 81, 58),
        (243, 120, 25),
        (252, 165, 10),
        (246, 215, 70),
        (252, 255, 164),
    ],
    dtype=np.float64,
)

SIZE = 256


def _table() -> npt.NDArray[np.uint8]:
    positions = np.linspace(0.0, 1.0, len(ANCHORS))
    steps = np.linspace(0.0, 1.0, SIZE)
    channels = [np.interp(steps, positions, ANCHORS[:, c]) for c in range(3)]
    table: npt.NDArray[np.uint8] = np.rint(np.stack(channels, axis=1)).astype(np.uint8)
    return table


def ycbcr(rgb: npt.ArrayLike) -> npt.NDArray[np.uint8]:
    """RGB colours (uint8[..., 3]) in JPEG's YCbCr, as the JPEG library converts
    them: 16-bit fixed point, Cb and Cr rounded a hair below a half so that
    they never exceed 255."""
    rgb = np.asarray(rgb, dtype=np.int64)
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    bits = 16

    def fixed(x: float) -> int:
        return int(x * (1 << bits) + 0.5)

    half, centre = 1 << (bits - 1), 128 << bits
    y = (fixed(0.29900) * r + fixed(0.58700) * g + fixed(0.11400) * b + half) >> bits
    cb = (-fixed(0.16874) * r - fixed(0.33126) * g + fixed(0.50000) * b + centre + half - 1) >> bits
    cr = (fixed(0.50000) * r - fixed(0.41869) * g - fixed(0.08131) * b + centre + half - 1) >> bits
    colours: npt.NDArray[np.uint8] = np.stack([y, cb, cr], axis=-1).astype(np.uint8)
    return colours


TABLE = _table()  # uint8[256, 3], index 0 coldest
# The table in JPEG's colours: a JPEG image drawn in them spares the encoder
# converting every pixel, the same file for the same pixels.
YCBCR_TABLE = ycbcr(TABLE)


def colour_range(minimum: float, maximum: float, minimum_span: float = 1.0) -> tuple[float, float]:
    """A display range covering ``minimum`` to ``maximum``, at least ``minimum_span`` wide
    (so noise on a uniform scene is not stretched over the whole scale)."""
    if maximum - minimum < minimum_span:
        middle = (minimum + maximum) / 2
        return middle - minimum_span / 2, middle + minimum_span / 2
    return minimum, maximum


def indices(values: npt.ArrayLike, low: float, high: float) -> npt.NDArray[np.intp]:
    """Table indices (0..255) for ``values`` shown on the range ``low``..``high``."""
    scaled = (np.asarray(values, dtype=np.float64) - low) / (high - low)
    scaled = np.nan_to_num(scaled, nan=0.0, posinf=1.0, neginf=0.0)
    found: npt.NDArray[np.intp] = np.clip(np.rint(scaled * (SIZE - 1)), 0, SIZE - 1).astype(np.intp)
    return found
