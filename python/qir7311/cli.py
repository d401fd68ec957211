"""The qir7311 command-line tool: ``python3 -m qir7311 COMMAND [options]``.

    snapshot   one complete picture to a false-colour image (and .npy / .csv)
    watch      live view in the terminal (24-bit colour), Ctrl-C to stop
    info       the sensor's settings and its calibration summary
    record     the EEPROM image and the raw frames of a session to one file
    replay     a recording, computed again through the library (no bus)
    publish    summaries and pictures to an MQTT broker, with home-automation discovery
    listen     the sensors on an MQTT broker, live, or every summary to CSV

Each command is a module of ``qir7311.commands``. Every command that talks to
the sensor takes --emulate to run against the emulated sensor.
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys

from . import __version__
from .commands import NAMES, options
from .commands.sensor import message
from .errors import QIR7311Error, ReadOnlySettingError

# Readout noise given to the emulated built-in scene in the live view, in raw
# counts: about 0.12 C per pixel, as a real sensor shows, so the view visibly
# lives. Snapshots and recordings keep the scene's exact readings.
LIVE_NOISE_COUNTS = 3

# Commands that leave out option groups say why, when such an option is given.
REFUSED = {
    "info": "info shows settings and calibration, no temperatures",
    "replay": "replay computes a recording again, with no sensor",
}


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):
        # One line, as every error of the tool; --help shows the usage.
        self.exit(2, f"qir7311: error: {message} (see {self.prog} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="qir7311", description="QIR7311 thermal camera: pictures, live view, recordings.")
    parser.add_argument("--version", action="version", version=f"qir7311 {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name in NAMES:
        importlib.import_module(f".commands.{name}", __package__).register(commands)
    return parser


def parse_arguments(parser: argparse.ArgumentParser, argv: list[str]) -> argparse.Namespace:
    args, extra = parser.parse_known_args(argv)

    def refuse(message: str):
        _Parser(prog=f"qir7311 {args.command}").error(message)

    if extra:
        given = [word.split("=", 1)[0] if word.startswith("--") else word[:2] for word in extra if word[:1] == "-"]
        known = options.option_strings(options.sensor(), options.measurement(), options.emulation())
        refused = [option for option in given if option in known]
        if refused and args.command in REFUSED:
            refuse(f"{args.command} does not take {', '.join(refused)}: {REFUSED[args.command]}")
        refuse(f"unrecognized arguments: {' '.join(extra)}")
    if (args.scene or args.eeprom) and not args.emulate:
        refuse("--scene and --eeprom choose what the emulated sensor sees: add --emulate")
    if getattr(args, "range", None) and not args.range[0] < args.range[1]:
        refuse(f"--range {args.range[0]:g} {args.range[1]:g}: LOW must lie below HIGH")
    return args


def _run_emulated(args, argv: list[str]) -> None:
    from . import emulate
    from .sources import device_path

    if emulate.running_emulated():
        return
    emulate.reexec(
        argv,
        device_path(args.bus),
        args.scene,
        args.eeprom,
        realtime=args.command in ("watch", "record", "publish"),
        noise=LIVE_NOISE_COUNTS if args.command == "watch" else None,
    )


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    args = parse_arguments(parser, argv)
    try:
        if args.emulate:
            _run_emulated(args, argv)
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
        print(f"qir7311: error: {message(exc)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
