"""The qir7311 command-line tool: ``python3 -m qir7311 COMMAND [options]``.

    snapshot   one complete picture to a false-colour image (and .npy / .csv)
    watch      live view in the terminal (24-bit colour), Ctrl-C to stop
    serve      live view in a web browser, and pictures for other programs
    info       the sensor's settings and its calibration summary
    record     the EEPROM image and the raw frames of a session to one file
    replay     a recording, computed again through the library (no bus)
    publish    summaries and pictures to an MQTT broker, with home-automation discovery
    listen     the sensors on an MQTT broker, live, or every summary to CSV
    doctor     what stands between the bus and full-rate frames, and what to change

Each command is a module of ``qir7311.commands``. Every command that talks to
the sensor takes --emulate to run against the emulated sensor. A long-running
command stopped by a signal exits 128 + its number (``commands.stopping``).
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys

from . import __version__
from .commands import NAMES, SUMMARIES

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    from typing import Any, NoReturn

# Readout noise given to the emulated built-in scene in the live view, in raw
# counts: about 0.12 C per pixel, as a real sensor shows, so the view visibly
# lives. Snapshots and recordings keep the scene's exact readings.
LIVE_NOISE_COUNTS = 3

# Commands that leave out option groups say why, when such an option is given.
REFUSED = {
    "info": "info shows settings and calibration, no temperatures",
    "replay": "replay computes a recording again, with no sensor",
    "doctor": "doctor checks the bus and the sensor, no temperatures",
}


# argparse looks each of its words up in a message catalogue: a search of the
# locale directories, and an exception caught, for each word, which is a tenth
# of ``--help`` on a small board, for catalogues that nothing installs. The
# tool speaks English throughout.
setattr(argparse, "_", str)


def _columns() -> int:
    """The terminal's width, as shutil.get_terminal_size gives it."""
    try:
        return int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        pass
    try:
        return os.get_terminal_size(sys.__stdout__.fileno()).columns
    except (AttributeError, ValueError, OSError):
        return 80


def _wrap(text: str, width: int) -> list[str]:
    """``text`` in lines of at most ``width`` characters, broken between words."""
    lines: list[str] = []
    for word in text.split():
        if lines and len(lines[-1]) + 1 + len(word) <= width:
            lines[-1] += " " + word
        else:
            lines.append(word)
    return lines


class _Formatter(argparse.HelpFormatter):
    # argparse's formatter without the two modules it imports for a start-up
    # that is over in a moment: shutil (and with it bz2, lzma, fnmatch) for the
    # terminal's width, textwrap for breaking lines between words. On a small
    # board they cost a sixth of ``--help``.
    def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24, width: int | None = None):
        super().__init__(prog, indent_increment, max_help_position, _columns() - 2 if width is None else width)

    def _split_lines(self, text: str, width: int) -> list[str]:
        return _wrap(text, width)

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        return "\n".join(indent + line for line in _wrap(text, width - len(indent)))


class _Parser(argparse.ArgumentParser):
    def __init__(self, *args: Any, **kwargs: Any):
        kwargs.setdefault("formatter_class", _Formatter)
        # A prefix of a long option is no option: --password would be taken
        # for --password-file, and its value shown as a file name.
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)

    def error(self, message: str) -> NoReturn:
        # One line, as every error of the tool; --help shows the usage.
        self.exit(2, f"qir7311: error: {message} (see {self.prog} --help)\n")


