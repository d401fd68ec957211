"""The qir7311 command-line tool: ``python3 -m qir7311 COMMAND [options]``.

    snapshot   one complete picture to a false-colour PNG (and .npy / .csv)
    watch      live view in the terminal (24-bit colour), Ctrl-C to stop
    info       the sensor's settings and its calibration summary
    record     the EEPROM image and the raw frames of a session to one file
    replay     a recording, computed again through the library (no bus)

Every command takes --emulate to run against the emulated sensor.
"""

from __future__ import annotations

import argparse
import datetime
import sys
import time

import numpy as np

from . import __version__, _library, emulate, render
from .camera import DEFAULT_EMISSIVITY, REFLECTED_TEMPERATURE_OFFSET, Camera
from .errors import QIR7311Error
from .recording import Recording
from .sources import BusSource, EndOfRecording, ReadOnlySettingError, RecordedSource, RecordingSource, device_path


def _address(text: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an address: {text}") from None
    if not 0 <= value <= 0x7F:
        raise argparse.ArgumentTypeError(f"not a 7-bit I2C address: {text}")
    return value


def _code(limit: int):
    def parse(text: str) -> int:
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text}") from None
        if not 0 <= value <= limit:
            raise argparse.ArgumentTypeError(f"must be 0 to {limit}: {text}")
        return value

    return parse


