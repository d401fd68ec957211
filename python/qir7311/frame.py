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

FRAME_WORDS = 834
RAM_WORDS = 832
PIXEL_WORDS = 768
CONTROL_WORD = 832
SUBPAGE_WORD = 833
PTAT_REFERENCE_WORD = 768
SUPPLY_WORD = 810

def damage(words, control: int) -> str | None:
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
