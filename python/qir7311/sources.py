"""Where a Camera's raw data comes from: the sensor on the I2C bus, or a recording.

A source hands out the EEPROM image once and then one raw frame (834 words) at
a time, as a ``frame.Frame`` whose words the library reads in place, plus the
sensor's settings. The computations do not depend on the source, so a recording replays
to exactly the numbers the live session produced.
"""

from __future__ import annotations

import errno
import os
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, NoReturn, Protocol

import numpy as np

from . import _library, frame
from ._library import ffi
from .engine import MODE, REFRESH_RATE, RESOLUTION
from .frame import Frame, new_frame
from .errors import (
    DeviceOpenError,
    EndOfRecording,
    FrameDamagedError,
    FrameOvertakenError,
    I2CError,
    ReadOnlySettingError,
    error_for,
)
from .pacing import FrameTimer, wait_for_measurement
from .rates import FASTEST_CLOCK, RAM_READ_BITS, RefreshRate

if TYPE_CHECKING:  # a recording's reader (zipfile and all) loads only where one is read
    from .engine import Engine
    from .frame import Words
    from .recording import Recording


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
DEFAULT_DEVICE = "/dev/i2c-1"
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

# The library keeps one adapter descriptor for the whole process, opened from
# the path in its global `i2c_device` by the first transfer and never closed.
# So one process talks to one bus; the path's C string must outlive the library.
_device_path_cstring = None


def device_path(bus: int | str | None) -> str:
    """The adapter node for a bus given as a number (1 -> /dev/i2c-1) or a path."""
    if bus is None:
        return DEFAULT_DEVICE
    if isinstance(bus, int) or (isinstance(bus, str) and bus.isdigit()):
        return f"/dev/i2c-{int(bus)}"
    return str(bus)


def select_device(path: str) -> None:
    """Point the library at adapter node ``path`` before its first transfer."""
    global _device_path_cstring
    lib = _library.load()
    current = ffi.string(lib.i2c_device).decode()
    if lib.i2c_fd < 0:
        # The library keeps a failed open so as not to retry it at every
        # transfer; it holds no descriptor, so another node may be tried.
        lib.i2c_fd = 0
    if path == current:
        return
    if lib.i2c_fd != 0:
        raise ValueError(
            f"this process already uses {current}; the I2C descriptor is opened once per process, "
            f"so talk to {path} from another process"
        )
    _device_path_cstring = ffi.new("char[]", path.encode())
    lib.i2c_device = _device_path_cstring


EMULATED_NODE_REASON = (
    "the emulated sensor inside this process opens only its own node (/dev/i2c-1 unless its device "
    "setting names another), and refuses even that under its missing-node fault"
)


ENABLE_I2C = "enable I2C (dtparam=i2c_arm=on in the boot config.txt, or raspi-config)"


def node_trouble(reason: int) -> str:
    """What keeps an adapter node from opening for ``reason`` (an errno), and
    what to do about it, as the README's set-up says it: a phrase that follows
    the node's name ("/dev/i2c-1 does not exist; ...")."""
    if reason == errno.ENOENT:
        if os.path.isdir("/sys/module/i2c_dev") or os.path.isdir("/sys/class/i2c-dev"):
            return f"does not exist; i2c-dev is loaded, so I2C is off or the bus is another: {ENABLE_I2C}, or name the right bus"
        return (
            "does not exist; load the i2c-dev module (modprobe i2c-dev, and "
            f"echo i2c-dev > /etc/modules-load.d/i2c-dev.conf to keep it) and {ENABLE_I2C}"
        )
    if reason in (errno.EACCES, errno.EPERM):
        return "is not open to this user (permission denied); add the user to the i2c group (adduser $USER i2c), then log in again"
    return f"does not open ({os.strerror(reason)})"


def check_node(path: str) -> None:
    """Open and close adapter node ``path`` as the library's first transfer will.

    The library reports a failed open only as a failed transfer; opened here
    first, the failure keeps its reason (DeviceOpenError's ``errno``). The open
    goes through the same C library call as the library's, so a node that an
    emulator stands in for is checked as the library will see it.
    """
    try:
        os.close(os.open(path, os.O_RDWR | os.O_CLOEXEC))
    except OSError as exc:
        message = f"cannot open the I2C adapter device {path}: it {node_trouble(exc.errno)}"
        raise DeviceOpenError(message, I2CError.code, exc.errno) from None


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


class RecordedSource:
    """Frames of a recording, handed to the library in place (no bus, no copy per frame)."""

    # Its settings never change.
    generation = 0
    # Its frames wait for the reader: a stream drops none of them.
    live = False

    def __init__(self, recording: Recording, loop: bool = False):
        self.recording = recording
        self.loop = loop
        self._frames = np.ascontiguousarray(recording.frames, dtype=np.uint16)
        if self._frames.ndim != 2 or self._frames.shape[1] != FRAME_WORDS or len(self._frames) == 0:
            raise ValueError(f"a recording holds frames of {FRAME_WORDS} words, not {self._frames.shape}")
        base = ffi.cast("uint16_t *", ffi.from_buffer("uint16_t[]", self._frames))
        self._keep = base
        # One (pointer, words) pair per frame, made once: the library reads
        # every frame where the recording holds it.
        self._slots = [(base + i * FRAME_WORDS, self._frames[i]) for i in range(len(self._frames))]
        self.position = 0

    def describe(self) -> str:
        return f"recording of {self.recording.metadata.get('source', 'a sensor')}"

    def read_eeprom(self, eeprom: Words, pointer: Any) -> None:
        np.copyto(eeprom, self.recording.eeprom)

    def rewind(self) -> None:
        self.position = 0

    def next_frame(
        self, retries: int = 0, deadline: float | None = None, interrupt: threading.Event | None = None
    ) -> Frame:
        index = self.position
        if index >= len(self._slots):
            if not self.loop:
                raise EndOfRecording(f"end of the recording after {len(self._slots)} frames")
            index = 0
        self.position = index + 1
        pointer, words = self._slots[index]
        return new_frame((pointer, words, 0, time.time()))

    def _current(self) -> int:
        return int(self._frames[max(self.position - 1, 0)][frame.CONTROL_WORD])

    def get_refresh_rate(self) -> int:
        return (self._current() >> frame.REFRESH_RATE_SHIFT) & 7

    def get_resolution(self) -> int:
        return (self._current() >> frame.RESOLUTION_SHIFT) & 3

    def get_mode(self) -> int:
        return frame.pattern_of(self._current())

    def _read_only(self, *_: object) -> NoReturn:
        raise ReadOnlySettingError("a recording's sensor settings cannot be changed")

    set_refresh_rate = set_resolution = set_mode = _read_only


class RecordingSource:
    """Passes another source through and keeps a copy of every raw frame, with its time."""

    def __init__(self, inner: FrameSource):
        self.inner = inner
        self.eeprom: Words | None = None
        self.frames: list[Words] = []
        self.timestamps: list[float] = []

    def __getattr__(self, name: str) -> Any:
        return getattr(self.inner, name)

    def read_eeprom(self, eeprom: Words, pointer: Any) -> None:
        self.inner.read_eeprom(eeprom, pointer)
        self.eeprom = eeprom.copy()

    def next_frame(
        self, retries: int = 0, deadline: float | None = None, interrupt: threading.Event | None = None
    ) -> Frame | None:
        frame = self.inner.next_frame(retries, deadline, interrupt)
        if frame is not None:
            self.timestamps.append(frame.time)
            self.frames.append(frame.words.copy())
        return frame
