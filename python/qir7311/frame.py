"""A frame as the library's frame read leaves it, and which frames cannot be the sensor's.

834 words: the sensor's RAM (768 pixel words, then 64 auxiliary words), control
register 1 as read after the RAM, and the subpage from the status register.
The two subpages are measured in turn, each refreshing its half of the pixels
and every auxiliary word; a picture is one frame of each.

The driver clears its buffer before each read, so an adapter that ends a read
early yet reports success (a controller that loses arbitration or times out a
stretched clock) leaves zeros after the cut. Pixel words may well read 0, but
two auxiliary words that the measurement reads never do:

- 768, the PTAT reference, a diode voltage: never 0 while powered;
- 810, the supply: the EEPROM encodes vdd25 <= -8224 and |kVdd| <= 4096 counts
  per volt, so 0 means a supply 2 V or more off 3.3 V.

(The gain and PTAT words are no such proof: on a sensor whose EEPROM was erased
they read 0, and the error is the calibration's, not the bus's.)
A cut anywhere before word 810 clears the supply word at least; a cut after it
loses only words the measurement does not read. Control register 1 changes only
when the host writes it, and the sensor never alters it: the copy in word 832
equals the register as last read, or that read was cut (its low byte cleared)
or someone else wrote the register (so the source reads it again). The library
stores the status register's bit 0 in word 833: 0 or 1.
"""

from __future__ import annotations

import functools
from typing import TYPE_CHECKING, Any, Callable, NamedTuple, cast

import numpy as np

from .errors import QIR7311Error

if TYPE_CHECKING:  # numpy.typing costs an import at every start
    import numpy.typing as npt

    Words = npt.NDArray[np.uint16]  # a frame's or an EEPROM's words
    Temperatures = npt.NDArray[np.floating[Any]]  # a picture's, degrees Celsius

FRAME_WORDS = 834
RAM_WORDS = 832
PIXEL_WORDS = 768
CONTROL_WORD = 832
SUBPAGE_WORD = 833
PTAT_REFERENCE_WORD = 768
SUPPLY_WORD = 810
# Control register 1: bits 7 to 9 the refresh-rate code, 10 and 11 the
# resolution, 12 the readout pattern (1 chess, 0 interleaved).
REFRESH_RATE_SHIFT, RESOLUTION_SHIFT, PATTERN_SHIFT = 7, 10, 12
# The sensor measures the two subpages in turn; a picture waits this many
# frames at most for the other one.
MAX_FRAMES_PER_PICTURE = 8


class Frame(NamedTuple):
    """One frame as a source hands it out: the library reads its words in place."""

    pointer: Any  # cffi uint16_t * to the words
    words: Words  # the 834 words, the source's own buffer: copy them to keep them
    generation: int  # of the settings it was measured with; frames of two never pair
    time: float  # time.time() when it was read

    @property
    def subpage(self) -> int:
        return int(self.pointer[SUBPAGE_WORD])

    @property
    def control(self) -> int:
        """Control register 1 as read after the frame."""
        return int(self.pointer[CONTROL_WORD])


# Frame((pointer, words, generation, time)) without the Python-level __new__
# that NamedTuple writes: a frame is made for every read.
new_frame = cast("Callable[[tuple[Any, Words, int, float]], Frame]", functools.partial(tuple.__new__, Frame))


def pattern_of(control: int) -> int:
    return (control >> PATTERN_SHIFT) & 1


def no_subpage(subpage: int) -> QIR7311Error:
    """The error of a frame whose subpage word holds ``subpage``, more than 1: the
    library computes nothing for such a frame, no subpage is its."""
    return QIR7311Error(f"a frame whose subpage word ({SUBPAGE_WORD}) holds {subpage}, not 0 or 1")


class Pairing:
    """Frames as they come into pictures: two frames read one after the other, of
    different subpages and the same settings.

    A frame of the subpage just seen replaces it (a measurement went by unread);
    one of newer settings starts afresh. ``add`` returns the first frame of the
    pair that a frame completes (always the frame added just before it), else
    None; QIR7311Error for a frame of no subpage.
    """

    def __init__(self) -> None:
        self._pending: Frame | None = None
        self._subpage = 0  # of the pending frame
        self._waited = 0

    def add(self, frame: Frame) -> Frame | None:
        subpage = frame.pointer[SUBPAGE_WORD]
        if subpage > 1:
            raise no_subpage(subpage)
        pending, pending_subpage = self._pending, self._subpage
        self._pending, self._subpage = frame, subpage
        if pending is None or pending.generation != frame.generation:
            self._waited = 0
            return None
        if pending_subpage != subpage:
            self._pending, self._waited = None, 0
            return pending
        self._waited += 1
        if self._waited >= MAX_FRAMES_PER_PICTURE - 1:
            raise QIR7311Error(f"the sensor delivered only subpage {subpage} in {MAX_FRAMES_PER_PICTURE} frames")
        return None


def damage(words: Any, control: int | None) -> str | None:
    """Why ``words`` (a frame, read from a sensor whose control register 1 holds
    ``control``) cannot be the sensor's, or None: a handful of word comparisons."""
    if words[SUBPAGE_WORD] > 1:
        return f"its subpage word ({SUBPAGE_WORD}) holds {words[SUBPAGE_WORD]}, not 0 or 1"
    if not (words[SUPPLY_WORD] and words[PTAT_REFERENCE_WORD]):
        return "an auxiliary word the measurement reads is 0: the read was cut short"
    if words[CONTROL_WORD] != control:
        return (
            f"its copy of control register 1 (word {CONTROL_WORD}) holds {words[CONTROL_WORD]:#06x}, "
            f"the register {control:#06x}"
        )
    return None
