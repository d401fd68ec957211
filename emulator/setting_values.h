// The values of the emulator's settings as text: numbers, fractions, and
// the trimming of the configuration file's names and values.
#ifndef QIR7311_EMU_SETTING_VALUES_H
#define QIR7311_EMU_SETTING_VALUES_H

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qir7311_emu::setting_values {

// Decimal, 0x hexadecimal or 0 octal, with no sign, up to `max`.
inline bool parse_unsigned(const std::string &text, unsigned long long max, unsigned long long &out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    out = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && out <= max;
}

// A finite number, 0 or more.
inline bool parse_non_negative(const std::string &text, double &out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(out) && out >= 0.0;
}

// A number from 0 to 1; `out` is left alone otherwise.
inline bool parse_fraction(const std::string &text, double &out) {
    double value = 0.0;
    if (!parse_non_negative(text, value) || value > 1.0) {
        return false;
    }
    out = value;
    return true;
}

inline std::string trim(const std::string &text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace qir7311_emu::setting_values

#endif
