"""False colours for temperatures: a perceptually ordered black-purple-orange-yellow
scale in the manner of "inferno", whose brightness rises steadily with temperature,
so a picture also reads correctly in grey scale and for colour-blind viewers.
"""

from __future__ import annotations

import numpy as np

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


def _table() -> np.ndarray:
    positions = np.linspace(0.0, 1.0, len(ANCHORS))
    steps = np.linspace(0.0, 1.0, SIZE)
    channels = [np.interp(steps, positions, ANCHORS[:, c]) for c in range(3)]
    return np.rint(np.stack(channels, axis=1)).astype(np.uint8)


TABLE = _table()  # uint8[256, 3], index 0 coldest
PALETTE = TABLE.tobytes()  # the same as an image palette


def colour_range(minimum: float, maximum: float, minimum_span: float = 1.0) -> tuple[float, float]:
    """A display range covering ``minimum`` to ``maximum``, at least ``minimum_span`` wide
    (so noise on a uniform scene is not stretched over the whole scale)."""
    if maximum - minimum < minimum_span:
        middle = (minimum + maximum) / 2
        return middle - minimum_span / 2, middle + minimum_span / 2
    return minimum, maximum


def indices(values: np.ndarray, low: float, high: float) -> np.ndarray:
    """Table indices (0..255) for ``values`` shown on the range ``low``..``high``."""
    scaled = (np.asarray(values, dtype=np.float64) - low) / (high - low)
    scaled = np.nan_to_num(scaled, nan=0.0, posinf=1.0, neginf=0.0)
    return np.clip(np.rint(scaled * (SIZE - 1)), 0, SIZE - 1).astype(np.intp)
