// Scene files: a 24 x 32 grid of temperatures in plain text or CSV, with
// optional `key = value` lines for the rest of the scene (format in scene.h).
#include "scene.h"

#include "bounded_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <vector>

namespace qir7311_emu {

namespace {

// A number that the scene can keep: every field is a float, so a value
// beyond the float range would become infinite.
bool ParseNumber(const std::string &token, double &value) {
    // strtod consumes nothing from an empty string, so the end check below would accept it as 0.
    if (token.empty()) {
        return false;
    }
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old error would
    // reject a good number. The end check refuses trailing text such as "22.1C", and the float
    // limit refuses 1e39, which a double still holds.
    errno = 0;
    value = std::strtod(token.c_str(), &end);
    return errno == 0 && end == token.c_str() + token.size() && std::isfinite(value) &&
           std::fabs(value) <= std::numeric_limits<float>::max();
}

// Whole words that strtod reads as numbers, NaN and infinities among them.
bool IsNumberWord(const std::string &word) {
    // Only the spelling counts here, not the range: "nan" and "inf" are consumed whole and pass,
    // while "infinite" stops after "inf" and does not.
    char *end = nullptr;
    std::strtod(word.c_str(), &end);
    return !word.empty() && end == word.c_str() + word.size();
}

std::string Trim(const std::string &text) {
    // The carriage return is in the set because getline leaves it on lines that end in CR LF.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> SplitValues(const std::string &line) {
    std::vector<std::string> tokens;
    std::string token;
    for (const char ch : line) {
        if (ch == ',' || std::isspace(static_cast<unsigned char>(ch))) {
            // A run of separators counts as one, so "22.1, , 22.3" gives two tokens. An empty CSV
            // cell therefore shows up as a short row, which the caller's count of 32 refuses.
            if (!token.empty()) {
                tokens.push_back(token);
                token.clear();
            }
        } else {
            token += ch;
        }
    }
    if (!token.empty()) {
        tokens.push_back(token);
    }
    return tokens;
}

// One `key = value` line; returns an empty string or the reason it is wrong.
std::string ApplyKey(const std::string &line, Scene &scene) {
    // The first separator ends the key, and one sign at most is dropped after it. "die_c = 33.5"
    // splits at the space into "die_c" and "= 33.5", which becomes "33.5"; "die_c == 33.5" keeps a
    // sign and fails as a number.
    const auto separator = line.find_first_of("=:, \t");
    if (separator == std::string::npos) {
        return "'" + line + "' has no value";
    }
    std::string key = Trim(line.substr(0, separator));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    std::string rest = Trim(line.substr(separator));
    if (!rest.empty() && (rest[0] == '=' || rest[0] == ':' || rest[0] == ',')) {
        rest = Trim(rest.substr(1));
    }
    double value = 0.0;
    if (!ParseNumber(rest, value)) {
        return "'" + key + "' needs a number, got '" + rest + "'";
    }
    if (key == "emissivity") {
        if (!(value > 0.0 && value <= 1.0)) {
            return "emissivity must lie in (0, 1]";
        }
        scene.emissivity = static_cast<float>(value);
    } else if (key == "reflected_c" || key == "die_c") {
        if (!(value > -273.15)) {
            return key + " must lie above absolute zero";
        }
        (key == "die_c" ? scene.die_c : scene.reflected_c) = static_cast<float>(value);
    } else if (key == "vdd") {
        if (!(value > 0.0)) {
            return "vdd must be positive";
        }
        scene.vdd = static_cast<float>(value);
    } else if (key == "noise_counts") {
        if (!(value >= 0.0)) {
            return "noise_counts must not be negative";
        }
        scene.noise_counts = static_cast<float>(value);
    } else if (key == "seed") {
        // The bounds keep the cast to uint32_t defined, and a double holds every integer in this
        // range exactly. "1e3" is accepted as 1000.
        if (!(value >= 0.0 && value <= 4294967295.0 && value == std::floor(value))) {
            return "seed must be an integer from 0 to 4294967295";
        }
        scene.seed = static_cast<uint32_t>(value);
    } else if (key == "faulty_pixels") {
        if (value != 0.0 && value != 1.0) {
            return "faulty_pixels must be 0 or 1";
        }
        scene.faulty_pixels = value == 1.0;
    } else {
        return "unknown key '" + key + "'";
    }
    return {};
}

} // namespace

bool parse_scene(const std::string &text, Scene &out, std::string &error) {
    // Lines are collected in a local Scene that is copied to `out` only after the row count is
    // checked, so an early return cannot leave it half filled.
    Scene scene;
    std::istringstream input(text);
    std::string raw;
    int lineNumber = 0;
    int rows = 0;
    while (std::getline(input, raw)) {
        lineNumber++;
        // Without a '#', find returns npos and substr keeps the whole line.
        const std::string line = Trim(raw.substr(0, raw.find('#')));
        if (line.empty()) {
            continue;
        }
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        // A line of settings starts with a key; "nan" and "inf" start rows.
        if (std::isalpha(static_cast<unsigned char>(line[0])) && !IsNumberWord(SplitValues(line)[0])) {
            // Settings do not advance `rows`, so they may stand between rows of the picture; when
            // a key is repeated, the last value holds.
            const std::string problem = ApplyKey(line, scene);
            if (!problem.empty()) {
                error = where + problem;
                return false;
            }
            continue;
        }
        // Checked before anything is stored: `rows` is at most 23 below, so the last index is 23 *
        // 32 + 31 = 767, the end of the array.
        if (rows == 24) {
            error = where + "more than 24 rows of temperatures";
            return false;
        }
        const auto tokens = SplitValues(line);
        if (tokens.size() != 32) {
            error = where + "expected 32 temperatures, found " + std::to_string(tokens.size());
            return false;
        }
        for (int column = 0; column < 32; column++) {
            double value = 0.0;
            // A "nan" or "inf" that was let through as the start of a row is refused here, so the
            // message speaks of a temperature rather than an unknown key.
            if (!ParseNumber(tokens[column], value) || !(value > -273.15)) {
                error = where + "'" + tokens[column] + "' is not a temperature above absolute zero";
                return false;
            }
            scene.object_c[rows * 32 + column] = static_cast<float>(value);
        }
        rows++;
    }
    // Too few rows can only be known at the end of the text, so this message carries no line
    // number; empty text reports 0 rows.
    if (rows != 24) {
        error = "expected 24 rows of temperatures, found " + std::to_string(rows);
        return false;
    }
    out = scene;
    return true;
}

bool load_scene_file(const std::string &path, Scene &out, std::string &error) {
    std::string text;
    if (!read_bounded_file(path, text, error))
        return false;
    if (!parse_scene(text, out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

} // namespace qir7311_emu