def _emissivity(text: str) -> float:
    value = float(text)
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"emissivity must lie in (0, 1]: {text}")
    return value


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _common_options() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    sensor = common.add_argument_group("sensor")
    sensor.add_argument("-a", "--address", type=_address, default=0x33, help="7-bit I2C address (default 0x33)")
    sensor.add_argument("-b", "--bus", default="1", help="I2C bus number or adapter node (default 1: /dev/i2c-1)")
    sensor.add_argument("-r", "--refresh-rate", type=_code(7), help="set the refresh-rate code (0-7) first")
    sensor.add_argument("--retries", type=int, default=2, help="retries of an overtaken frame read (default 2)")
    sensor.add_argument(
        "--allow-defects", action="store_true", help="go on when the calibration reports pixel defects"
    )
    optics = common.add_argument_group("measurement")
    optics.add_argument(
        "-e", "--emissivity", type=_emissivity, help=f"emissivity of the scene (default {DEFAULT_EMISSIVITY})"
    )
    optics.add_argument(
        "-t",
        "--reflected-temperature",
        type=float,
        metavar="CELSIUS",
        help=f"reflected temperature (default: ambient {REFLECTED_TEMPERATURE_OFFSET:+g} C)",
    )
    optics.add_argument("--no-repair", action="store_true", help="leave broken and outlier pixels as measured")
    emulation = common.add_argument_group("emulation")
    emulation.add_argument("--emulate", action="store_true", help="run against the emulated sensor")
    emulation.add_argument("--scene", metavar="FILE", help="scene file for the emulated sensor (24 x 32 temperatures)")
    emulation.add_argument("--eeprom", metavar="FILE", help="EEPROM image for the emulated sensor")
    return common


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="qir7311", description="QIR7311 thermal camera: pictures, live view, recordings."
    )
    parser.add_argument("--version", action="version", version=f"qir7311 {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    common = _common_options()

    snapshot = commands.add_parser("snapshot", parents=[common], help="one picture to a PNG image")
    snapshot.add_argument("-o", "--output", default="snapshot.png", help="PNG file (default snapshot.png)")
    snapshot.add_argument("--scale", type=_positive, default=20, help="image pixels per sensor pixel (default 20)")
    snapshot.add_argument("--npy", metavar="FILE", help="also save the temperatures as a numpy .npy array")
    snapshot.add_argument("--csv", metavar="FILE", help="also save the temperatures as CSV (24 lines of 32)")
    snapshot.set_defaults(run=run_snapshot)

    watch = commands.add_parser("watch", parents=[common], help="live view in the terminal")
    watch.add_argument("--frames", type=_positive, help="stop after this many pictures")
    watch.add_argument("--width", type=_positive, default=2, help="character cells per sensor column (default 2)")
    watch.add_argument("--range", nargs=2, type=float, metavar=("LOW", "HIGH"), help="fixed colour range in C")
    watch.set_defaults(run=run_watch)

    info = commands.add_parser("info", parents=[common], help="settings and calibration summary")
    info.set_defaults(run=run_info)

    record = commands.add_parser("record", parents=[common], help="record a session to a file")
    record.add_argument("-o", "--output", required=True, help="recording file (.npz)")
    record.add_argument("--frames", type=_positive, default=10, help="pictures to record (default 10)")
    record.set_defaults(run=run_record)

    replay = commands.add_parser("replay", parents=[common], help="compute a recording again, without a bus")
    replay.add_argument("recording", help="recording file made by the record command")
    replay.add_argument("-o", "--output", help="PNG of one picture (see --index)")
    replay.add_argument("--index", type=int, default=-1, help="picture for --output (default: the last)")
    replay.add_argument("--scale", type=_positive, default=20, help="image pixels per sensor pixel (default 20)")
    replay.add_argument("--npy", metavar="FILE", help="save all pictures as a numpy array [N, 24, 32]")
    replay.add_argument("-q", "--quiet", action="store_true", help="print no line per picture")
    replay.set_defaults(run=run_replay)
    return parser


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


def _save_exports(picture: np.ndarray, args) -> None:
    if args.npy:
        np.save(args.npy, picture)
    if getattr(args, "csv", None):
        np.savetxt(args.csv, picture, fmt="%.9g", delimiter=",")


def run_snapshot(args) -> int:
    with _open_camera(args) as camera:
        picture = camera.read_frame()
        ambient = camera.ambient_temperature
    width, height = render.write_png(picture, args.output, args.scale)
    _save_exports(picture, args)
    print(f"{args.output}: {width} x {height} image of 32 x 24 pixels")
    for line in render.summary_lines(picture, ambient):
        print(line)
    return 0


def run_watch(args) -> int:
    out = sys.stdout
    pictures = 0
    rate = None
    with _open_camera(args) as camera:
        out.write("\x1b[2J\x1b[?25l")
        try:
            last = time.monotonic()
            while args.frames is None or pictures < args.frames:
                picture = camera.read_frame(copy=False)
                now = time.monotonic()
                elapsed, last = now - last, now
                if elapsed > 0:
                    rate = 1 / elapsed if rate is None else 0.8 * rate + 0.2 / elapsed
                pictures += 1
                low, high = args.range if args.range else render.colormap.colour_range(picture)
                s = render.spots(picture)
                lines = render.terminal_frame(picture, low, high, args.width)
                lines.append(render.terminal_scale(low, high, min(64, 32 * args.width)))
                lines.append(
                    f"{rate:5.2f} pictures/s  ambient {camera.ambient_temperature:6.2f} C  "
                    f"min {s.minimum:6.2f} C  max {s.maximum:6.2f} C  centre {s.centre:6.2f} C  "
                    f"[{pictures}]\x1b[K"
                )
                out.write("\x1b[H" + "\n".join(lines) + "\n")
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
        fields = [
            ("sensor", camera.source.describe()),
            ("library", _library.library_path()),
            ("refresh-rate code", camera.refresh_rate),
            ("resolution code", camera.resolution),
            ("readout pattern", camera.pattern),
            ("ambient", f"{camera.ambient_temperature:.2f} C"),
            ("supply voltage", f"{camera.supply_voltage:.3f} V"),
            ("calibration", "valid" if camera.calibration_status == 0 else f"status {camera.calibration_status}"),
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

    def update(self, done: int) -> None:
        if self.tty:
            sys.stderr.write(f"\r{self.what} {done}/{self.total}")
            if done == self.total:
                sys.stderr.write("\n")
        elif done % self.step == 0 or done == self.total:
            sys.stderr.write(f"{self.what} {done}/{self.total}\n")
        sys.stderr.flush()


def run_record(args) -> int:
    source = RecordingSource(BusSource(args.address, device_path(args.bus)))
    pictures = []
    progress = _Progress(args.frames, "recording pictures")
    with _open_camera(args, source) as camera:
        settings = {
            "refresh_rate": camera.refresh_rate,
            "resolution": camera.resolution,
            "pattern": camera.pattern,
        }
        for done in range(1, args.frames + 1):
            pictures.append(camera.read_frame())
            progress.update(done)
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
        ambient = camera.ambient_temperature
    recording = Recording(source.eeprom, np.array(source.frames), np.array(source.timestamps), metadata, np.array(pictures))
    recording.save(args.output)
    span = source.timestamps[-1] - source.timestamps[0]
    print(f"{args.output}: {len(pictures)} pictures from {len(source.frames)} frames in {span:.2f} s")
    for line in render.summary_lines(pictures[-1], ambient):
        print(line)
    return 0


def run_replay(args) -> int:
    recording = Recording.load(args.recording)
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
    stack = np.array(pictures)
    print(f"{args.recording}: {len(pictures)} pictures from {len(recording.frames)} frames of {meta.get('source', '?')}")
    if recording.temperatures is not None and same_settings:
        recorded = np.asarray(recording.temperatures, dtype=np.float32)
        identical = recorded.shape == stack.shape and recorded.tobytes() == stack.tobytes()
        print("identical to the recorded temperatures, bit for bit" if identical else "DIFFERS from the recorded temperatures")
        if not identical:
            return 1
    elif recording.temperatures is not None:
        print("settings differ from the recording: not compared with its temperatures")
    if args.npy:
        np.save(args.npy, stack)
    if args.output:
        picture = stack[args.index]
        width, height = render.write_png(picture, args.output, args.scale)
        print(f"{args.output}: {width} x {height} image of picture {args.index % len(stack)}")
    return 0


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    args = parser.parse_args(argv)
    if (args.scene or args.eeprom) and not args.emulate:
        parser.error("--scene and --eeprom choose what the emulated sensor sees: add --emulate")
    try:
        if args.emulate and not emulate.running_emulated():
            emulate.reexec(argv, device_path(args.bus), args.scene, args.eeprom, realtime=args.command == "watch")
        return args.run(args)
    except (QIR7311Error, OSError, ValueError, ReadOnlySettingError) as exc:
        print(f"qir7311: error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
