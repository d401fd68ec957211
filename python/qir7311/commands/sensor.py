"""The camera that a command's options describe, and the one-line text of the errors it raises."""

from __future__ import annotations

import argparse

from ..errors import FrameOvertakenError, QIR7311Error
from ..optics import DEFAULT_EMISSIVITY

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    from ..camera import Camera

# Calibration defects that --allow-defects lets a session go on with.
DEFECT_CODES = (-3, -4, -5, -6)
OVERTAKEN_HINT = (
    "; the bus clock may be too slow for the refresh-rate code: lower --refresh-rate (at 100 kHz the sensor "
    "follows codes up to 3, at 400 kHz up to 5, at 1 MHz all) or raise the bus clock "
    "(a code once set stays in the sensor until power-off)"
)


def open_camera(args: argparse.Namespace) -> Camera:
    """The camera of the sensor options; a command without the measurement
    options (info) measures with their defaults."""
    from ..camera import Camera
    from ..i2c_node import device_path

    options = vars(args)
    emissivity = options.get("emissivity")
    camera = Camera(
        args.address,
        device_path(args.bus),
        emissivity=emissivity if emissivity is not None else DEFAULT_EMISSIVITY,
        reflected_temperature=options.get("reflected_temperature"),
        repair=not options.get("no_repair", False),
        retries=args.retries,
        strict=not args.allow_defects,
    )
    if args.refresh_rate is not None:
        camera.refresh_rate = args.refresh_rate
    return camera


def message(exc: BaseException, args: argparse.Namespace | None = None) -> str:
    """The one-line error for ``exc``, with what the user can do about it
    (``args``, the command's options, tell what the user chose)."""
    from ..spots import NoFiniteTemperatureError

    if isinstance(exc, FrameOvertakenError):
        return f"{exc}{OVERTAKEN_HINT}"
    if isinstance(exc, QIR7311Error) and exc.code in DEFECT_CODES:
        return f"{exc} (--allow-defects goes on with them)"
    if isinstance(exc, NoFiniteTemperatureError):
        return f"{exc}: {_no_finite_cause(args)}"
    return str(exc)


def _no_finite_cause(args: argparse.Namespace | None) -> str:
    # The object temperature is what remains of the radiation received once
    # the reflected part, emitted by the surroundings at the reflected
    # temperature, is taken off and the rest scaled by the emissivity. When the
    # reflected part outweighs what the sensor receives, no temperature remains.
    chosen: list[str] = []
    emissivity, reflected = getattr(args, "emissivity", None), getattr(args, "reflected_temperature", None)
    if emissivity is not None:
        chosen.append(f"--emissivity {emissivity:g}")
    if reflected is not None:
        chosen.append(f"--reflected-temperature {reflected:g}")
    if not chosen:
        return "is the EEPROM image usable?"
    return (
        f"with {' and '.join(chosen)} the radiation reflected from the surroundings outweighs what the "
        "sensor receives from this scene; choose the scene's emissivity (0.95 for most non-metallic "
        "surfaces) and the temperature of its surroundings"
    )