def build_parser(argv: list[str] | None = None) -> argparse.ArgumentParser:
    """The tool's parser; given the command line, only for what it runs.

    Building every command's options costs a small board more than the rest
    of ``--help`` together, and a run needs those of one command only. The
    command is the first word that is no option (the tool's own options take
    no value); the others are listed by their line in SUMMARIES, which is all
    that ``qir7311 --help`` shows of them. With no command line, every command
    gets its options."""
    parser = _Parser(
        prog="qir7311",
        description="QIR7311 thermal camera: pictures, live view, recordings.",
        epilog="Exit status: 0 done, 1 an error, 2 a command line it cannot use; a long-running command "
        "stopped by a signal exits 128 + its number (130 after Ctrl-C, 143 after SIGTERM).",
    )
    parser.add_argument("--version", action="version", version=f"qir7311 {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    chosen = None if argv is None else next((word for word in argv if not word.startswith("-")), "")
    for name in NAMES:
        if chosen is None or name == chosen:
            importlib.import_module(f".commands.{name}", __package__).register(commands)
        else:
            commands.add_parser(name, help=SUMMARIES[name])
    return parser


def parse_arguments(parser: argparse.ArgumentParser, argv: list[str]) -> argparse.Namespace:
    args, extra = parser.parse_known_args(argv)

    def refuse(message: str) -> NoReturn:
        _Parser(prog=f"qir7311 {args.command}").error(message)

    if extra:
        from .commands import options

        given = [word.split("=", 1)[0] if word.startswith("--") else word[:2] for word in extra if word[:1] == "-"]
        known = options.option_strings(options.sensor(), options.measurement(), options.emulation())
        refused = [option for option in given if option in known]
        if refused and args.command in REFUSED:
            refuse(f"{args.command} does not take {', '.join(refused)}: {REFUSED[args.command]}")
        # The options only: the word after an unknown option may be a secret.
        refuse(f"unrecognized arguments: {' '.join(given or extra)}")
    # Only the commands that talk to the sensor have the emulation options.
    if "emulate" in vars(args) and (args.scene or args.eeprom) and not args.emulate:
        refuse("--scene and --eeprom choose what the emulated sensor sees: add --emulate")
    if getattr(args, "range", None) and not args.range[0] < args.range[1]:
        refuse(f"--range {args.range[0]:g} {args.range[1]:g}: LOW must lie below HIGH")
    return args


def _use_emulator(args: argparse.Namespace) -> None:
    """Make this process talk to the emulated sensor (the library with the emulator inside).

    A live session (watch, record, serve, publish) and the doctor run it on the
    wall clock, so pictures and timestamps come at the sensor's pace; the live
    views also give the built-in scene a little readout noise. The
    QIR7311_EMU_* variables win over both.
    """
    from . import emulate
    from .errors import given_by_the_user
    from .i2c_node import device_path

    settings: dict[str, str | float] = {"device": device_path(args.bus)}
    if args.eeprom:
        settings["eeprom"] = args.eeprom
    if args.scene:
        settings["scene"] = args.scene
    live = ("watch", "record", "serve", "publish", "doctor")
    if args.command in live and "QIR7311_EMU_REALTIME" not in os.environ:
        settings["realtime"] = True
    scene_chosen = args.scene or any(f"QIR7311_EMU_{name}" in os.environ for name in ("SCENE", "CONFIG", "NOISE"))
    if args.command in ("watch", "serve") and not scene_chosen:
        settings["noise"] = LIVE_NOISE_COUNTS
    with given_by_the_user():  # the --eeprom and --scene files
        emulate.in_process(**settings)


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser(argv)
    args = parse_arguments(parser, argv)
    try:
        if vars(args).get("emulate"):
            _use_emulator(args)
        status: int = args.run(args)
        sys.stdout.flush()  # a closed pipe fails here, inside the handlers below, not at exit
        return status
    except BrokenPipeError:
        # The reader (`| head`) has gone: end quietly, as a program stopped by
        # SIGPIPE does; what stdout still buffers goes nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + 13  # SIGPIPE
    except KeyboardInterrupt as exc:  # Ctrl-C, or a signal that stopped a command where it was
        from .commands.stopping import exit_status

        print("qir7311: interrupted", file=sys.stderr)
        return exit_status(getattr(exc, "signum", signal.SIGINT))
    except _failures() as exc:
        from .commands.sensor import message

        print(f"qir7311: error: {message(exc, args)}", file=sys.stderr)
        return 1


def _failures() -> tuple[type[BaseException], ...]:
    """What ends a command with its one-line error (imported when one happens):
    the tool's own errors of what the user gave, the library's and the system's,
    and a picture with no temperature to show."""
    from .errors import QIR7311Error, ReadOnlySettingError, UsageError
    from .spots import NoFiniteTemperatureError

    return (UsageError, QIR7311Error, OSError, ReadOnlySettingError, NoFiniteTemperatureError)


if __name__ == "__main__":
    sys.exit(main())
