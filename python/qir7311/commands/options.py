"""The options that commands share, and the checks of option values.

Each value check raises ArgumentTypeError with its own message, which argparse
shows after the option's name (a ValueError would show the function's name
instead).
"""

from __future__ import annotations

import argparse
import math

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    from typing import Callable

from ..optics import ABSOLUTE_ZERO, DEFAULT_EMISSIVITY, REFLECTED_TEMPERATURE_MAX, REFLECTED_TEMPERATURE_OFFSET
from ..scale import MAX_SCALE


# -- option values ---------------------------------------------------------


def finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text}")
    return value


def positive(text: str) -> float:
    value = finite(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be above 0, not {text}")
    return value


def integer(low: int | None = None, high: int | None = None) -> Callable[[str], int]:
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


def address(text: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an address: {text}") from None
    if not 0 <= value <= 0x7F:
        raise argparse.ArgumentTypeError(f"not a 7-bit I2C address: {text}")
    return value


def emissivity(text: str) -> float:
    value = finite(text)
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"must lie in (0, 1], not {text}")
    return value


def celsius(text: str) -> float:
    value = finite(text)
    if not ABSOLUTE_ZERO < value < REFLECTED_TEMPERATURE_MAX:
        raise argparse.ArgumentTypeError(
            f"must lie above absolute zero ({ABSOLUTE_ZERO:g} C) and below {REFLECTED_TEMPERATURE_MAX:g} C, not {text}"
        )
    return value


# -- option groups -------------------------------------------------------------


def _group(title: str) -> tuple[argparse.ArgumentParser, argparse._ArgumentGroup]:
    parent = argparse.ArgumentParser(add_help=False)
    return parent, parent.add_argument_group(title)


def sensor() -> argparse.ArgumentParser:
    parent, group = _group("sensor")
    group.add_argument("-a", "--address", type=address, default=0x33, help="7-bit I2C address (default 0x33)")
    group.add_argument("-b", "--bus", default="1", help="I2C bus number or adapter node (default 1: /dev/i2c-1)")
    group.add_argument("-r", "--refresh-rate", type=integer(0, 7), help="set the refresh-rate code (0-7) first")
    group.add_argument("--retries", type=integer(0), default=2, help="retries of an overtaken frame read (default 2)")
    return parent


def defects() -> argparse.ArgumentParser:
    parent, group = _group("calibration")
    group.add_argument("--allow-defects", action="store_true", help="go on when the calibration reports pixel defects")
    return parent


def measurement() -> argparse.ArgumentParser:
    parent, group = _group("measurement")
    group.add_argument(
        "-e", "--emissivity", type=emissivity, help=f"emissivity of the scene (default {DEFAULT_EMISSIVITY})"
    )
    group.add_argument(
        "-t",
        "--reflected-temperature",
        type=celsius,
        metavar="CELSIUS",
        help=f"reflected temperature (default: ambient {REFLECTED_TEMPERATURE_OFFSET:+g} C)",
    )
    group.add_argument("--no-repair", action="store_true", help="leave broken and outlier pixels as measured")
    return parent


def emulation() -> argparse.ArgumentParser:
    parent, group = _group("emulation")
    group.add_argument("--emulate", action="store_true", help="run against the emulated sensor")
    group.add_argument("--scene", metavar="FILE", help="scene file for the emulated sensor (24 x 32 temperatures)")
    group.add_argument("--eeprom", metavar="FILE", help="EEPROM image for the emulated sensor")
    return parent


def scale(parser: argparse.ArgumentParser) -> None:
    """--scale, of a command that draws an image."""
    parser.add_argument(
        "--scale", type=integer(1, MAX_SCALE), default=20,
        help=f"image pixels per sensor pixel (default 20, at most {MAX_SCALE}, as the web server draws)",
    )


def live() -> list[argparse.ArgumentParser]:
    """The groups of a command that measures with the sensor."""
    return [sensor(), defects(), measurement(), emulation()]


def option_strings(*parents: argparse.ArgumentParser) -> set[str]:
    return {option for parent in parents for action in parent._actions for option in action.option_strings}
