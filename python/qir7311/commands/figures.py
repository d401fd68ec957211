"""A picture's figures on one line, as the live view and the replay print them."""

from __future__ import annotations

from ..render import celsius

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    from ..spots import Spots


def figures(ambient: float, s: Spots, width: int = 0) -> str:
    """Ambient, minimum, maximum and centre of a picture whose spots are ``s``;
    each value right-aligned in ``width`` (a status line redrawn in place keeps
    its fields where they were)."""
    return (
        f"ambient {celsius(ambient, width)}  min {celsius(s.minimum, width)}  "
        f"max {celsius(s.maximum, width)}  centre {celsius(s.centre, width)}"
    )
