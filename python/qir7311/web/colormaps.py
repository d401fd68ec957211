"""The colour maps the live page offers, as anchor colours from coldest to hottest.

The page interpolates each linearly into a table of 256 colours, as the
tool's own map (``qir7311.colormap``, first here) is made.
"""

from __future__ import annotations

from .. import colormap

MAPS = {
    "inferno": colormap.ANCHORS.astype(int).tolist(),
    # The "ironbow" of thermal cameras: black through violet, red and yellow to white.
    "iron": [
        [0, 0, 0], [32, 0, 96], [112, 0, 150], [176, 16, 128], [224, 64, 48],
        [250, 128, 0], [255, 192, 32], [255, 240, 160], [255, 255, 255],
    ],
    # Blue to red through green: most hues, for telling close temperatures apart.
    "rainbow": [
        [0, 0, 128], [0, 0, 255], [0, 160, 255], [0, 255, 160], [160, 255, 0],
        [255, 200, 0], [255, 96, 0], [200, 0, 0], [128, 0, 0],
    ],
    # "White hot", as many thermal cameras show by default.
    "grey": [[0, 0, 0], [255, 255, 255]],
}
