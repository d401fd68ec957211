"""``qir7311 record``: the EEPROM image and the raw frames of a session, to one file."""

from __future__ import annotations

import contextlib
import os
import signal
import sys

from . import SUMMARIES, options
from .sensor import message, open_camera
from .stopping import exit_status, stop_on_signals

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    import argparse
    from typing import Any, Callable

    import numpy.typing as npt

    from ..recording import StreamWriter
    from ..stream import Picture
    from . import Commands


def register(commands: Commands) -> None:
    parser = commands.add_parser("record", parents=options.live(), help=SUMMARIES["record"])
    parser.add_argument("-o", "--output", required=True, help=f"recording file ({SUFFIX}), written as the pictures come")
    parser.add_argument(
        "--frames", type=options.integer(1), help="pictures to record (default 10, or no limit with --duration)"
    )
    parser.add_argument("--duration", type=options.positive, metavar="SECONDS", help="stop after this many seconds")
    parser.add_argument(
        "--rotate", type=options.positive, metavar="SECONDS",
        help="a new file every SECONDS, numbered: NAME-0001.qrec, NAME-0002.qrec, ... (for logging)",
    )
    parser.set_defaults(run=run)


SUFFIX = ".qrec"
# Pictures waiting between the stream and the disk: a slow write drops
# (and counts) the oldest rather than letting memory grow.
QUEUE = 256  # about 1.7 MB of frames; 8 s of a disk stall at 64 Hz


class _Rotating:
    """Recording files in turn, each a whole recording of at most ``seconds``:
    the stem of ``path`` numbered from 1. A part ends with its end block
    naming the next, which is made (and so may fail) when its first picture comes."""

    def __init__(self, path: str, seconds: float, clock: Callable[[], float]):
        from ..recording import StreamWriter

        self._make, self.stem, self.seconds, self.clock = StreamWriter, path[: -len(SUFFIX)], seconds, clock
        self.part = 1
        self.writer = StreamWriter(self.name(1))

    def name(self, part: int) -> str:
        return f"{self.stem}-{part:04d}{SUFFIX}"

    def begin(self, eeprom: npt.ArrayLike, metadata: dict[str, Any]) -> None:
        self.head = (eeprom, metadata)
        self.writer.begin(eeprom, metadata)
        self.started = self.clock()

    def add(self, *picture: npt.ArrayLike) -> None:
        if self.writer.pictures and self.clock() - self.started >= self.seconds:
            self.writer.finish(pictures=self.writer.pictures, next=os.path.basename(self.name(self.part + 1)))
            self.part += 1
            self.writer = self._make(self.name(self.part))
            self.writer.begin(*self.head)
            self.started = self.clock()
        self.writer.add(*picture)

    def finish(self, **end: object) -> None:
        self.writer.finish(**end)

    def discard(self) -> None:
        self.writer.discard()

    def __enter__(self) -> _Rotating:
        return self

    def __exit__(self, *exc: object) -> None:
        self.discard()


