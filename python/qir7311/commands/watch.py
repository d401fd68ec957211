"""``qir7311 watch``: the live view in the terminal, in 24-bit colour; Ctrl-C stops it."""

from __future__ import annotations

import sys
import time

from . import SUMMARIES, options
from .sensor import open_camera



def register(commands) -> None:
    parser = commands.add_parser("watch", parents=options.live(), help=SUMMARIES["watch"])
    parser.add_argument("--frames", type=options.integer(1), help="stop after this many pictures")
    parser.add_argument(
        "--width",
        type=options.integer(1),
        default=2,
        help="character cells per sensor column (default 2, as far as they fit)",
    )
    parser.add_argument(
        "--range", nargs=2, type=options.finite, metavar=("LOW", "HIGH"), help="fixed colour range in C"
    )
    parser.set_defaults(run=run)


def status_line(rate: float, ambient: float, s, pictures: int, width: int) -> str:
    """The status under the live view, as much of it as fits in ``width`` characters."""
    full = (
        f"{rate:5.2f} pictures/s  ambient {ambient:6.2f} C  min {s.minimum:6.2f} C  "
        f"max {s.maximum:6.2f} C  centre {s.centre:6.2f} C  [{pictures}]"
    )
    if len(full) <= width:
        return full
    fields = {
        "rate": f"{rate:5.2f}/s",
        "ambient": f"ambient {ambient:5.1f} C",
        "min": f"min {s.minimum:5.1f}",
        "max": f"max {s.maximum:5.1f}",
        "centre": f"centre {s.centre:5.1f} C",
        "count": f"[{pictures}]",
    }
    for least_needed in ("ambient", "rate", "centre"):
        line = "  ".join(fields.values())
        if len(line) <= width:
            return line
        del fields[least_needed]
    return "  ".join(fields.values())[:width]


def run(args) -> int:
    import shutil

    import numpy as np

    from .. import render

    out = sys.stdout
    pictures = 0
    rate = 0.0
    columns = None
    with open_camera(args) as camera:
        out.write("\x1b[2J\x1b[?25l")
        try:
            last = time.monotonic()
            while args.frames is None or pictures < args.frames:
                picture = camera.read_frame(copy=False)
                now = time.monotonic()
                elapsed, last = now - last, now
                if elapsed > 0:
                    rate = 1 / elapsed if pictures == 0 else 0.8 * rate + 0.2 / elapsed
                pictures += 1
                if shutil.get_terminal_size().columns != columns:
                    columns = shutil.get_terminal_size().columns
                    out.write("\x1b[2J")  # a resized terminal: redraw from a blank screen
                    # --width cells per sensor column as far as they fit; a terminal
                    # narrower than the picture shows a sample of its columns.
                    cells = max(1, min(args.width, columns // render.COLUMNS))
                    shown = np.linspace(0, render.COLUMNS - 1, min(render.COLUMNS, columns)).round().astype(int)
                low, high = args.range if args.range else render.colormap.colour_range(picture)
                s = render.spots(picture)
                lines = render.terminal_frame(picture[:, shown], low, high, cells)
                lines.append(render.terminal_scale(low, high, len(shown) * cells))
                lines.append(status_line(rate, camera.ambient_temperature, s, pictures, columns))
                out.write("\x1b[H" + "\x1b[K\n".join(lines) + "\x1b[K\n")
                out.flush()
        except KeyboardInterrupt:
            pass
        finally:
            out.write("\x1b[0m\x1b[?25h\n")
            out.flush()
    return 0
