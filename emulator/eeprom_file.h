// EEPROM images on disk, so a dump from a real sensor can be replayed by the
// emulated one.
//
// Text format: one 16-bit word per line in hexadecimal (1 to 4 digits, an
// optional 0x prefix), word 0 first; '#' starts a comment that runs to the end
// of the line; blank lines are skipped. Exactly 832 words.
// Binary format: exactly 1664 bytes, the 832 words little-endian.
#ifndef QIR7311_EMU_EEPROM_FILE_H
#define QIR7311_EMU_EEPROM_FILE_H

#include "images.h"

#include <string>

namespace qir7311_emu {

// Reads an image. The binary format is taken when the path ends in ".bin" or
// the file holds a NUL byte (which no text image does); otherwise the text
// format. On failure returns false, leaves `out` unchanged and describes the
// problem in `error`, naming the line for text input.
bool load_eeprom_file(const std::string &path, EepromImage &out, std::string &error);

// Writes an image: binary when the path ends in ".bin", text otherwise.
bool save_eeprom_file(const std::string &path, const EepromImage &image, std::string &error);

} // namespace qir7311_emu

#endif
