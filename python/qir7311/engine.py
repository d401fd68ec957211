"""The acquisition engine (``libqir7311_acquisition.so``) under a bus source.

The engine's thread, in compiled code, reads every frame through the same
library the package loaded (its entry points are handed over as a table) and
keeps the pairs of subpages in a ring of its own: it needs neither Python's
lock nor the core at any moment but a frame's completion. A picture is then
one call: both frames' object temperatures and the repair.
"""

from __future__ import annotations

import math
import os
import threading
from typing import TYPE_CHECKING, Any, Callable, NoReturn

import numpy as np

from . import _library
from ._library import ffi
from .errors import FrameDamagedError, QIR7311Error
from .frame import FRAME_WORDS, PIXEL_WORDS, SUBPAGE_WORD

if TYPE_CHECKING:
    import numpy.typing as npt

    from .reader import Reader
    from .sources import BusSource

# The library's entry points the engine calls.
ENTRY_POINTS = (
    "I2CRead", "I2CWrite", "GetFrameData", "GetRefreshRate", "SetRefreshRate", "GetCurResolution",
    "SetResolution", "GetCurMode", "SetChessMode", "SetInterleavedMode", "GetTa", "CalculateTo",
    "BadPixelsCorrection",
)
REFRESH_RATE, RESOLUTION, MODE = 0, 1, 2
# A wait for a pair is cut in slices this long, so that the caller's thread
# handles its signals (Ctrl-C) meanwhile.
TAKE_SLICE = 0.1
# The SCHED_FIFO priority the engine's thread asks for (kRealtimePriority).
REALTIME_PRIORITY = 10


def available(source: object) -> bool:
    """Whether the engine can read ``source``: a bus source, with the engine's library at hand."""
    from .sources import BusSource

    return type(source) is BusSource and _library.engine() is not None


def realtime_priority() -> str | None:
    """Why a reading thread of this process cannot run at real-time priority, or
    None when it can: a thread of our own asks what the engine's asks, then ends."""
    reasons: list[str] = []

    def ask() -> None:
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(REALTIME_PRIORITY))
        except OSError as exc:
            reasons.append(f"SCHED_FIFO refused: {exc.strerror} (needs CAP_SYS_NICE or an RLIMIT_RTPRIO of "
                           f"{REALTIME_PRIORITY}, e.g. LimitRTPRIO= in a systemd unit)")

    thread = threading.Thread(target=ask, name="qir7311 priority check")
    thread.start()
    thread.join()
    return reasons[0] if reasons else None


def priority_text(source: object) -> tuple[bool, str]:
    """Whether a stream of ``source`` reads at real-time priority, and a line that says so."""
    if not available(source):
        return False, "normal: frames are read in a Python thread (the acquisition engine's library is not found)"
    refused = realtime_priority()
    if refused is not None:
        return False, f"normal: {refused}"
    return True, f"real-time (SCHED_FIFO {REALTIME_PRIORITY})"


def words_of(pair: Any) -> npt.NDArray[np.uint16]:
    """The two frames of ``pair`` (the engine's record), as a 2 x 834 array of their own."""
    return np.frombuffer(ffi.buffer(pair.words), dtype=np.uint16).reshape(2, FRAME_WORDS).copy()


class Engine:
    """One run of the engine's thread over a bus source."""

    def __init__(self, source: BusSource, queue_size: int, realtime: bool = True):
        self.source = source
        self._engine = _library.engine()
        lib = source._lib
        self._entry_points = ffi.new("qir7311_entry_points *")
        for name in ENTRY_POINTS:
            setattr(self._entry_points, name, getattr(lib, name))
        flags = (ffi.integer_const("QIR7311_STREAM_FRUGAL") if source.frugal else 0) | (
            ffi.integer_const("QIR7311_STREAM_REALTIME") if realtime else 0
        )
        stream = self._engine.qir7311_stream_new(self._entry_points, source.address, queue_size, flags)
        if stream == ffi.NULL:
            raise MemoryError("cannot make the acquisition engine's stream")
        self._stream = ffi.gc(stream, self._engine.qir7311_stream_free)
        self._pair = ffi.new("qir7311_frame_pair *")
        self._counts = ffi.new("qir7311_stream_counts *")
        self._timeout = ffi.integer_const("QIR7311_STREAM_TIMEOUT")
        self._ended = ffi.integer_const("QIR7311_STREAM_ENDED")

    def start(self) -> None:
        status = self._engine.qir7311_stream_start(self._stream)
        if status != 0:
            raise OSError(status, "cannot start the acquisition engine's thread")

    def stop(self) -> None:
        self._engine.qir7311_stream_stop(self._stream)

    def counts(self) -> Any:
        self._engine.qir7311_stream_get_counts(self._stream, self._counts)
        return self._counts

    def take(self, deadline: float | None, clock: Callable[[], float]) -> Any:
        """The next pair (the engine's record, overwritten by the next take); None at the
        end of the stream; TimeoutError past ``deadline`` (a ``clock()`` time)."""
        take, stream, pair = self._engine.qir7311_stream_take, self._stream, self._pair
        while True:
            wait = TAKE_SLICE if deadline is None else max(0.0, min(TAKE_SLICE, deadline - clock()))
            status = take(stream, pair, wait)
            if status == 0:
                return pair
            if status == self._ended:
                return None
            if status != self._timeout:
                self._raise(status)
            if deadline is not None and clock() >= deadline:
                raise TimeoutError("no picture in time")

    def _raise(self, status: int) -> NoReturn:
        if status == ffi.integer_const("QIR7311_FRAME_NO_SUBPAGE"):
            raise QIR7311Error(f"a frame whose subpage word ({SUBPAGE_WORD}) is neither 0 nor 1")
        if status == ffi.integer_const("QIR7311_STREAM_ONE_SUBPAGE"):
            raise QIR7311Error("the sensor delivered only one subpage in 8 frames")
        if status == FrameDamagedError.code:
            raise FrameDamagedError(
                f"reading a frame ({self.source.describe()}): frame after frame whose words cannot come "
                f"from the sensor (reads cut short)"
            )
        self.source._raise(status, "reading a frame")

    def set(self, setting: int, value: int, action: str) -> bool:
        """Write a setting between two frame reads; True when it changed."""
        status: int = self._engine.qir7311_stream_set(self._stream, setting, value)
        if status < 0:
            self.source._raise(status, action)
        return status == 1

    def picture(self, pair: Any, reader: Reader) -> tuple[npt.NDArray[np.float32], float]:
        """The temperatures (a new 24 x 32 array) and the ambient of ``pair``, as ``reader``
        (a camera's) computes them, in one call."""
        temperatures = np.empty(PIXEL_WORDS, dtype=np.float32)
        ambient = ffi.new("float *")
        optics = reader.optics
        tr = optics.reflected_temperature
        repair = reader.repair_pointer if optics.repair and reader.repair_pointer is not None else ffi.NULL
        status = self._engine.qir7311_picture(
            self._entry_points, pair, reader.params, optics.emissivity, math.nan if tr is None else tr,
            repair, ffi.from_buffer("float[]", temperatures), ambient,
        )
        if status != 0:
            self._raise(status)
        return temperatures.reshape(24, 32), float(ambient[0])
