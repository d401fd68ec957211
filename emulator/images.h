// The sensor's two memories as the emulator holds them: the EEPROM image,
// word i at QIR7311_EEPROM_ADDRESS + i, and the RAM image, word i at
// QIR7311_RAM_ADDRESS + i (768 pixel words, then 64 auxiliary words).
#ifndef QIR7311_EMU_IMAGES_H
#define QIR7311_EMU_IMAGES_H

#include "QIR7311_API.h"

#include <array>
#include <cstdint>

namespace qir7311_emu {

constexpr int kRamWords = QIR7311_PIXELS + 64;

using EepromImage = std::array<uint16_t, QIR7311_EEPROM_WORDS>;
using RamImage = std::array<uint16_t, kRamWords>;

} // namespace qir7311_emu

#endif
