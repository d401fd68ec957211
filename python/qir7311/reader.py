"""A camera's frames and the pictures made of them: the frames read by one
reader at a time (read_frame or a stream), paired by subpage, and the one
computation of a picture from a pair."""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Any, Iterable

from .frame import CONTROL_WORD, SUBPAGE_WORD, Frame, Pairing, no_subpage, pattern_of
from .optics import REFLECTED_TEMPERATURE_OFFSET

if TYPE_CHECKING:
    from .settings import Optics
    from .sources import FrameSource


class Reader:
    """Reads ``source`` for pictures made with ``params`` (the calibration record),
    repairing the pixels of ``repair_pointer`` (a list ended by 0xFFFF, or None),
    with the emissivity, reflected temperature and repair of ``optics`` (a
    settings.Optics) at the moment of each picture."""

    def __init__(self, lib: Any, source: FrameSource, params: Any, repair_pointer: Any, optics: Optics):
        self.source = source
        self.params = params
        self.repair_pointer = repair_pointer
        self.optics = optics
        # Held by whoever reads frames: read_frame, or a stream's thread for as
        # long as it runs, so that a read under way ends before a stream starts.
        self.lock = threading.Lock()
        self.latest: Frame | None = None  # the frame read last
        self.by_subpage: list[Frame | None] = [None, None]  # of the latest picture
        # The calls of the per-picture path, looked up once.
        self._get_ta = lib.GetTa
        self._calculate_to = lib.CalculateTo
        self._bad_pixels_correction = lib.BadPixelsCorrection

    def forget(self) -> None:
        """After a setting change the frames held were measured with the old settings:
        no picture may pair one of them with a new frame."""
        self.latest = None
        self.by_subpage[:] = [None, None]

    def frame(self, retries: int, deadline: float | None = None) -> Frame:
        """The next frame of the source, kept as the latest."""
        frame = self.source.next_frame(retries, deadline)
        assert frame is not None  # None only for an interrupted wait
        if frame.pointer[SUBPAGE_WORD] > 1:
            raise no_subpage(frame.pointer[SUBPAGE_WORD])
        self._keep(frame)
        return frame

    def _keep(self, frame: Frame) -> None:
        self.latest = frame
        subpage = frame.pointer[SUBPAGE_WORD]
        by_subpage = self.by_subpage
        other = by_subpage[1 - subpage]
        if other is not None and other.words is frame.words:
            by_subpage[1 - subpage] = None  # its buffer now holds this frame
        by_subpage[subpage] = frame

    def pair(self, retries: int, deadline: float | None = None) -> tuple[Frame, Frame]:
        """The frames of the next picture."""
        pairing = Pairing()
        next_frame, keep = self.source.next_frame, self._keep
        while True:
            frame = next_frame(retries, deadline)
            assert frame is not None  # None only for an interrupted wait
            first = pairing.add(frame)  # checks the subpage word first
            keep(frame)
            if first is not None:
                return first, frame

    def picture(self, frames: Iterable[Any], result: Any, repair: bool = True) -> float:
        """The temperatures of ``frames`` (uint16_t * each: the two of a picture, or
        one for its subpage alone) into ``result`` (float *), then (``repair``)
        the listed pixels repaired in the pattern of the last; its ambient."""
        optics, params = self.optics, self.params
        emissivity, tr = optics.emissivity, optics.reflected_temperature
        get_ta, calculate_to = self._get_ta, self._calculate_to
        for pointer in frames:
            ambient: float = get_ta(pointer, params)
            # The sum is exact in double, so it rounds to what single precision gives.
            calculate_to(pointer, params, emissivity, ambient + REFLECTED_TEMPERATURE_OFFSET if tr is None else tr,
                         result)
        if repair:
            self.repair(pointer, result)
        return ambient

    def repair(self, frame: Any, values: Any) -> None:
        """Repair the listed pixels of ``values`` (float *) in the pattern of ``frame`` (uint16_t *)."""
        if self.repair_pointer is not None and self.optics.repair:
            self._bad_pixels_correction(self.repair_pointer, values, pattern_of(frame[CONTROL_WORD]), self.params)
