"""Python host for the QIR7311 32 x 24 thermal infrared array.

    from qir7311 import Camera
    with Camera(0x33, bus=1) as camera:
        picture = camera.read_frame()   # 24 x 32 numpy float32, degrees Celsius
        print(camera.ambient_temperature, picture.max())

The computations run in libqir7311.so (see ``qir7311._library`` for how it is
found). One process talks to one I2C bus: the library's descriptor is opened
by the first transfer and kept for the life of the process.
"""

from .camera import DEFAULT_EMISSIVITY, REFLECTED_TEMPERATURE_OFFSET, Camera
from .errors import (
    AdjacentPixelsError,
    BrokenPixelsError,
    DeviatingPixelsError,
    DeviceOpenError,
    EEPROMInvalidError,
    FrameOvertakenError,
    I2CError,
    NoNewDataError,
    OutlierPixelsError,
    QIR7311Error,
    error_class,
)
from .recording import Recording
from .sources import BusSource, EndOfRecording, ReadOnlySettingError, RecordedSource, RecordingSource

__all__ = [
    "AdjacentPixelsError",
    "BrokenPixelsError",
    "BusSource",
    "Camera",
    "DEFAULT_EMISSIVITY",
    "DeviatingPixelsError",
    "DeviceOpenError",
    "EEPROMInvalidError",
    "EndOfRecording",
    "FrameOvertakenError",
    "I2CError",
    "NoNewDataError",
    "OutlierPixelsError",
    "QIR7311Error",
    "REFLECTED_TEMPERATURE_OFFSET",
    "ReadOnlySettingError",
    "Recording",
    "RecordedSource",
    "RecordingSource",
    "error_class",
]
__version__ = "0.1.0"
