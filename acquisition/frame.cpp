// Which frames cannot have come from the sensor.
//
// The driver clears its buffer before each read, so an adapter that ends a
// read early yet reports success (a controller that loses arbitration or
// times out a stretched clock) leaves zeros after the cut. Pixel words may
// well read 0, but two auxiliary words that the measurement reads never do:
//   768 PTAT reference, a diode voltage: never 0 while powered;
//   810 supply: the EEPROM encodes vdd25 <= -8224 and |kVdd| <= 4096 counts
//       per volt, so 0 means a supply 2 V or more off 3.3 V.
// (The gain and PTAT words are no such proof: on a sensor whose EEPROM was
// erased they read 0, and the error is the calibration's, not the bus's.)
// A cut anywhere before word 810 clears the supply word at least; a cut
// after it loses only words the measurement does not read.
//
// Control register 1 changes only when the host writes it, and the sensor
// never alters it: the copy the library stores in word 832 after each frame
// equals the register as last read, or the read was cut (its low byte
// cleared) or the register was written by someone else (read it again).
// The library stores the status register's bit 0 in word 833: 0 or 1.
#include "frame.h"

namespace qir7311::acquisition {

namespace {
constexpr int kPtatReferenceWord = 768;
constexpr int kSupplyWord = 810;
} // namespace

bool frame_is_sound(const uint16_t *frame, uint16_t control) {
    return frame[kSubpageWord] <= 1 && frame[kSupplyWord] != 0 && frame[kPtatReferenceWord] != 0 &&
           frame[kControlWord] == control;
}

} // namespace qir7311::acquisition
