"""Where a Camera's raw data comes from: the sensor on the I2C bus (here), or a
recording (``recorded_sources``).

A source hands out the EEPROM image once and then one raw frame (834 words) at
a time, as a ``frame.Frame`` whose words the library reads in place, plus the
sensor's settings. The computations do not depend on the source, so a recording replays
to exactly the numbers the live session produced.

``BusSource`` is over 300 lines as one idea: every sequence of library calls
on the bus, under its one lock (the frame read and its checks, its pacing, the
setting changes and what they make stale, the retries), and the errors they
give, worded for the user.
"""

from __future__ import annotations

import threading
import time
from typing import TYPE_CHECKING, Any, Callable, NoReturn, Protocol

import numpy as np

from . import _library, frame
from ._library import ffi
from .engine import MODE, REFRESH_RATE, RESOLUTION
from .frame import Frame, new_frame
from .errors import DeviceOpenError, FrameDamagedError, FrameOvertakenError, I2CError, error_for
from .i2c_node import EMULATED_NODE_REASON, check_node, device_path, select_device
from .pacing import FrameTimer, wait_for_measurement
from .rates import FASTEST_CLOCK, RAM_READ_BITS, RefreshRate

if TYPE_CHECKING:
    from .engine import Engine
    from .frame import Words


class FrameSource(Protocol):
    """What a Camera reads: the sensor on the bus, a recording, or one that passes another through."""

    generation: int
    live: bool

    def describe(self) -> str: ...

    def read_eeprom(self, eeprom: Words, pointer: Any) -> None: ...

    def next_frame(
        self, retries: int = 0, deadline: float | None = None, interrupt: threading.Event | None = None
    ) -> Frame | None: ...

    def get_refresh_rate(self) -> int: ...

    def set_refresh_rate(self, code: int) -> bool: ...

    def get_resolution(self) -> int: ...

    def set_resolution(self, code: int) -> bool: ...

    def get_mode(self) -> int: ...

    def set_mode(self, chess: bool) -> bool: ...


class _Address(int):
    """An I2C address that shows itself in hexadecimal, as datasheets and i2cdetect write it
    (so signatures in help() read 0x33, not 51)."""

    def __repr__(self) -> str:
        return f"{int(self):#04x}"


DEFAULT_ADDRESS = _Address(0x33)
EEPROM_WORDS = 832
FRAME_WORDS = frame.FRAME_WORDS
STATUS_REGISTER = 0x8000
RAM_ADDRESS = 0x0400
CONTROL_REGISTER = 0x800D
NEW_DATA = 0x0008  # status bit: a measurement completed since the bit was last cleared
CLEAR_NEW_DATA = 0x0030  # written to the status register: new data cleared, bits 4 and 5 set

# A transfer that fails alone is a glitch on the bus (noise on a long line, a
# controller that lost arbitration): a register or the EEPROM is read (or a
# setting written) again at once, this many times, before the failure is told.
# Every such call is idempotent. Frame reads are not retried here: a stream
# rides over them and counts them, and read_frame tells them.
TRANSFER_RETRIES = 3


def _sleep(seconds: float) -> bool:
    time.sleep(seconds)
    return False

