"""The Camera: calibration once, then complete pictures in degrees Celsius."""

from __future__ import annotations

import functools
import numbers
import threading
import time
from typing import TYPE_CHECKING

import numpy as np

from . import _library
from ._library import ffi
from .errors import QIR7311Error, error_for

if TYPE_CHECKING:
    from .stream import Stream
from .optics import ABSOLUTE_ZERO, DEFAULT_EMISSIVITY, REFLECTED_TEMPERATURE_MAX, REFLECTED_TEMPERATURE_OFFSET
from .rates import RefreshRate
from .sources import DEFAULT_ADDRESS, BusSource

ROWS, COLUMNS, PIXELS = 24, 32, 768
END_OF_LIST = 0xFFFF

PATTERNS = {0: "interleaved", 1: "chess"}
# The sensor completes measurements of the two subpages in turn; a picture
# waits this many frames at most for the other subpage to arrive.
MAX_FRAMES_PER_PICTURE = 8


def _number(value, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {value!r}")
    return float(value)


def _whole_number(value, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {value!r}")
    return int(value)


def _open_only(method):
    """For what touches the bus or the latest frames: refused once the camera is closed."""

    @functools.wraps(method)
    def checked(self, *args, **kwargs):
        if self._closed:
            raise ValueError("the camera is closed")
        return method(self, *args, **kwargs)

    return checked


def _acquiring(method):
    """For what reads frames: one caller at a time, and none while the camera streams
    (the stream's thread reads every frame)."""

    @functools.wraps(method)
    def checked(self, *args, **kwargs):
        self._check_acquiring()
        with self._reading:
            return method(self, *args, **kwargs)

    return checked


def _pixel_list(words) -> tuple[int, ...]:
    pixels = []
    for word in words:
        if word == END_OF_LIST:
            break
        pixels.append(int(word))
    return tuple(pixels)


class Camera:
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
    ``retries`` retries it that many times first. Defects in the calibration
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
        retries: int = 0,
        strict: bool = True,
        frugal: bool = True,
        source=None,
    ):
        self._lib = _library.load()
        self.emissivity = emissivity
        self.reflected_temperature = reflected_temperature
        self.repair = repair
        self.retries = retries
        self.source = source if source is not None else BusSource(address, bus, frugal=frugal)
        self._closed = False
        self._stream = None  # the stream that reads the frames, while it runs
        self._reading = threading.Lock()

        # Every buffer the library works on is allocated here, once, and handed
        # over in place.
        self._eeprom = np.zeros(832, dtype=np.uint16)
        self._eeprom_pointer = ffi.from_buffer("uint16_t[]", self._eeprom)
        self._params = ffi.new("paramsQIR7311 *")
        self._temperatures = np.zeros(PIXELS, dtype=np.float32)
        self._temperatures_pointer = ffi.from_buffer("float[]", self._temperatures)
        self._picture = self._temperatures.reshape(ROWS, COLUMNS)
        self._image = np.zeros(PIXELS, dtype=np.float32)
        self._image_pointer = ffi.from_buffer("float[]", self._image)
        self._latest = None  # (pointer, words) of the most recent frame
        self._by_subpage = [None, None]  # the same, per subpage, of the latest picture
        # The calls of the per-frame path, looked up once.
        self._get_ta = self._lib.GetTa
        self._calculate_to = self._lib.CalculateTo
        self._bad_pixels_correction = self._lib.BadPixelsCorrection

        self.source.read_eeprom(self._eeprom, self._eeprom_pointer)
        status = self._lib.ExtractParameters(self._eeprom_pointer, self._params)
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
        self._repair_pointer = ffi.from_buffer("uint16_t[]", self._repair_list) if pixels else None

    # -- life cycle ---------------------------------------------------------

    def close(self) -> None:
        """Stop using the camera (and its stream). The bus descriptor stays open for the process."""
        if self._stream is not None:
            self._stream.stop()
        self._closed = True

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- calibration ------------------------------------------------------

    @property
    def eeprom(self) -> np.ndarray:
        """A copy of the 832-word EEPROM image."""
        return self._eeprom.copy()

    @property
    def params(self):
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
        return self._acquire()

    # The per-frame path: every attribute it needs looked up once per call,
    # no further Python call but the source's and the library's.
    def _acquire(self, deadline: float | None = None) -> int:
        frame = self.source.next_frame(self._retries, deadline)
        pointer = frame[0]
        subpage = pointer[833]
        if subpage > 1:
            # The library computes nothing for such a frame: no subpage is its.
            raise QIR7311Error(f"a frame whose subpage word (833) holds {subpage}, not 0 or 1")
        params = self._params
        tr = self._reflected_temperature
        if tr is None:
            # The sum is exact in double, so it rounds to what single precision gives.
            tr = self._get_ta(pointer, params) + REFLECTED_TEMPERATURE_OFFSET
        self._calculate_to(pointer, params, self._emissivity, tr, self._temperatures_pointer)
        self._latest = frame
        by_subpage = self._by_subpage
        by_subpage[subpage] = frame
        if by_subpage[1 - subpage] is frame:
            by_subpage[1 - subpage] = None  # its buffer now holds this frame
        return subpage

    def _read_both_subpages(self, deadline: float | None = None) -> None:
        first = self._acquire(deadline)
        if self._acquire(deadline) == first:
            for _ in range(MAX_FRAMES_PER_PICTURE - 2):
                if self._acquire(deadline) != first:
                    return
            raise QIR7311Error(f"the sensor delivered only subpage {first} in {MAX_FRAMES_PER_PICTURE} frames")

    def _repair(self, values_pointer) -> None:
        if self._repair_pointer is not None:
            mode = (self._latest[0][832] >> 12) & 1
            self._bad_pixels_correction(self._repair_pointer, values_pointer, mode, self._params)

    def _check_acquiring(self) -> None:
        if self._closed:
            raise ValueError("the camera is closed")
        if self._stream is not None and self._stream.running:
            raise RuntimeError("the camera is streaming: take its pictures from the stream, or stop it first")

    def read_frame(self, copy: bool = True, timeout: float | None = None) -> np.ndarray:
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
            timeout = _number(timeout, "timeout")
            if not timeout >= 0:
                raise ValueError(f"timeout must be a number of seconds, not {timeout}")
            deadline = time.monotonic() + timeout
        with self._reading:
            self._read_both_subpages(deadline)
            if self.repair:
                self._repair(self._temperatures_pointer)
            return self._picture.copy() if copy else self._picture

    # -- streaming ------------------------------------------------------------

    def stream(self, queue_size: int = 4, realtime: bool = True) -> "Stream":
        """Start reading pictures in a background thread; returns the running Stream.

        The thread reads every frame the sensor delivers while the caller
        computes or renders; the pictures wait in a queue of ``queue_size``,
        which drops the oldest when the caller falls behind (and counts it).
        Use it as an iterator, or take pictures with ``get(timeout)``; stop it
        with ``stop()`` or by leaving its ``with`` block. One stream at a time.
        On the bus the thread asks for real-time priority (``realtime``) where
        the process may have it; ``stream.realtime`` tells whether it got it.
        """
        from .stream import Stream

        if self._closed:
            raise ValueError("the camera is closed")
        if self._stream is not None and self._stream.running:
            raise RuntimeError("the camera streams already: stop that stream first")
        self._stream = Stream(self, queue_size, realtime)
        return self._stream.start()

    def __iter__(self):
        """Pictures of a stream (see ``stream``), as long as the iteration goes on."""
        with self.stream() as pictures:
            yield from pictures

    def _picture_of(self, frames: np.ndarray):
        """The temperatures (a new 24 x 32 array) and the ambient of the second frame of
        two frames of different subpages (a 2 x 834 array), as ``read_frame`` computes them."""
        temperatures = np.empty(PIXELS, dtype=np.float32)
        result = ffi.from_buffer("float[]", temperatures)
        params = self._params
        emissivity = self._emissivity
        for words in frames:
            pointer = ffi.from_buffer("uint16_t[]", words)
            ambient = self._get_ta(pointer, params)
            tr = self._reflected_temperature
            if tr is None:
                tr = ambient + REFLECTED_TEMPERATURE_OFFSET
            self._calculate_to(pointer, params, emissivity, tr, result)
        if self.repair and self._repair_pointer is not None:
            mode = (int(frames[1][832]) >> 12) & 1
            self._bad_pixels_correction(self._repair_pointer, result, mode, params)
        return temperatures.reshape(ROWS, COLUMNS), ambient

    @property
    def temperatures(self) -> np.ndarray:
        """The camera's temperature buffer (24 x 32 view, not a copy)."""
        return self._picture

    def _latest_frame(self):
        if self._latest is None:
            self.read_subpage()
        return self._latest[0]

    @property
    @_open_only
    def ambient_temperature(self) -> float:
        """The sensor's ambient (die) temperature in degrees Celsius, from the latest frame."""
        return self._lib.GetTa(self._latest_frame(), self._params)

    @property
    @_open_only
    def supply_voltage(self) -> float:
        """The sensor's supply voltage in volts, from the latest frame."""
        return self._lib.GetVdd(self._latest_frame(), self._params)

    @_acquiring
    def compensated_image(self) -> np.ndarray:
        """The compensated infrared image (24 x 32) of the latest picture's two frames."""
        if None in self._by_subpage:
            self._read_both_subpages()
        for pointer, _ in self._by_subpage:
            self._lib.GetImage(pointer, self._params, self._image_pointer)
        if self.repair:
            self._repair(self._image_pointer)
        return self._image.reshape(ROWS, COLUMNS).copy()

    @property
    @_open_only
    def frames(self) -> tuple[np.ndarray, np.ndarray]:
        """Copies of the raw 834-word frames of the latest picture, subpage 0 then subpage 1."""
        if None in self._by_subpage:
            raise ValueError("no complete picture has been read since the camera opened or its settings changed")
        return tuple(words.copy() for _, words in self._by_subpage)

    # -- settings -----------------------------------------------------------

    def _forget_frames(self) -> None:
        # After a setting change the frames held were measured with the old
        # settings: no picture may pair one of them with a new frame.
        self._latest = None
        self._by_subpage = [None, None]

    @property
    @_open_only
    def refresh_rate(self) -> RefreshRate:
        """Refresh-rate code, 0 to 7, as the sensor holds it: a RefreshRate, such as
        RefreshRate.HZ_16 (code 5), which compares equal to its code."""
        return RefreshRate(self.source.get_refresh_rate())

    @refresh_rate.setter
    @_open_only
    def refresh_rate(self, code: int) -> None:
        if self.source.set_refresh_rate(int(RefreshRate.of(code))):
            self._forget_frames()

    @property
    def refresh_rate_hz(self) -> float:
        """The refresh rate in Hz, subpages (half pictures) per second: 0.5, 1, 2, 4, 8, 16, 32 or 64."""
        return self.refresh_rate.hz

    @refresh_rate_hz.setter
    def refresh_rate_hz(self, hz: float) -> None:
        self.refresh_rate = RefreshRate.from_hz(hz)

    @property
    @_open_only
    def resolution(self) -> int:
        """ADC resolution code, 0 to 3, as the sensor holds it."""
        return self.source.get_resolution()

    @resolution.setter
    @_open_only
    def resolution(self, code: int) -> None:
        code = _whole_number(code, "resolution code")
        if not 0 <= code <= 3:
            raise ValueError(f"resolution code must be 0 to 3, not {code}")
        if self.source.set_resolution(code):
            self._forget_frames()

    @property
    @_open_only
    def pattern(self) -> str:
        """Readout pattern: "chess" or "interleaved"."""
        return PATTERNS[self.source.get_mode()]

    @pattern.setter
    @_open_only
    def pattern(self, name: str) -> None:
        if not isinstance(name, str):
            raise TypeError(f'pattern must be "chess" or "interleaved", not {name!r}')
        if name not in ("chess", "interleaved"):
            raise ValueError(f'pattern must be "chess" or "interleaved", not {name!r}')
        if self.source.set_mode(name == "chess"):
            self._forget_frames()

    @property
    def repair(self) -> bool:
        """Whether pictures have their broken and outlier pixels repaired from their neighbours."""
        return self._repair_on

    @repair.setter
    def repair(self, value: bool) -> None:
        if not isinstance(value, bool):
            raise TypeError(f"repair must be True or False, not {value!r}")
        self._repair_on = value

    @property
    def retries(self) -> int:
        """How many times an overtaken frame read is retried before FrameOvertakenError."""
        return self._retries

    @retries.setter
    def retries(self, value: int) -> None:
        value = _whole_number(value, "retries")
        if value < 0:
            raise ValueError(f"retries must not be negative, not {value}")
        self._retries = value

    # -- properties of the optics --------------------------------------------

    @property
    def emissivity(self) -> float:
        """Emissivity of the observed surfaces, in (0, 1]: the share of the radiation a
        surface emits of what a black body at its temperature would.

        0.95 (the default) suits skin, paint, wood and most non-metallic
        surfaces; bare metals are far lower. Applies from the next frame.
        """
        return self._emissivity

    @emissivity.setter
    def emissivity(self, value: float) -> None:
        value = _number(value, "emissivity")
        if not 0.0 < value <= 1.0:
            raise ValueError(f"emissivity must lie in (0, 1], not {value}")
        self._emissivity = value

    @property
    def reflected_temperature(self) -> float | None:
        """Temperature in degrees Celsius of the surroundings whose radiation the
        observed surfaces reflect, or None.

        None (the default) takes the ambient (die) temperature of each frame
        minus 8 C, for a sensor on a board looking at a room. A fixed value is
        a number above absolute zero (-273.15 C) and below 1000 C. It matters
        the more, the lower the emissivity; applies from the next frame.
        """
        return self._reflected_temperature

    @reflected_temperature.setter
    def reflected_temperature(self, value: float | None) -> None:
        if value is not None:
            value = _number(value, "reflected temperature")
            if not ABSOLUTE_ZERO < value < REFLECTED_TEMPERATURE_MAX:
                raise ValueError(
                    f"reflected temperature must be a finite number of degrees Celsius above "
                    f"{ABSOLUTE_ZERO} and below {REFLECTED_TEMPERATURE_MAX:g}, not {value}"
                )
        self._reflected_temperature = value

    def __repr__(self) -> str:
        return f"<Camera {self.source.describe()}>"
