"""``qir7311 record``: the EEPROM image and the raw frames of a session, to one file."""

from __future__ import annotations

import contextlib
import sys

from . import SUMMARIES, options
from .sensor import message, open_camera



def register(commands) -> None:
    parser = commands.add_parser("record", parents=options.live(), help=SUMMARIES["record"])
    parser.add_argument("-o", "--output", required=True, help="recording file (.npz)")
    parser.add_argument("--frames", type=options.integer(1), default=10, help="pictures to record (default 10)")
    parser.set_defaults(run=run)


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


class _Interrupts:
    """Ctrl-C during a recording, handled so that what was taken is saved whole.

    Before the stream runs, Ctrl-C stops the command (nothing taken yet).
    While it runs, Ctrl-C ends the stream: the pictures taken so far come out
    of its queue, each with its two frames, and are saved. While they are
    saved, Ctrl-C is ignored. The handler never interrupts the recording
    between two steps of its own.
    """

    def __init__(self):
        self.interrupted = False
        self.stream = None
        self.saving = False

    def __enter__(self):
        import signal

        self._previous = signal.signal(signal.SIGINT, self._handle)
        return self

    def _handle(self, signum, frame):
        if self.saving:
            return
        self.interrupted = True
        if self.stream is None:
            raise KeyboardInterrupt
        self.stream.stop(wait=False)

    def __exit__(self, *exc):
        import signal

        signal.signal(signal.SIGINT, self._previous)


def run(args) -> int:
    import datetime

    import numpy as np

    from .. import __version__, emulate, outputs, render
    from ..errors import QIR7311Error
    from ..recording import Recording
    from ..sources import BusSource, RecordingSource, device_path

    with contextlib.ExitStack() as files:
        (output,) = outputs.outputs(files, args.output)
        # Each picture knows its two frames: a picture is taken with them in one step.
        pictures = []
        failure = None
        progress = _Progress(args.frames, "recording pictures")
        interrupts = _Interrupts()
        try:
            files.enter_context(interrupts)
            source = RecordingSource(BusSource(args.address, device_path(args.bus)))
            with open_camera(args, source) as camera:
                settings = {
                    "refresh_rate": int(camera.refresh_rate),
                    "resolution": camera.resolution,
                    "pattern": camera.pattern,
                }
                first = len(source.frames)  # the stream numbers its frames from here
                # The queue holds every picture: a recording drops none.
                interrupts.stream = camera.stream(queue_size=args.frames)
                with interrupts.stream as stream:
                    for picture in stream:
                        pictures.append(picture)
                        progress.update(len(pictures))
                        if len(pictures) == args.frames:
                            break
        except KeyboardInterrupt:
            interrupts.interrupted = True
        except (QIR7311Error, OSError) as exc:
            failure = message(exc, args)
        finally:
            interrupts.saving = True
            progress.end()
        interrupted = interrupts.interrupted and len(pictures) < args.frames
        if not pictures:
            print(f"qir7311: {'interrupted' if interrupted else 'error: ' + failure}: nothing saved", file=sys.stderr)
            return 130 if interrupted else 1
        numbers = [first + number for picture in pictures for number in picture.frames]
        metadata = {
            "source": source.describe(),
            "address": args.address,
            "device": source.device,
            "settings": settings,
            "emissivity": camera.emissivity,
            "reflected_temperature": camera.reflected_temperature,
            "repair": camera.repair,
            "allow_defects": args.allow_defects,
            "calibration_status": camera.calibration_status,
            "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "tool": f"qir7311 {__version__}",
            "emulated": emulate.running_emulated(),
        }
        if interrupted or failure:
            why = "interrupted" if interrupted else failure
            metadata["stopped"] = f"after {len(pictures)} of {args.frames} pictures: {why}"
        recording = Recording(
            source.eeprom,
            np.array([source.frames[number] for number in numbers]),
            np.array([source.timestamps[number] for number in numbers]),
            metadata,
            np.array([picture.temperatures for picture in pictures]),
        )
        output.write(recording.to_bytes())
        output.commit()
    saved = f"saved the {len(pictures)} of {args.frames} pictures taken to {args.output}"
    if interrupted:
        print(f"qir7311: interrupted: {saved}", file=sys.stderr)
        return 130
    if failure:
        print(f"qir7311: error: {failure}; {saved}", file=sys.stderr)
        return 1
    span = recording.timestamps[-1] - recording.timestamps[0]
    print(f"{args.output}: {len(pictures)} pictures from {len(numbers)} frames in {span:.2f} s")
    for line in render.summary_lines(pictures[-1].temperatures, pictures[-1].ambient):
        print(line)
    return 0