class BusSource:
    """The sensor at ``address`` on adapter node ``device``, through the library's transport.

    The library's bus calls must come one thread at a time: every sequence of
    them here holds ``lock``, so frames may be read in one thread while the
    settings change in another.

    With ``frugal`` (the default) a frame read sleeps until shortly before the
    sensor's next measurement is due instead of leaving the library to poll
    the status register all along (see ``pacing``).
    """

    def __init__(self, address: int = DEFAULT_ADDRESS, bus: int | str | None = None, *, frugal: bool = True):
        if isinstance(address, bool) or not isinstance(address, int):
            raise TypeError(f"the I2C address must be a whole number, not {address!r}")
        if not 0 <= address <= 0x7F:
            raise ValueError(f"not a 7-bit I2C address: {address:#x}")
        if not isinstance(bus, (int, str, type(None))) or isinstance(bus, bool):
            raise TypeError(f"the bus must be a number or an adapter node path, not {bus!r}")
        self.address = int(address)
        self.device = device_path(bus)
        self._lib = _library.load()
        select_device(self.device)
        self._get_frame_data = self._lib.GetFrameData
        self._i2c_read = self._retried(self._lib.I2CRead)
        # The emulator inside the library answers only the library's own open.
        if self._lib.i2c_fd == 0 and not _library.emulated:
            check_node(self.device)
        self.lock = threading.RLock()
        # Two frame buffers, used in turn, so the frames of both subpages of
        # the latest picture stay available (compensated image, recording).
        self._frames = np.zeros((2, FRAME_WORDS), dtype=np.uint16)
        self._slots = [(ffi.from_buffer("uint16_t[]", self._frames[i]), self._frames[i]) for i in range(2)]
        self._slot = 1
        self._status = ffi.new("uint16_t[1]")
        self._control_word = ffi.new("uint16_t[1]")
        # Control register 1 as last read, which every frame's copy must
        # equal; None: read it before the next frame.
        self._control: int | None = None
        self._damage: str | None = None  # of the frame read last
        # Frames still to be discarded because they may have been measured
        # before the latest setting change.
        self._stale = 0
        # Counts the setting changes: each frame carries its value.
        self.generation = 0
        # Once the EEPROM has been read, the sensor is known to answer here.
        self._calibrated = False
        self._timer: FrameTimer | None = None
        self._code: int | None = None  # the refresh-rate code the timer plans for
        self._subpage: int | None = None  # of the frame read last
        self.frugal = frugal
        # The acquisition engine while it streams from this source: it reads
        # the frames, and the settings change through it, between its reads.
        self.engine: Engine | None = None

    # A sensor measures whether anyone reads: a stream behind it drops the oldest.
    live = True

    def describe(self) -> str:
        return f"address {self.address:#04x} on {self.device}"

    @staticmethod
    def _retried(call: Callable[..., int]) -> Callable[..., int]:
        """``call`` (a library function) tried again while its transfers fail, TRANSFER_RETRIES times."""
        failed = I2CError.code

        def retried(*args: Any) -> int:
            for _ in range(TRANSFER_RETRIES):
                status = call(*args)
                if status != failed:
                    return status
            return call(*args)

        return retried

    def _raise(self, status: int, action: str) -> NoReturn:
        if status == I2CError.code and self._lib.i2c_fd < 0:
            # Emulated, no node was checked first (the emulator answers only the
            # library's own open): the cause is the emulator's.
            reason = f": {EMULATED_NODE_REASON}" if _library.emulated else ""
            raise DeviceOpenError(f"cannot open the I2C adapter device {self.device}{reason}", status)
        if status == I2CError.code:
            if self._calibrated:
                hint = "the sensor answered before: check its wiring and supply"
            else:
                hint = "no sensor at this address?"
            message = f"{action}: I2C transfer to {self.describe()} failed ({hint})"
            raise I2CError(message, status, after_calibration=self._calibrated)
        raise error_for(status, f"{action} ({self.describe()})")

    def read_eeprom(self, eeprom: Words, pointer: Any) -> None:
        with self.lock:
            status = self._retried(self._lib.DumpEE)(self.address, pointer)
        if status < 0:
            self._raise(status, "reading the EEPROM")
        self._calibrated = True

    def next_frame(
        self, retries: int = 0, deadline: float | None = None, interrupt: threading.Event | None = None
    ) -> Frame | None:
        """Acquire one frame measured entirely with the current settings: a Frame
        in one of two buffers, used in turn. Overtaken reads are retried
        ``retries`` times.

        ``deadline`` (a time.monotonic() value) bounds the wait for new data:
        TimeoutError when none has come by then. The library is called only
        once new data is there, which costs one status read more per frame.
        A set ``interrupt`` event ends the wait: the result is then None.
        """
        self._slot ^= 1
        slot = self._slots[self._slot]
        overtaken = 0
        while True:
            if not self._await(deadline, interrupt):
                return None
            with self.lock:
                if self._control is None:
                    self._control = self._read_control()
                stale = self._stale > 0
                generation = self.generation
                if not self._acquire(slot[0]):
                    overtaken += 1
                    if overtaken > retries:
                        self._raise(FrameOvertakenError.code, "reading a frame")
                    continue  # retried after the wait the timer plans for it
                if stale:
                    self._stale -= 1
                    continue
                if self._damage is not None:
                    # The frame or the register as read before is damaged: the
                    # register is read again before the next frame.
                    self._control = None
                    raise FrameDamagedError(
                        f"reading a frame ({self.describe()}): a frame whose words cannot come from the "
                        f"sensor: {self._damage}"
                    )
                return new_frame((slot[0], slot[1], generation, time.time()))

    def _await(self, deadline: float | None, interrupt: threading.Event | None) -> bool:
        """Sleep until the next measurement is about due; False when interrupted."""
        sleep: Callable[[float], bool] = _sleep
        if interrupt is not None:
            sleep = interrupt.wait
        if self.frugal and self._timer is None:
            self._code = self.get_refresh_rate()
            chain, poll = self.time_frame_read()
            if chain < RAM_READ_BITS / FASTEST_CLOCK:
                self.frugal = False  # no real bus: nothing to wait for
            else:
                self._timer = FrameTimer(RefreshRate(self._code).period, chain, poll)
        timer = self._timer if self.frugal else None
        return wait_for_measurement(timer, time.monotonic, sleep, self, deadline)

    def time_frame_read(self) -> tuple[float, float]:
        """How long a frame read takes when new data is there (a RAM read and four word
        transfers: the status poll, the clear, the status read, control register 1),
        and one word transfer, as timed now. The word read is control register 1's:
        a status read may wait for the sensor where an emulated bus models its poll."""
        scratch = ffi.new("uint16_t[]", EEPROM_WORDS)
        with self.lock:
            start = time.monotonic()
            status = self._i2c_read(self.address, CONTROL_REGISTER, 1, self._status)
            word = time.monotonic()
            if status >= 0:
                status = self._i2c_read(self.address, RAM_ADDRESS, EEPROM_WORDS, scratch)
            end = time.monotonic()
        if status < 0:
            self._raise(status, "timing a frame read")
        poll = word - start
        return (end - word) + 4 * poll, poll

    def new_data(self) -> bool:
        """Whether the status register shows a measurement completed since the bit was cleared."""
        with self.lock:
            status = self._i2c_read(self.address, STATUS_REGISTER, 1, self._status)
        if status < 0:
            self._raise(status, "reading the status register")
        return bool(self._status[0] & NEW_DATA)

    def clear_new_data(self) -> None:
        """Clear the new-data bit, as a frame read does before it reads the RAM."""
        with self.lock:
            status = self._retried(self._lib.I2CWrite)(self.address, STATUS_REGISTER, CLEAR_NEW_DATA)
        if status < 0:
            self._raise(status, "clearing the status register")

    def _read_control(self) -> int:
        status = self._i2c_read(self.address, CONTROL_REGISTER, 1, self._control_word)
        if status < 0:
            self._raise(status, "reading control register 1")
        return int(self._control_word[0])

    def _acquire(self, pointer: Any) -> bool:
        """One frame read, checked (``_damage``); False when newer measurements overtook it (-8)."""
        start = time.monotonic()
        status = self._get_frame_data(self.address, pointer)
        end = time.monotonic()
        if status >= 0:
            self._damage = frame.damage(pointer, self._control)
            if self._damage is None:
                self._observe(start, end, pointer[frame.CONTROL_WORD], status)
            elif self._timer is not None:
                self._timer.restart()
            return True
        if self._timer is not None:
            self._timer.overtaken() if status == FrameOvertakenError.code else self._timer.restart()
        if status != FrameOvertakenError.code:
            self._raise(status, "reading a frame")
        return False

    def _observe(self, start: float, end: float, control: int, subpage: int) -> None:
        """Tell the timer of a frame read, whose control register gives the period."""
        previous, self._subpage = self._subpage, subpage
        if self._timer is None:
            return
        code = (control >> frame.REFRESH_RATE_SHIFT) & 7
        if code != self._code:
            self._timer.restart(RefreshRate(code).period)
            self._code = code
        elif subpage == previous:
            # The subpages alternate: a measurement went by unread, so the
            # timer has lost the sensor's phase.
            self._timer.restart()
        else:
            self._timer.read(start, end)

    def _register(self, status: int, action: str) -> int:
        if status < 0:
            self._raise(status, action)
        return status

    def _change(
        self, current: int, wanted: int, action: str, setting: int, write: Callable[..., int], *args: int
    ) -> bool:
        """Write a setting unless the sensor holds it already; True when it changed.

        A measurement takes its settings from control register 1 when it starts
        and keeps them to its end, so the measurement under way at the write
        still uses the old ones. The new-data bit, read after the write, tells
        what else may be stale. Clear: nothing has completed since the last
        frame was read, and that one measurement is all. Set: a measurement
        completed before the write may be waiting as well, so two (or the one
        under way has completed since the write and its successor already has
        the new settings, which the bit cannot tell apart). Read before the
        write, the bit would miss a measurement completing in between.
        """
        if current == wanted:
            return False
        if self.engine is not None:
            self._control = None  # the engine writes it: read it afresh once the engine is done
            return self.engine.set(setting, wanted, action)
        with self.lock:
            self._register(self._retried(write)(self.address, *args), action)
            self._register(self._i2c_read(self.address, STATUS_REGISTER, 1, self._status), action)
            self._stale = 2 if self._status[0] & NEW_DATA else 1
            self._control = None
            self.generation += 1
            if self._timer is not None:
                self._timer.restart()
        return True

    def get_refresh_rate(self) -> int:
        with self.lock:
            return self._register(self._retried(self._lib.GetRefreshRate)(self.address), "reading the refresh rate")

    def set_refresh_rate(self, code: int) -> bool:
        with self.lock:
            current = self.get_refresh_rate()
            return self._change(
                current, code, "setting the refresh rate", REFRESH_RATE, self._lib.SetRefreshRate, code
            )

    def get_resolution(self) -> int:
        with self.lock:
            return self._register(self._retried(self._lib.GetCurResolution)(self.address), "reading the resolution")

    def set_resolution(self, code: int) -> bool:
        with self.lock:
            current = self.get_resolution()
            return self._change(current, code, "setting the resolution", RESOLUTION, self._lib.SetResolution, code)

    def get_mode(self) -> int:
        with self.lock:
            return self._register(self._retried(self._lib.GetCurMode)(self.address), "reading the readout pattern")

    def set_mode(self, chess: bool) -> bool:
        with self.lock:
            if chess:
                return self._change(self.get_mode(), 1, "setting the chess pattern", MODE, self._lib.SetChessMode)
            return self._change(
                self.get_mode(), 0, "setting the interleaved pattern", MODE, self._lib.SetInterleavedMode
            )
