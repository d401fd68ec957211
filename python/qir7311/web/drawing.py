"""A picture's image drawn for a viewer: the scale unless it asks for another, and how many at once."""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .hub import Shot

SCALE_DEFAULT = {"png": 20, "jpg": 20, "mjpeg": 10}
# Images drawn at once, whatever the number of viewers asking: a drawing at
# scale 32 passes through some megabytes, and a board's one core draws no
# faster two at a time. The others wait their turn, holding no image memory.
DRAWING = threading.BoundedSemaphore(2)


def drawn(shot: Shot, kind: str, scale: int) -> bytes:
    """The picture's image as ``kind`` ("PNG" or "JPEG") file contents, drawn in turn."""
    with DRAWING:
        return shot.image(kind, scale)
