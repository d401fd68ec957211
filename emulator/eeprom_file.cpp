/*
 * Converts an EEPROM image between its in-memory words and a file. Loading reads the whole file
 * first, picks the format from path and content, and hands over to one of two parsers, which write
 * the caller's image only once the input has passed their checks. Saving builds the complete
 * content in memory, then writes it in one go. Both directions report failure as false plus a
 * message that starts with the path.
 */
#include "eeprom_file.h"

#include "bounded_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

namespace qir7311_emu {
namespace {

// The messages below spell out 832 and 1664, so a change of the image size must reach them too.
constexpr std::size_t kWords = std::tuple_size<EepromImage>::value;
constexpr std::size_t kBinaryBytes = 2 * kWords;

bool is_binary_path(const std::string &path) {
    // The length test comes first: for a shorter path, size() - 4 would wrap around and compare
    // would throw. The match is case-sensitive.
    return path.size() >= 4 && path.compare(path.size() - 4, 4, ".bin") == 0;
}

bool parse_binary(const std::string &path, const std::string &content, EepromImage &out, std::string &error) {
    if (content.size() != kBinaryBytes) {
        error = path +
                ": a binary EEPROM image is exactly 1664 bytes (832 little-endian words), this file has " +
                std::to_string(content.size());
        return false;
    }
    for (std::size_t i = 0; i < kWords; ++i) {
        // The casts to uint8_t keep a byte of 0x80 or more from sign-extending where char is
        // signed. Bytes 34 12 give 0x1234.
        const auto lo = static_cast<uint8_t>(content[2 * i]);
        const auto hi = static_cast<uint8_t>(content[2 * i + 1]);
        out[i] = static_cast<uint16_t>(hi << 8 | lo);
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One token: an optional 0x prefix and 1 to 4 hexadecimal digits.
bool parse_word(const std::string &token, uint16_t &word) {
    std::size_t start = 0;
    // A bare "0x" is not longer than 2, so it keeps its prefix and fails at the 'x'.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
        start = 2;
    const std::size_t digits = token.size() - start;
    if (digits < 1 || digits > 4)
        return false;
    unsigned value = 0;
    for (std::size_t i = start; i < token.size(); ++i) {
        const int d = hex_digit(token[i]);
        if (d < 0)
            return false;
        value = value << 4 | static_cast<unsigned>(d);
    }
    word = static_cast<uint16_t>(value);
    return true;
}

bool parse_text(const std::string &path, const std::string &content, EepromImage &out, std::string &error) {
    // Words collect in a local image, so an error on a late line leaves `out` untouched.
    EepromImage words{};
    std::size_t count = 0;
    // A byte-order mark, as some editors write, is no part of the first word.
    const bool bom = content.compare(0, 3, "\xEF\xBB\xBF") == 0;
    std::istringstream lines(bom ? content.substr(3) : content);
    std::string line;
    for (int lineNumber = 1; std::getline(lines, line); ++lineNumber) {
        const std::size_t comment = line.find('#');
        if (comment != std::string::npos)
            line.erase(comment);
        std::istringstream tokens(line);
        std::string token, extra;
        // Extraction skips whitespace, including the '\r' of CRLF line ends; a blank or
        // comment-only line yields no token.
        if (!(tokens >> token))
            continue;
        const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
        if (tokens >> extra) {
            error = where + "expected one hex word per line, found '" + token + "' and '" + extra + "'";
            return false;
        }
        uint16_t word = 0;
        if (!parse_word(token, word)) {
            error = where + "'" + token + "' is not a 16-bit hex word";
            return false;
        }
        // Tested before the store, which would otherwise run past the array. Comments and blank
        // lines after the last word are still accepted.
        if (count == kWords) {
            error = where + "more than 832 words";
            return false;
        }
        words[count++] = word;
    }
    if (count != kWords) {
        error = path + ": " + std::to_string(count) + " words, an EEPROM image has 832";
        return false;
    }
    out = words;
    return true;
}

} // namespace

bool load_eeprom_file(const std::string &path, EepromImage &out, std::string &error) {
    std::string content;
    if (!read_bounded_file(path, content, error))
        return false;
    if (is_binary_path(path) || content.find('\0') != std::string::npos)
        return parse_binary(path, content, out, error);
    return parse_text(path, content, out, error);
}

bool save_eeprom_file(const std::string &path, const EepromImage &image, std::string &error) {
    std::string content;
    if (is_binary_path(path)) {
        content.reserve(kBinaryBytes);
        for (uint16_t word : image) {
            content.push_back(static_cast<char>(word & 0xFF));
            content.push_back(static_cast<char>(word >> 8));
        }
    } else {
        content = "# QIR7311 EEPROM image: 832 words, word i is EEPROM address 0x2400 + i\n"
                  "# words 0-63: device-wide calibration\n";
        char buffer[64];
        for (std::size_t i = 0; i < kWords; ++i) {
            // Words from 64 on get a heading every 32 words: i = 96 gives row 1, words 96-127.
            // Without i >= 64 the unsigned subtraction would wrap and put headings at 0 and 32 as
            // well.
            if (i >= 64 && (i - 64) % 32 == 0) {
                std::snprintf(buffer, sizeof buffer, "# pixel row %zu (words %zu-%zu)\n", (i - 64) / 32, i,
                              i + 31);
                content += buffer;
            }
            std::snprintf(buffer, sizeof buffer, "%04X\n", image[i]);
            content += buffer;
        }
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        error = path + ": cannot create: " + std::strerror(errno);
        return false;
    }
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffered data, so a full disk may show only here; the stream is
    // therefore tested after it.
    file.close();
    if (!file) {
        error = path + ": write failed";
        return false;
    }
    return true;
}

} // namespace qir7311_emu
