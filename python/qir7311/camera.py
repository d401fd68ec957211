"""The Camera: calibration once, then complete pictures in degrees Celsius."""

from __future__ import annotations

import functools
import time
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, TypeVar, cast

import numpy as np

from . import _library
from ._library import ffi
from .errors import error_for
from .frame import RAM_WORDS
from .optics import DEFAULT_EMISSIVITY
from .reader import Reader
from .settings import Optics, Settings, number, open_only
from .sources import DEFAULT_ADDRESS, BusSource

if TYPE_CHECKING:
    import numpy.typing as npt

    from .frame import Words
    from .sources import FrameSource
    from .stream import Picture, Stream

ROWS, COLUMNS, PIXELS = 24, 32, 768
END_OF_LIST = 0xFFFF

_Method = TypeVar("_Method", bound=Callable[..., object])


def _acquiring(method: _Method) -> _Method:
    """For what reads frames: one caller at a time, and none while the camera streams
    (the stream's thread reads every frame)."""

    @functools.wraps(method)
    def checked(self: Camera, *args: object, **kwargs: object) -> object:
        self._check_acquiring()
        with self.reader.lock:
            return method(self, *args, **kwargs)

    return cast(_Method, checked)


def _pixel_list(words: Iterable[int]) -> tuple[int, ...]:
    pixels = []
    for word in words:
        if word == END_OF_LIST:
            break
        pixels.append(int(word))
    return tuple(pixels)


