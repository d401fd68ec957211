"""Python host for the QIR7311 32 x 24 thermal infrared array.

    from qir7311 import Camera
    with Camera(0x33, bus=1) as camera:
        picture = camera.read_frame()   # 24 x 32 numpy float32, degrees Celsius
        print(camera.ambient_temperature, picture.max())

The computations run in libqir7311.so (see ``qir7311._library`` for how it is
found). One process talks to one I2C bus: the library's descriptor is opened
by the first transfer and kept for the life of the process.

The names below are loaded on first use: ``import qir7311`` itself loads
neither numpy nor the library, so the command-line tool starts quickly on a
small board.
"""

from __future__ import annotations

import importlib

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    from typing import Any

__version__ = "0.1.0"

# Each public name and the module that defines it.
_EXPORTS = {
    "Camera": "camera",
    "DEFAULT_EMISSIVITY": "optics",
    "REFLECTED_TEMPERATURE_OFFSET": "optics",
    "AdjacentPixelsError": "errors",
    "BrokenPixelsError": "errors",
    "DeviatingPixelsError": "errors",
    "DeviceOpenError": "errors",
    "EEPROMInvalidError": "errors",
    "EndOfRecording": "errors",
    "FrameDamagedError": "errors",
    "FrameOvertakenError": "errors",
    "I2CError": "errors",
    "NoNewDataError": "errors",
    "OutlierPixelsError": "errors",
    "QIR7311Error": "errors",
    "ReadOnlySettingError": "errors",
    "error_class": "errors",
    "Recording": "recording",
    "RefreshRate": "rates",
    "EndOfStream": "stream",
    "Picture": "stream",
    "RawFrames": "stream",
    "Stream": "stream",
    "BusSource": "sources",
    "RecordedSource": "recorded_sources",
    "RecordingSource": "recorded_sources",
}
__all__ = sorted(_EXPORTS)


def __getattr__(name: str) -> Any:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_EXPORTS))
