"""``qir7311 watch``: the live view in the terminal, in 24-bit colour; Ctrl-C stops it.

The pictures come from the camera's stream, so the view shows every picture
the bus carries while the terminal draws; the status gives the rate achieved
against the selected one, and says when the bus cannot keep up. A signal ends
the view (``stopping``), the cursor shown again. Into a pipe or a file the view
writes one line of figures per picture and no escape codes.
"""

from __future__ import annotations

import sys

from . import SUMMARIES, options
from .sensor import open_camera
from .stopping import stop_on_signals

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    import argparse

    from ..spots import Spots
    from ..stream import Picture, Stream
    from . import Commands


def register(commands: Commands) -> None:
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


# Achieved below this share of the selected rate, after the first seconds, the
# bus is not keeping up with the sensor.
KEEPING_UP = 0.9
SETTLE_SECONDS = 2.0


def rate_text(achieved: float, selected: float, behind: bool) -> str:
    text = f"{achieved:5.2f} of {selected:g} pictures/s"
    return text + " (the bus cannot keep up)" if behind else text


def counts_text(stream: Stream) -> str:
    """What the stream lost or rode over: pictures dropped for a slow terminal,
    frame reads overtaken, transfers failed and frames damaged, each read again."""
    return f"dropped {stream.dropped}  overtaken {stream.overtaken}  failed {stream.failed}  damaged {stream.damaged}"


def status_line(rate: str, ambient: float, s: Spots, pictures: int, width: int, counts: str = "") -> str:
    """The status under the live view, as much of it as fits in ``width`` characters."""
    from ..render import celsius
    from .figures import figures

    full = f"{rate}  {figures(ambient, s, 8)}  [{pictures}]" + (f"  {counts}" if counts else "")
    if len(full) <= width:
        return full
    fields = {
        "rate": rate.replace(" pictures", ""),
        "ambient": f"ambient {ambient:5.1f} C",
        "min": f"min {s.minimum:5.1f}",
        "max": f"max {s.maximum:5.1f}",
        "centre": f"centre {celsius(s.centre, 7, 1)}",
        "count": f"[{pictures}]",
    }
    if counts:
        # Only the figures, in the order of the full line: dropped/overtaken/failed.
        fields["counts"] = "lost " + "/".join(counts.split()[1::2])
    for least_needed in ("ambient", "counts", "rate", "centre"):
        line = "  ".join(fields.values())
        if len(line) <= width:
            return line
        fields.pop(least_needed, None)  # "counts" only where the stream has them
    return "  ".join(fields.values())[:width]


class _Rate:
    """Pictures per second over the last few seconds, against the selected refresh rate."""

    def __init__(self, selected: float):
        self.selected = selected
        self.times: list[float] = []

    def add(self, timestamp: float) -> None:
        self.times.append(timestamp)
        while len(self.times) > 2 and self.times[-1] - self.times[0] > 4 * SETTLE_SECONDS:
            del self.times[0]

    @property
    def achieved(self) -> float:
        if len(self.times) < 2:
            return 0.0
        return (len(self.times) - 1) / (self.times[-1] - self.times[0])

    @property
    def behind(self) -> bool:
        settled = len(self.times) > 2 and self.times[-1] - self.times[0] >= SETTLE_SECONDS
        return settled and self.achieved < KEEPING_UP * self.selected


def run(args: argparse.Namespace) -> int:
    from ..spots import spots
    from .figures import figures

    out = sys.stdout
    terminal = out.isatty()
    pictures = 0
    with stop_on_signals() as stop:
        with open_camera(args) as camera:
            rate = _Rate(camera.refresh_rate.hz / 2)
            # Two pictures wait at most: a terminal slower than the sensor shows the newest.
            # Once it runs, a signal ends the stream: the view stops between two pictures.
            stream = camera.stream(queue_size=2)
            stop.gently(lambda: stream.stop(wait=False))
            with stream:
                if terminal:
                    out.write("\x1b[2J\x1b[?25l")
                try:
                    view = _View(args) if terminal else None
                    for picture in stream:
                        pictures += 1
                        rate.add(picture.timestamp)
                        text = rate_text(rate.achieved, rate.selected, rate.behind)
                        counts = counts_text(stream)
                        if view is not None:
                            out.write(view.frame(picture, text, pictures, counts))
                        else:
                            s = spots(picture.temperatures)
                            out.write(f"picture {pictures}: {text}  {figures(picture.ambient, s)}  {counts}\n")
                        out.flush()
                        if args.frames is not None and pictures >= args.frames:
                            break
                finally:
                    if terminal:
                        out.write("\x1b[0m\x1b[?25h\n")
                        out.flush()
    return stop.status()


class _View:
    """The picture in colour, fitted to the terminal, with its scale and status."""

    def __init__(self, args: argparse.Namespace):
        self.args = args
        self.columns: int | None = None

    def frame(self, picture: Picture, rate: str, pictures: int, counts: str = "") -> str:
        import shutil

        import numpy as np

        from .. import colormap, render
        from ..spots import COLUMNS, spots

        text = ""
        columns = shutil.get_terminal_size().columns
        if columns != self.columns:
            self.columns = columns
            text = "\x1b[2J"  # a resized terminal: redraw from a blank screen
            # --width cells per sensor column as far as they fit; a terminal
            # narrower than the picture shows a sample of its columns.
            self.cells = max(1, min(self.args.width, columns // COLUMNS))
            self.shown = np.linspace(0, COLUMNS - 1, min(COLUMNS, columns)).round().astype(int)
        temperatures = picture.temperatures
        s = spots(temperatures)
        low, high = self.args.range if self.args.range else colormap.colour_range(s.minimum, s.maximum)
        lines = render.terminal_frame(temperatures[:, self.shown], low, high, self.cells)
        lines.append(render.terminal_scale(low, high, len(self.shown) * self.cells))
        lines.append(status_line(rate, picture.ambient, s, pictures, columns, counts))
        return text + "\x1b[H" + "\x1b[K\n".join(lines) + "\x1b[K\n"