class _Progress:
    """Progress of a long operation on standard error: one updated line on a
    terminal, a line every tenth of the way otherwise."""

    def __init__(self, total: int, what: str):
        self.total, self.what = total, what
        self.tty = sys.stderr.isatty()
        self.step = max(1, total // 10)
        self.open = False  # a line on the terminal awaits its end

    def update(self, done: int) -> None:
        if self.tty:
            sys.stderr.write(f"\r{self.what} {done}/{self.total}")
            self.open = True
        elif done % self.step == 0 or done == self.total:
            sys.stderr.write(f"{self.what} {done}/{self.total}\n")
        if done == self.total:
            self.end()
        sys.stderr.flush()

    def end(self) -> None:
        if self.open:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.open = False


def run(args: argparse.Namespace) -> int:
    import datetime
    import time

    from .. import __version__, emulate, render
    from ..errors import QIR7311Error, UsageError
    from ..recording import StreamWriter
    from ..i2c_node import device_path

    if not args.output.endswith(SUFFIX) and not args.output.startswith("/dev/"):
        raise UsageError(f"{args.output}: a recording is named *{SUFFIX}")
    if args.rotate and not args.output.endswith(SUFFIX):
        raise UsageError(f"{args.output}: --rotate numbers files named *{SUFFIX}, not a device")
    limit = args.frames if args.frames is not None else (None if args.duration else 10)
    with contextlib.ExitStack() as files:
        writer: _Rotating | StreamWriter
        if args.rotate:
            writer = files.enter_context(_Rotating(args.output, args.rotate, time.monotonic))
        else:
            writer = files.enter_context(StreamWriter(args.output))
        last: Picture | None
        failure: str | None
        taken, last, failure, dropped = 0, None, None, 0
        counts: dict[str, object] = {}  # the stream's faults ridden over, for the metadata
        progress = _Progress(limit, "recording pictures") if limit else None
        # A signal, handled so that what was taken is saved whole. Before the
        # stream runs, it stops the command (nothing taken yet). While the
        # stream runs, it ends the stream: the pictures taken so far come out
        # of its queue, each with its two frames, and are saved. While they
        # are saved, signals are ignored. A signal never interrupts the
        # recording between two steps of its own.
        stopped_by: int | None
        stop, stopped_by = stop_on_signals(), None
        try:
            files.enter_context(stop)
            with open_camera(args) as camera:
                writer.begin(camera.eeprom, {
                    "source": camera.source.describe(),
                    "address": args.address,
                    "device": device_path(args.bus),
                    "settings": {
                        "refresh_rate": int(camera.refresh_rate),
                        "resolution": camera.resolution,
                        "pattern": camera.pattern,
                    },
                    "emissivity": camera.emissivity,
                    "reflected_temperature": camera.reflected_temperature,
                    "repair": camera.repair,
                    "allow_defects": args.allow_defects,
                    "calibration_status": camera.calibration_status,
                    "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                    "tool": f"qir7311 {__version__}",
                    "emulated": emulate.running_emulated(),
                })
                ends = time.monotonic() + args.duration if args.duration else None
                stream = camera.stream(queue_size=min(limit or QUEUE, QUEUE), raw=True)
                stop.gently(lambda: stream.stop(wait=False))
                with stream:
                    for picture in stream:
                        assert picture.raw is not None  # asked for
                        writer.add(picture.raw.words, picture.raw.timestamps, picture.temperatures)
                        taken, last, dropped = taken + 1, picture, picture.dropped
                        counts = {"overtaken": stream.overtaken, "failed": stream.failed, "damaged": stream.damaged,
                                  "realtime": stream.realtime}
                        if progress:
                            progress.update(taken)
                        if taken == limit or (ends and time.monotonic() >= ends):
                            break
        except KeyboardInterrupt as exc:  # Stopped, or Ctrl-C before the handlers were in place
            stopped_by = getattr(exc, "signum", signal.SIGINT)
        except (QIR7311Error, OSError) as exc:
            failure = message(exc, args)
        finally:
            stop.hold()
            if progress:
                progress.end()
        stopped_by = stopped_by or stop.signum
        interrupted = stopped_by is not None and taken != limit
        if not taken:
            print(f"qir7311: {'interrupted' if interrupted else f'error: {failure}'}: nothing saved", file=sys.stderr)
            return exit_status(stopped_by) if interrupted and stopped_by is not None else 1
        of = f" of {limit}" if limit else ""
        end: dict[str, object] = {"pictures": taken, "dropped": dropped, **counts}
        if interrupted or failure:
            end["stopped"] = f"after {taken}{of} pictures: {'interrupted' if interrupted else failure}"
        # A failed disk keeps the pictures written, and the failure is told already.
        with contextlib.suppress(OSError):
            writer.finish(**end)
    where = f"{writer.name(1)} to {writer.name(writer.part)}" if isinstance(writer, _Rotating) else args.output
    saved = f"saved the {taken}{of} pictures taken to {where}"
    if interrupted and stopped_by is not None:
        print(f"qir7311: interrupted: {saved}", file=sys.stderr)
        return exit_status(stopped_by)
    if failure:
        print(f"qir7311: error: {failure}; {saved}", file=sys.stderr)
        return 1
    print(f"{where}: {taken} pictures" + (f", {dropped} dropped by a slow disk" if dropped else ""))
    assert last is not None  # a picture was taken
    for line in render.summary_lines(last.temperatures, last.ambient):
        print(line)
    return 0
