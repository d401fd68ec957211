"""The camera that a command's options describe, and the one-line text of the errors it raises."""

from __future__ import annotations

from ..errors import FrameOvertakenError, QIR7311Error
from ..optics import DEFAULT_EMISSIVITY

# Calibration defects that --allow-defects lets a session go on with.
DEFECT_CODES = (-3, -4, -5, -6)
OVERTAKEN_HINT = (
    "; the bus clock may be too slow for the refresh-rate code: lower --refresh-rate (at 100 kHz the sensor "
    "follows codes up to 3, at 400 kHz up to 5, at 1 MHz all) or raise the bus clock "
    "(a code once set stays in the sensor until power-off)"
)


def open_camera(args, source=None):
    from ..camera import Camera
    from ..sources import device_path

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


def message(exc: Exception) -> str:
    """The one-line error for ``exc``, with what the user can do about it."""
    if isinstance(exc, FrameOvertakenError):
        return f"{exc}{OVERTAKEN_HINT}"
    if isinstance(exc, QIR7311Error) and exc.code in DEFECT_CODES:
        return f"{exc} (--allow-defects goes on with them)"
    return str(exc)
