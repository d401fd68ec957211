// The plain-text form of a recorded session that the Python host writes for
// its C++ counterparts: an EEPROM file of 832 hex words, and a frames file of
// one raw frame of 834 hex words a line.
#ifndef QIR7311_TOOLS_SESSION_TEXT_H
#define QIR7311_TOOLS_SESSION_TEXT_H

#include "QIR7311_API.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace session_text {

inline std::vector<uint16_t> ReadWords(std::istream &in, size_t count) {
    std::vector<uint16_t> words;
    std::string token;
    while (words.size() < count && in >> token) {
        words.push_back(static_cast<uint16_t>(std::stoul(token, nullptr, 16)));
    }
    return words;
}

// Reads both files; on a short EEPROM or frame says which on standard error
// and returns false.
inline bool Read(const char *eepromPath, const char *framesPath, std::vector<uint16_t> &eeData,
                 std::vector<std::vector<uint16_t>> &frames) {
    std::ifstream eepromFile(eepromPath);
    eeData = ReadWords(eepromFile, QIR7311_EEPROM_WORDS);
    if (eeData.size() != QIR7311_EEPROM_WORDS) {
        std::fprintf(stderr, "%s: expected %d words\n", eepromPath, QIR7311_EEPROM_WORDS);
        return false;
    }
    frames.clear();
    std::ifstream framesFile(framesPath);
    for (std::string line; std::getline(framesFile, line);) {
        std::istringstream words(line);
        frames.push_back(ReadWords(words, QIR7311_FRAME_WORDS));
        if (frames.back().size() != QIR7311_FRAME_WORDS) {
            std::fprintf(stderr, "%s: frame %zu is not %d words\n", framesPath, frames.size(),
                         QIR7311_FRAME_WORDS);
            return false;
        }
    }
    return true;
}

} // namespace session_text

#endif
