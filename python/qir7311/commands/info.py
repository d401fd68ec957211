"""``qir7311 info``: the sensor's settings and its calibration summary."""

from __future__ import annotations

from . import SUMMARIES, options
from .sensor import open_camera

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    import argparse

    from . import Commands



def register(commands: Commands) -> None:
    parser = commands.add_parser(
        "info", parents=[options.sensor(), options.defects(), options.emulation()], help=SUMMARIES["info"]
    )
    parser.set_defaults(run=run)


def _pixels(pixels: tuple[int, ...]) -> str:
    if not pixels:
        return "none"
    return ", ".join(f"pixel {p} (row {p // 32}, column {p % 32})" for p in pixels)


def run(args: argparse.Namespace) -> int:
    from .. import _library, engine
    from ..errors import error_class

    with open_camera(args) as camera:
        camera.read_subpage()
        status = camera.calibration_status
        fields = [
            ("sensor", camera.source.describe()),
            ("library", _library.library_path()),
            ("refresh rate", camera.refresh_rate.label()),
            ("resolution code", camera.resolution),
            ("readout pattern", camera.pattern),
            ("ambient", f"{camera.ambient_temperature:.2f} C"),
            ("supply voltage", f"{camera.supply_voltage:.3f} V"),
            ("calibration", "valid" if status == 0 else f"{status} ({error_class(status).meaning})"),
            ("calibration pattern", camera.calibration_pattern),
            ("calibration resolution", camera.calibration_resolution),
            ("broken pixels", _pixels(camera.broken_pixels)),
            ("outlier pixels", _pixels(camera.outlier_pixels)),
            ("reading priority", engine.priority_text(camera.source)[1]),
        ]
    for name, value in fields:
        print(f"{name + ':':24} {value}")
    return 0
