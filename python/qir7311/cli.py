"""The qir7311 command-line tool: ``python3 -m qir7311 COMMAND [options]``.

    snapshot   one complete picture to a false-colour image (and .npy / .csv)
    watch      live view in the terminal (24-bit colour), Ctrl-C to stop
    info       the sensor's settings and its calibration summary
    record     the EEPROM image and the raw frames of a session to one file
    replay     a recording, computed again through the library (no bus)

Every command that talks to the sensor takes --emulate to run against the
emulated sensor.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import math
import os
import shutil
import signal
import sys
import time

import numpy as np

from . import __version__, _library, emulate, outputs, render
from .camera import ABSOLUTE_ZERO, DEFAULT_EMISSIVITY, REFLECTED_TEMPERATURE_MAX, REFLECTED_TEMPERATURE_OFFSET, Camera
from .errors import FrameOvertakenError, QIR7311Error, error_class
from .recording import Recording
from .sources import BusSource, EndOfRecording, ReadOnlySettingError, RecordedSource, RecordingSource, device_path

MAX_SCALE = 64
# Readout noise given to the emulated built-in scene in the live view, in raw
# counts: about 0.12 C per pixel, as a real sensor shows, so the view visibly
# lives. Snapshots and recordings keep the scene's exact readings.
LIVE_NOISE_COUNTS = 3
# Calibration defects that --allow-defects lets a session go on with.
DEFECT_CODES = (-3, -4, -5, -6)
OVERTAKEN_HINT = (
    "; the bus clock may be too slow for the refresh-rate code: lower --refresh-rate (at 100 kHz the sensor "
    "follows codes up to 3, at 400 kHz up to 5, at 1 MHz all) or raise the bus clock "
    "(a code once set stays in the sensor until power-off)"
)


# -- option values ---------------------------------------------------------
#
# Each raises ArgumentTypeError with its own message, which argparse shows after
# the option's name (a ValueError would show the function's name instead).


def _finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text}")
    return value


def _integer(low: int | None = None, high: int | None = None):
    def parse(text: str) -> int:
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text}") from None
        if (low is not None and value < low) or (high is not None and value > high):
            bounds = f"at least {low}" if high is None else f"{low} to {high}"
            raise argparse.ArgumentTypeError(f"must be {bounds}, not {text}")
        return value

    return parse


def _address(text: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an address: {text}") from None
    if not 0 <= value <= 0x7F:
        raise argparse.ArgumentTypeError(f"not a 7-bit I2C address: {text}")
    return value


def _emissivity(text: str) -> float:
    value = _finite(text)
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"must lie in (0, 1], not {text}")
    return value


def _celsius(text: str) -> float:
    value = _finite(text)
    if not ABSOLUTE_ZERO < value < REFLECTED_TEMPERATURE_MAX:
        raise argparse.ArgumentTypeError(
            f"must lie above absolute zero ({ABSOLUTE_ZERO:g} C) and below {REFLECTED_TEMPERATURE_MAX:g} C, not {text}"
        )
    return value


# -- the parser ----------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):
        # One line, as every error of the tool; --help shows the usage.
        self.exit(2, f"qir7311: error: {message} (see {self.prog} --help)\n")


def _option_group(title: str) -> tuple[argparse.ArgumentParser, argparse._ArgumentGroup]:
    parent = argparse.ArgumentParser(add_help=False)
    return parent, parent.add_argument_group(title)


def _sensor_options() -> argparse.ArgumentParser:
    parent, sensor = _option_group("sensor")
    sensor.add_argument("-a", "--address", type=_address, default=0x33, help="7-bit I2C address (default 0x33)")
    sensor.add_argument("-b", "--bus", default="1", help="I2C bus number or adapter node (default 1: /dev/i2c-1)")
    sensor.add_argument("-r", "--refresh-rate", type=_integer(0, 7), help="set the refresh-rate code (0-7) first")
    sensor.add_argument(
        "--retries", type=_integer(0), default=2, help="retries of an overtaken frame read (default 2)"
    )
    return parent


def _defect_options() -> argparse.ArgumentParser:
    parent, calibration = _option_group("calibration")
    calibration.add_argument(
        "--allow-defects", action="store_true", help="go on when the calibration reports pixel defects"
    )
    return parent


def _measurement_options() -> argparse.ArgumentParser:
    parent, optics = _option_group("measurement")
    optics.add_argument(
        "-e", "--emissivity", type=_emissivity, help=f"emissivity of the scene (default {DEFAULT_EMISSIVITY})"
    )
    optics.add_argument(
        "-t",
        "--reflected-temperature",
        type=_celsius,
        metavar="CELSIUS",
        help=f"reflected temperature (default: ambient {REFLECTED_TEMPERATURE_OFFSET:+g} C)",
    )
    optics.add_argument("--no-repair", action="store_true", help="leave broken and outlier pixels as measured")
    return parent


def _emulation_options() -> argparse.ArgumentParser:
    parent, emulation = _option_group("emulation")
    emulation.add_argument("--emulate", action="store_true", help="run against the emulated sensor")
    emulation.add_argument("--scene", metavar="FILE", help="scene file for the emulated sensor (24 x 32 temperatures)")
    emulation.add_argument("--eeprom", metavar="FILE", help="EEPROM image for the emulated sensor")
    return parent


# Commands that leave out option groups say why, when such an option is given.
REFUSED = {
    "info": "info shows settings and calibration, no temperatures",
    "replay": "replay computes a recording again, with no sensor",
}


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="qir7311", description="QIR7311 thermal camera: pictures, live view, recordings.")
    parser.add_argument("--version", action="version", version=f"qir7311 {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    sensor, defects, measurement, emulation = (
        _sensor_options(),
        _defect_options(),
        _measurement_options(),
        _emulation_options(),
    )
    live = [sensor, defects, measurement, emulation]

    snapshot = commands.add_parser("snapshot", parents=live, help="one picture to an image file")
    snapshot.add_argument(
        "-o", "--output", default="snapshot.png", help="image file, .png, .jpg, ... (default snapshot.png)"
    )
    snapshot.add_argument(
        "--scale", type=_integer(1, MAX_SCALE), default=20, help="image pixels per sensor pixel (default 20)"
    )
    snapshot.add_argument("--npy", metavar="FILE", help="also save the temperatures as a numpy .npy array")
    snapshot.add_argument("--csv", metavar="FILE", help="also save the temperatures as CSV (24 lines of 32)")
    snapshot.add_argument(
        "--text", action="store_true", help=f"also print a text heatmap, coldest to hottest '{render.TEXT_SHADES}'"
    )
    snapshot.set_defaults(run=run_snapshot)

    watch = commands.add_parser("watch", parents=live, help="live view in the terminal")
    watch.add_argument("--frames", type=_integer(1), help="stop after this many pictures")
    watch.add_argument(
        "--width", type=_integer(1), default=2, help="character cells per sensor column (default 2, as far as they fit)"
    )
    watch.add_argument("--range", nargs=2, type=_finite, metavar=("LOW", "HIGH"), help="fixed colour range in C")
    watch.set_defaults(run=run_watch)

    info = commands.add_parser("info", parents=[sensor, defects, emulation], help="settings and calibration summary")
    info.set_defaults(run=run_info, emissivity=None, reflected_temperature=None, no_repair=False)

    record = commands.add_parser("record", parents=live, help="record a session to a file")
    record.add_argument("-o", "--output", required=True, help="recording file (.npz)")
    record.add_argument("--frames", type=_integer(1), default=10, help="pictures to record (default 10)")
    record.set_defaults(run=run_record)

    replay = commands.add_parser(
        "replay", parents=[defects, measurement], help="compute a recording again, without a bus"
    )
    replay.add_argument("recording", help="recording file made by the record command")
    replay.add_argument("-o", "--output", help="image of one picture, .png, .jpg, ... (see --index)")
    replay.add_argument("--index", type=_integer(), default=-1, help="picture for --output (default: the last)")
    replay.add_argument(
        "--scale", type=_integer(1, MAX_SCALE), default=20, help="image pixels per sensor pixel (default 20)"
    )
    replay.add_argument("--npy", metavar="FILE", help="save all pictures as a numpy array [N, 24, 32]")
    replay.add_argument("-q", "--quiet", action="store_true", help="print no line per picture")
    replay.set_defaults(run=run_replay, emulate=False, scene=None, eeprom=None)
    return parser


def _options_of(*parents: argparse.ArgumentParser) -> set[str]:
    return {option for parent in parents for action in parent._actions for option in action.option_strings}


def parse_arguments(parser: argparse.ArgumentParser, argv: list[str]) -> argparse.Namespace:
    args, extra = parser.parse_known_args(argv)

    def refuse(message: str):
        _Parser(prog=f"qir7311 {args.command}").error(message)

    if extra:
        given = [word.split("=", 1)[0] if word.startswith("--") else word[:2] for word in extra if word[:1] == "-"]
        known = _options_of(_sensor_options(), _measurement_options(), _emulation_options())
        refused = [option for option in given if option in known]
        if refused and args.command in REFUSED:
            refuse(f"{args.command} does not take {', '.join(refused)}: {REFUSED[args.command]}")
        refuse(f"unrecognized arguments: {' '.join(extra)}")
    if (args.scene or args.eeprom) and not args.emulate:
        refuse("--scene and --eeprom choose what the emulated sensor sees: add --emulate")
    if getattr(args, "range", None) and not args.range[0] < args.range[1]:
        refuse(f"--range {args.range[0]:g} {args.range[1]:g}: LOW must lie below HIGH")
    return args


# -- the sensor -----------------------------------------------------------------


def _open_camera(args, source=None) -> Camera:
    camera = Camera(
        args.address,
        device_path(args.bus),
        emissivity=args.emissivity if args.emissivity is not None else DEFAULT_EMISSIVITY,
        reflected_temperature=args.reflected_temperature,
        repair=not args.no_repair,
        retries=args.retries,
        strict=not args.allow_defects,
        source=source,
    )
    if args.refresh_rate is not None:
        camera.refresh_rate = args.refresh_rate
    return camera


def _message(exc: Exception) -> str:
    """The one-line error for ``exc``, with what the user can do about it."""
    if isinstance(exc, FrameOvertakenError):
        return f"{exc}{OVERTAKEN_HINT}"
    if isinstance(exc, QIR7311Error) and exc.code in DEFECT_CODES:
        return f"{exc} (--allow-defects goes on with them)"
    return str(exc)


# -- the commands ---------------------------------------------------------------


def run_snapshot(args) -> int:
    kind = render.image_format(args.output)
    with contextlib.ExitStack() as files:
        image, npy, csv = outputs.outputs(files, args.output, args.npy, args.csv)
        with _open_camera(args) as camera:
            picture = camera.read_frame()
            ambient = camera.ambient_temperature
        summary = render.summary_lines(picture, ambient)
        data, (width, height) = render.image_bytes(picture, args.scale, kind)
        image.write(data)
        if npy:
            npy.write(outputs.npy_bytes(picture))
        if csv:
            csv.write(outputs.csv_bytes(picture))
        for output in (image, npy, csv):
            if output:
                output.commit()
    print(f"{args.output}: {width} x {height} image of 32 x 24 pixels")
    for line in summary:
        print(line)
    if args.text:
        print()
        for line in render.text_heatmap(picture):
            print(f"  {line}")
    return 0


def _status_line(rate: float, ambient: float, s: render.Spots, pictures: int, width: int) -> str:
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


def run_watch(args) -> int:
    out = sys.stdout
    pictures = 0
    rate = 0.0
    columns = None
    with _open_camera(args) as camera:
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
                lines.append(_status_line(rate, camera.ambient_temperature, s, pictures, columns))
                out.write("\x1b[H" + "\x1b[K\n".join(lines) + "\x1b[K\n")
                out.flush()
        except KeyboardInterrupt:
            pass
        finally:
            out.write("\x1b[0m\x1b[?25h\n")
            out.flush()
    return 0


def run_info(args) -> int:
    with _open_camera(args) as camera:
        camera.read_subpage()
        status = camera.calibration_status
        fields = [
            ("sensor", camera.source.describe()),
            ("library", _library.library_path()),
            ("refresh-rate code", camera.refresh_rate),
            ("resolution code", camera.resolution),
            ("readout pattern", camera.pattern),
            ("ambient", f"{camera.ambient_temperature:.2f} C"),
            ("supply voltage", f"{camera.supply_voltage:.3f} V"),
            ("calibration", "valid" if status == 0 else f"{status} ({error_class(status).meaning})"),
            ("calibration pattern", camera.calibration_pattern),
            ("calibration resolution", camera.calibration_resolution),
            ("broken pixels", _pixels(camera.broken_pixels)),
            ("outlier pixels", _pixels(camera.outlier_pixels)),
        ]
    for name, value in fields:
        print(f"{name + ':':24} {value}")
    return 0


def _pixels(pixels) -> str:
    if not pixels:
        return "none"
    return ", ".join(f"{p} (row {p // 32}, column {p % 32})" for p in pixels)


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


def run_record(args) -> int:
    with contextlib.ExitStack() as files:
        (output,) = outputs.outputs(files, args.output)
        source = RecordingSource(BusSource(args.address, device_path(args.bus)))
        pictures = []
        used = 0  # frames that made the pictures; a picture cut short leaves more
        interrupted, failure = False, None
        progress = _Progress(args.frames, "recording pictures")
        with _open_camera(args, source) as camera:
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
                failure = _message(exc)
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


def run_replay(args) -> int:
    recording = Recording.load(args.recording)
    kind = render.image_format(args.output) if args.output else None
    meta = recording.metadata
    emissivity = args.emissivity if args.emissivity is not None else meta.get("emissivity", DEFAULT_EMISSIVITY)
    reflected = args.reflected_temperature
    if reflected is None:
        reflected = meta.get("reflected_temperature")
    repair = meta.get("repair", True) and not args.no_repair
    same_settings = (
        emissivity == meta.get("emissivity")
        and reflected == meta.get("reflected_temperature")
        and repair == meta.get("repair")
    )
    with contextlib.ExitStack() as files:
        image, npy = outputs.outputs(files, args.output, args.npy)
        camera = Camera(
            source=RecordedSource(recording),
            emissivity=emissivity,
            reflected_temperature=reflected,
            repair=repair,
            strict=not (args.allow_defects or meta.get("allow_defects", False)),
        )
        pictures = []
        with camera:
            while True:
                try:
                    picture = camera.read_frame()
                except EndOfRecording:
                    break
                pictures.append(picture)
                if not args.quiet:
                    s = render.spots(picture)
                    print(
                        f"picture {len(pictures) - 1}: ambient {camera.ambient_temperature:.2f} C  "
                        f"min {s.minimum:.2f} C  max {s.maximum:.2f} C  centre {s.centre:.2f} C"
                    )
        if not pictures:
            raise ValueError(f"{args.recording}: the recording holds no complete picture")
        if image and not -len(pictures) <= args.index < len(pictures):
            raise ValueError(
                f"--index {args.index}: the recording holds {len(pictures)} pictures (0 to {len(pictures) - 1})"
            )
        stack = np.array(pictures)
        print(
            f"{args.recording}: {len(pictures)} pictures from {len(recording.frames)} frames of "
            f"{meta.get('source', '?')}"
        )
        if recording.temperatures is not None and same_settings:
            recorded = np.asarray(recording.temperatures, dtype=np.float32)
            identical = recorded.shape == stack.shape and recorded.tobytes() == stack.tobytes()
            if not identical:
                print("DIFFERS from the recorded temperatures")
                return 1
            print("identical to the recorded temperatures, bit for bit")
        elif recording.temperatures is not None:
            print("settings differ from the recording: not compared with its temperatures")
        if npy:
            npy.write(outputs.npy_bytes(stack))
            npy.commit()
        if image:
            data, (width, height) = render.image_bytes(stack[args.index], args.scale, kind)
            image.write(data)
            image.commit()
            print(f"{args.output}: {width} x {height} image of picture {args.index % len(pictures)}")
    return 0


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    args = parse_arguments(parser, argv)
    try:
        if args.emulate and not emulate.running_emulated():
            emulate.reexec(
                argv,
                device_path(args.bus),
                args.scene,
                args.eeprom,
                realtime=args.command in ("watch", "record"),
                noise=LIVE_NOISE_COUNTS if args.command == "watch" else None,
            )
        status = args.run(args)
        sys.stdout.flush()  # a closed pipe fails here, inside the handlers below, not at exit
        return status
    except BrokenPipeError:
        # The reader (`| head`) has gone: end quietly, as a program stopped by
        # SIGPIPE does; what stdout still buffers goes nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        return 130
    except (QIR7311Error, OSError, ValueError, ReadOnlySettingError) as exc:
        print(f"qir7311: error: {_message(exc)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
