"""Frame sources that are no bus: a recording's frames, and a recorder around another source."""

from __future__ import annotations

import threading
import time
from typing import TYPE_CHECKING, Any, NoReturn

import numpy as np

from . import frame
from ._library import ffi
from .errors import EndOfRecording, ReadOnlySettingError
from .frame import FRAME_WORDS, Frame, new_frame

if TYPE_CHECKING:  # a recording's reader (zipfile and all) loads only where one is read
    from .frame import Words
    from .recording import Recording
    from .sources import FrameSource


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
