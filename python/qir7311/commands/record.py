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


def run(args) -> int:
    import datetime

    import numpy as np

    from .. import __version__, emulate, outputs, render
    from ..errors import QIR7311Error
    from ..recording import Recording
    from ..sources import BusSource, RecordingSource, device_path

    with contextlib.ExitStack() as files:
        (output,) = outputs.outputs(files, args.output)
        source = RecordingSource(BusSource(args.address, device_path(args.bus)))
        pictures = []
        used = 0  # frames that made the pictures; a picture cut short leaves more
        interrupted, failure = False, None
        progress = _Progress(args.frames, "recording pictures")
        with open_camera(args, source) as camera:
            settings = {
                "refresh_rate": camera.refresh_rate,
                "resolution": camera.resolution,
                "pattern": camera.pattern,
            }
            try:
                for done in range(1, args.frames + 1):
                    pictures.append(camera.read_frame())
                    used = len(source.frames)
                    ambient = camera.ambient_temperature
                    progress.update(done)
            except KeyboardInterrupt:
                interrupted = True
            except (QIR7311Error, OSError) as exc:
                failure = message(exc, args)
            finally:
                progress.end()
            # From here on what was taken is saved whole: Ctrl-C waits until it is.
            files.enter_context(outputs.uninterrupted())
        if not pictures:
            print(f"qir7311: {'interrupted' if interrupted else 'error: ' + failure}: nothing saved", file=sys.stderr)
            return 130 if interrupted else 1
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
            np.array(source.frames[:used]),
            np.array(source.timestamps[:used]),
            metadata,
            np.array(pictures),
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
    span = source.timestamps[used - 1] - source.timestamps[0]
    print(f"{args.output}: {len(pictures)} pictures from {used} frames in {span:.2f} s")
    for line in render.summary_lines(pictures[-1], ambient):
        print(line)
    return 0