class Camera(Settings):
    """A QIR7311 at ``address`` (default 0x33) on ``bus`` (a number such as 1, or a node such
    as "/dev/i2c-1"; default /dev/i2c-1).

    Opening reads the EEPROM and extracts the calibration once. ``read_frame()``
    then returns complete 24 x 32 pictures of object temperatures in degrees
    Celsius (numpy float32), each made from two consecutive frames, one of each
    subpage, with the broken and outlier pixels of the calibration repaired
    from their neighbours (``repair=False`` turns that off).

    ``emissivity`` (default 0.95, usual for skin, paint, wood and most
    non-metallic surfaces) and ``reflected_temperature`` (degrees Celsius;
    default None: the ambient temperature of each frame minus 8 C) may be
    changed at any time. After a change of ``refresh_rate``, ``resolution`` or
    ``pattern``, pictures are made only of frames measured with the new settings.

    An acquisition that a newer measurement overtook raises FrameOvertakenError;
    ``retries`` (default 2, as the tool's ``--retries``) retries it that many
    times first. Defects in the calibration
    (more than four deviating pixels, or two adjacent ones) raise their error
    unless ``strict=False``; an EEPROM marked invalid always raises.

    The library's I2C descriptor belongs to the whole process and is opened
    once: one process talks to one bus (any number of cameras on it). Calls
    that touch the bus must come from one thread at a time.

    ``source`` replaces the bus with another frame source, such as
    ``RecordedSource`` for a recording; ``address`` and ``bus`` are then unused.
    """

    def __init__(
        self,
        address: int = DEFAULT_ADDRESS,
        bus: int | str | None = None,
        *,
        emissivity: float = DEFAULT_EMISSIVITY,
        reflected_temperature: float | None = None,
        repair: bool = True,
        retries: int = 2,
        strict: bool = True,
        frugal: bool = True,
        source: FrameSource | None = None,
    ):
        self._lib = _library.load()
        self._optics = Optics()
        self.emissivity = emissivity
        self.reflected_temperature = reflected_temperature
        self.repair = repair
        self.retries = retries
        self.source = source if source is not None else BusSource(address, bus, frugal=frugal)
        self._closed = False
        self._stream: Stream | None = None  # the stream that reads the frames, while it runs

        # Every buffer the library works on is allocated here, once, and handed
        # over in place.
        self._eeprom = np.zeros(RAM_WORDS, dtype=np.uint16)
        eeprom_pointer = ffi.from_buffer("uint16_t[]", self._eeprom)
        self._params = ffi.new("paramsQIR7311 *")
        self._temperatures = np.zeros(PIXELS, dtype=np.float32)
        self._temperatures_pointer = ffi.from_buffer("float[]", self._temperatures)
        self._picture = self._temperatures.reshape(ROWS, COLUMNS)
        self._image = np.zeros(PIXELS, dtype=np.float32)
        self._image_pointer = ffi.from_buffer("float[]", self._image)

        self.source.read_eeprom(self._eeprom, eeprom_pointer)
        status = self._lib.ExtractParameters(eeprom_pointer, self._params)
        self.calibration_status = status
        if status < 0 and (strict or status == -7):
            raise error_for(status, "calibration")
        self.broken_pixels = _pixel_list(self._params.brokenPixels)
        self.outlier_pixels = _pixel_list(self._params.outlierPixels)
        # The repair takes a list ended by 0xFFFF; after a defect status a
        # record list may have none. One list of the broken, then the outlier
        # pixels repairs them in the same order as two calls would, since each
        # repair sees the earlier ones and the neighbour test reads the record.
        pixels = self.broken_pixels + self.outlier_pixels
        self._repair_list = np.array(pixels + (END_OF_LIST,), dtype=np.uint16)
        repair_pointer = ffi.from_buffer("uint16_t[]", self._repair_list) if pixels else None
        # The frames and the computation of pictures, shared with the stream.
        self.reader = Reader(self._lib, self.source, self._params, repair_pointer, self._optics)

    # -- life cycle ---------------------------------------------------------

    def close(self) -> None:
        """Stop using the camera (and its stream). The bus descriptor stays open for the process."""
        if self._stream is not None:
            self._stream.stop()
        self._closed = True

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- calibration ------------------------------------------------------

    @property
    def eeprom(self) -> Words:
        """A copy of the 832-word EEPROM image."""
        return self._eeprom.copy()

    @property
    def params(self) -> Any:
        """The calibration record (cffi ``paramsQIR7311 *``); read it, do not change it."""
        return self._params

    @property
    def calibration_pattern(self) -> str:
        """Readout pattern at calibration: "chess" or "interleaved"."""
        return "chess" if self._params.calibrationModeEE == 0x80 else "interleaved"

    @property
    def calibration_resolution(self) -> int:
        """ADC resolution code at calibration."""
        return int(self._params.resolutionEE)

    # -- acquisition ------------------------------------------------------

    @_acquiring
    def read_subpage(self) -> int:
        """Acquire one frame and compute the temperatures of its subpage; returns the subpage.

        Only the pixels of that subpage change in :attr:`temperatures`; no repair.
        """
        frame = self.reader.frame(self._retries)
        self.reader.picture((frame.pointer,), self._temperatures_pointer, repair=False)
        return frame.subpage

    def _check_acquiring(self) -> None:
        if self._closed:
            raise ValueError("the camera is closed")
        if self._stream is not None and self._stream.running:
            raise RuntimeError("the camera is streaming: take its pictures from the stream, or stop it first")

    def read_frame(self, copy: bool = True, timeout: float | None = None) -> npt.NDArray[np.float32]:
        """Acquire a complete picture: 24 x 32 object temperatures in degrees Celsius.

        With ``copy=False`` the result is the camera's own buffer (no copy),
        overwritten by the next read. ``timeout`` (seconds) bounds the wait for
        the picture's frames: TimeoutError when they have not come by then.
        """
        # What @_acquiring does, written out: its generic call (arguments
        # forwarded as a tuple and a dict) would add a tenth to the Python
        # work of every picture.
        self._check_acquiring()
        deadline = None
        if timeout is not None:
            timeout = number(timeout, "timeout")
            if not timeout >= 0:
                raise ValueError(f"timeout must be a number of seconds, not {timeout}")
            deadline = time.monotonic() + timeout
        reader = self.reader
        with reader.lock:
            first, second = reader.pair(self._retries, deadline)
            reader.picture((first.pointer, second.pointer), self._temperatures_pointer)
            return self._picture.copy() if copy else self._picture

    # -- streaming ------------------------------------------------------------

    def stream(self, queue_size: int = 4, realtime: bool = True, raw: bool = False) -> "Stream":
        """Start reading pictures in a background thread; returns the running Stream.

        The thread reads every frame the sensor delivers while the caller
        computes or renders; the pictures wait in a queue of ``queue_size``,
        which drops the oldest when the caller falls behind (and counts it).
        Use it as an iterator, or take pictures with ``get(timeout)``; stop it
        with ``stop()`` or by leaving its ``with`` block. One stream at a time.
        On the bus the thread asks for real-time priority (``realtime``) where
        the process may have it; ``stream.realtime`` tells whether it got it.
        With ``raw`` each picture also carries its two frames as read
        (``picture.raw``), as a recorder keeps them.
        """
        from .stream import Stream

        if self._closed:
            raise ValueError("the camera is closed")
        if self._stream is not None and self._stream.running:
            raise RuntimeError("the camera streams already: stop that stream first")
        stream = self._stream = Stream(self, queue_size, realtime, raw)
        return stream.start()

    def __iter__(self) -> Iterator[Picture]:
        """Pictures of a stream (see ``stream``), as long as the iteration goes on."""
        with self.stream() as pictures:
            yield from pictures

    @property
    def temperatures(self) -> npt.NDArray[np.float32]:
        """The camera's temperature buffer (24 x 32 view, not a copy)."""
        return self._picture

    def _latest_frame(self) -> Any:
        latest = self.reader.latest
        if latest is None:
            self.read_subpage()
            latest = self.reader.latest
            assert latest is not None
        return latest.pointer

    @property
    @open_only
    def ambient_temperature(self) -> float:
        """The sensor's ambient (die) temperature in degrees Celsius, from the latest frame."""
        return float(self._lib.GetTa(self._latest_frame(), self._params))

    @property
    @open_only
    def supply_voltage(self) -> float:
        """The sensor's supply voltage in volts, from the latest frame."""
        return float(self._lib.GetVdd(self._latest_frame(), self._params))

    @_acquiring
    def compensated_image(self) -> npt.NDArray[np.float32]:
        """The compensated infrared image (24 x 32) of the latest picture's two frames."""
        reader = self.reader
        if None in reader.by_subpage:
            reader.pair(self._retries)
        for frame in reader.by_subpage:
            assert frame is not None  # the pair just read
            self._lib.GetImage(frame.pointer, self._params, self._image_pointer)
        assert reader.latest is not None
        reader.repair(reader.latest.pointer, self._image_pointer)
        return self._image.reshape(ROWS, COLUMNS).copy()

    @property
    @open_only
    def frames(self) -> tuple[Words, Words]:
        """Copies of the raw 834-word frames of the latest picture, subpage 0 then subpage 1."""
        first, second = self.reader.by_subpage
        if first is None or second is None:
            raise ValueError("no complete picture has been read since the camera opened or its settings changed")
        return first.words.copy(), second.words.copy()

    def __repr__(self) -> str:
        return f"<Camera {self.source.describe()}>"
