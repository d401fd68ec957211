// qir7311-eeprom-gen: writes a factory calibration image of the emulated
// sensor to a file, for the emulator to load or for a test to replay.
#include "calibration_generator.h"
#include "eeprom_file.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds a calibration from a seed, lets the options override single settings of it, then packs it
// and saves it to the one OUTPUT path. The arguments are walked twice: first for the seed alone,
// then for everything else. Nothing is written until all arguments have been accepted. The exit
// status is 2 for a usage error, 1 when saving fails and 0 otherwise.
const char kUsage[] = "usage: qir7311-eeprom-gen [options] OUTPUT\n"
                      "Writes the 832-word EEPROM image of an emulated QIR7311: hex text, one word\n"
                      "per line, or raw little-endian binary when OUTPUT ends in .bin.\n"
                      "  --seed N            sensor to generate (default 7311)\n"
                      "  --interleaved       calibrated in interleaved readout (default chess)\n"
                      "  --resolution R      ADC resolution code 0-3 at calibration (default 2)\n"
                      "  --ranges CT2,CT3    lower bounds in degrees C of ranges 3 and 4 (default 160,320)\n"
                      "  --broken LIST       broken pixel numbers, comma-separated ('' for none)\n"
                      "  --outliers LIST     outlier pixel numbers, comma-separated ('' for none)\n"
                      "  --invalid           set the EEPROM-invalid flag\n";

// Accepts decimal text within lo to hi, both included. The value is stored even when the result is
// false, so callers use it only on success.
bool parse_int(const std::string &text, long lo, long hi, long &value) {
    char *end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    // For empty text strtol stops at the terminator too, so only the empty() test rejects it.
    // Trailing characters, as in "12x", leave end short of the terminator.
    return !text.empty() && *end == '\0' && value >= lo && value <= hi;
}

bool parse_list(const std::string &text, std::vector<int> &out) {
    out.clear();
    std::istringstream items(text);
    std::string item;
    // Empty text yields no items and so an empty list, which is how '' clears the pixels. An empty
    // item in the middle, as in "3,,5", fails in parse_int.
    while (std::getline(items, item, ',')) {
        long value = 0;
        if (!parse_int(item, 0, 767, value))
            return false;
        out.push_back(static_cast<int>(value));
    }
    return true;
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "qir7311-eeprom-gen: %s\n%s", message.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    long seed = 7311;
    std::vector<std::string> args(argv + 1, argv + argc);
    // The seed decides every random value, so it is read before the options
    // that override single settings of the generated sensor.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        // When --seed is repeated, the last one wins. A final --seed without a value is not seen
        // here; the second pass reports it as incomplete.
        if (args[i] == "--seed" && !parse_int(args[i + 1], 0, 4294967295L, seed))
            return usage_error("--seed takes a number 0 to 4294967295");
    }
    qir7311_emu::PhysicalCalibration cal =
        qir7311_emu::default_physical_calibration(static_cast<uint32_t>(seed));

    std::string output;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        const bool hasValue = i + 1 < args.size();
        long value = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--seed" && hasValue) {
            // The value was already used above; it is stepped over so that it is not taken for
            // OUTPUT.
            ++i;
        } else if (a == "--interleaved") {
            cal.chessPattern = false;
        } else if (a == "--invalid") {
            cal.eepromInvalid = true;
        } else if (a == "--resolution" && hasValue) {
            if (!parse_int(args[++i], 0, 3, value))
                return usage_error("--resolution takes a code 0 to 3");
            cal.resolution = static_cast<int>(value);
        } else if (a == "--ranges" && hasValue) {
            const std::string &pair = args[++i];
            const std::size_t comma = pair.find(',');
            long ct2 = 0, ct3 = 0;
            // CT2 is parsed first because it is the lower limit for CT3: "160,320" passes,
            // "320,160" fails. A third number fails as trailing text.
            if (comma == std::string::npos || !parse_int(pair.substr(0, comma), 0, 900, ct2) ||
                !parse_int(pair.substr(comma + 1), ct2, 900, ct3))
                return usage_error("--ranges takes CT2,CT3 with 0 <= CT2 <= CT3 <= 900");
            cal.ct2 = static_cast<int>(ct2);
            cal.ct3 = static_cast<int>(ct3);
        } else if ((a == "--broken" || a == "--outliers") && hasValue) {
            // The reference a still names the option after i moves on to its value. The list given
            // replaces the generated one.
            if (!parse_list(args[++i], a == "--broken" ? cal.brokenPixels : cal.outlierPixels))
                return usage_error(a + " takes pixel numbers 0 to 767, comma-separated");
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown or incomplete option " + a);
        } else if (output.empty()) {
            output = a;
        } else {
            return usage_error("more than one OUTPUT");
        }
    }
    if (output.empty())
        return usage_error("no OUTPUT given");

    std::string error;
    if (!qir7311_emu::save_eeprom_file(output, qir7311_emu::pack_eeprom(cal), error)) {
        std::fprintf(stderr, "qir7311-eeprom-gen: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
