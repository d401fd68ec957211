"""Exceptions for the library's negative status codes.

Every negative status becomes an instance of the class registered for its
code; all of them derive from :class:`QIR7311Error`, which carries ``.code``.
A failed I2C transfer (-1) is also an :class:`OSError` (errno EIO), so code
that handles transport failures generically catches it.

A damaged frame (refused by the host's check, not by the library) has the
acquisition engine's code. The two errors of frame sources that are not
statuses at all live here too,
so that the command line can name every error it reports without loading a
source.
"""

from __future__ import annotations

import contextlib
import errno

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    from typing import Iterator


class QIR7311Error(Exception):
    """A negative status from the library. ``code`` is the status, ``meaning`` what it says."""

    code: int | None = None
    meaning = "unknown status"

    def __init__(self, message: str | None = None, code: int | None = None):
        if code is not None:
            self.code = code
        super().__init__(message or f"{self.meaning} (status {self.code})")


class I2CError(QIR7311Error, OSError):
    """-1: an I2C transfer failed, or the adapter device could not be opened.

    ``after_calibration`` is True when the sensor had answered before (its
    EEPROM was read): the address is right, the bus failed later.
    """

    code = -1
    meaning = "I2C transfer failed, or the I2C adapter device failed to open"

    def __init__(self, message: str | None = None, code: int | None = None, *, after_calibration: bool = False):
        super().__init__(message, code)
        self.errno = errno.EIO
        self.after_calibration = after_calibration
        self.strerror = self.args[0]

    def __str__(self) -> str:
        # The message alone, without OSError's "[Errno 5]" prefix.
        return str(self.args[0])


class DeviceOpenError(I2CError):
    """-1 before the first transfer: the I2C adapter device node could not be opened.

    ``errno`` is the operating system's reason (ENOENT, EACCES, ...) when it is known.
    """

    meaning = "the I2C adapter device could not be opened"

    def __init__(self, message: str | None = None, code: int | None = None, reason: int | None = None):
        super().__init__(message, code)
        if reason is not None:
            self.errno = reason


class BrokenPixelsError(QIR7311Error):
    """-3: the EEPROM lists more than four broken pixels."""

    code = -3
    meaning = "more than four broken pixels"


class OutlierPixelsError(QIR7311Error):
    """-4: the EEPROM lists more than four outlier pixels."""

    code = -4
    meaning = "more than four outlier pixels"


class DeviatingPixelsError(QIR7311Error):
    """-5: broken and outlier pixels together are more than four."""

    code = -5
    meaning = "more than four deviating (broken or outlier) pixels in all"


class AdjacentPixelsError(QIR7311Error):
    """-6: two deviating pixels are neighbours, so neither can be repaired from the other."""

    code = -6
    meaning = "two deviating pixels are adjacent"


class EEPROMInvalidError(QIR7311Error):
    """-7: the EEPROM image is marked invalid; its calibration cannot be used."""

    code = -7
    meaning = "EEPROM marked invalid"


class FrameOvertakenError(QIR7311Error):
    """-8: every read of a frame was overtaken by a newer measurement; retrying may succeed."""

    code = -8
    meaning = "no consistent frame within the allowed tries (each read was overtaken by a newer measurement)"


class NoNewDataError(QIR7311Error):
    """-9: the sensor answered but completed no measurement within the library's time-out."""

    code = -9
    meaning = "the sensor answered but produced no measurement within 5 s"


class FrameDamagedError(QIR7311Error):
    """A frame whose words cannot come from the sensor: the cleared tail of a read cut
    short, or a copy of control register 1 or a subpage word the library did not store.

    Its code is the acquisition engine's (QIR7311_FRAME_DAMAGED); a stream reads
    the next frame instead and counts it (``Stream.damaged``).
    """

    code = 5
    meaning = "a frame whose words cannot come from the sensor (a read cut short)"


_REGISTERED: tuple[type[QIR7311Error], ...] = (
    I2CError,
    BrokenPixelsError,
    OutlierPixelsError,
    DeviatingPixelsError,
    AdjacentPixelsError,
    EEPROMInvalidError,
    FrameOvertakenError,
    NoNewDataError,
    FrameDamagedError,
)
_BY_CODE: dict[int | None, type[QIR7311Error]] = {cls.code: cls for cls in _REGISTERED}


def error_class(code: int) -> type[QIR7311Error]:
    """The exception class for a negative status (QIR7311Error itself for an unknown code)."""
    return _BY_CODE.get(code, QIR7311Error)


def error_for(code: int, context: str | None = None) -> QIR7311Error:
    """An exception instance for ``code``, its message prefixed with ``context``."""
    cls = error_class(code)
    meaning = cls.meaning if cls is not QIR7311Error else f"unknown status {code}"
    message = f"{context}: {meaning}" if context else meaning
    return cls(message, code)


def check(status: int, context: str | None = None) -> int:
    """Return ``status`` when it is not negative, raise its exception otherwise."""
    if status < 0:
        raise error_for(status, context)
    return status


class ReadOnlySettingError(RuntimeError):
    """A setting was changed on a source that cannot change it (a recording)."""


class EndOfRecording(EOFError):
    """Every frame of a recording has been read."""


class UsageError(ValueError):
    """What the user gave cannot be used: a file, a name, an address, options
    that do not go together. The command line tells it in one line, as it tells
    the library's errors; any other ValueError is a fault of the program and
    keeps its traceback."""


@contextlib.contextmanager
def given_by_the_user() -> Iterator[None]:
    """A ValueError within is one of what the user gave (the checks of a file,
    a broker address, a name): raised on as a UsageError."""
    try:
        yield
    except UsageError:
        raise
    except ValueError as exc:
        raise UsageError(str(exc)) from exc
