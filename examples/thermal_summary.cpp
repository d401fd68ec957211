// A complete C++ use of the library: read the calibration, take one full frame
// (one measurement of each subpage), repair the listed pixels and print what a
// thermal-camera user looks at first.
//
//   thermal_summary [slave-address]        (default 0x33, bus from i2c_device)
#include "QIR7311_API.h"
#include "QIR7311_I2C_Driver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

const char *StatusText(int status) {
    switch (status) {
    case QIR7311_ERR_I2C:
        return "I2C transfer failed, or the device failed to open";
    case QIR7311_ERR_BROKEN_PIXELS:
        return "more than four broken pixels";
    case QIR7311_ERR_OUTLIER_PIXELS:
        return "more than four outlier pixels";
    case QIR7311_ERR_DEVIATING_PIXELS:
        return "more than four deviating pixels in all";
    case QIR7311_ERR_ADJACENT_PIXELS:
        return "two deviating pixels adjacent";
    case QIR7311_ERR_EEPROM_INVALID:
        return "EEPROM marked invalid";
    case QIR7311_ERR_FRAME_OVERTAKEN:
        return "no consistent frame within the allowed tries";
    case QIR7311_ERR_NO_NEW_DATA:
        return "the sensor completed no measurement in time";
    default:
        return "unknown status";
    }
}

// Returns the exit code, so that main can report and leave in one statement.
int Fail(const char *what, int status) {
    std::fprintf(stderr, "thermal_summary: %s: %s (%d)\n", what, StatusText(status), status);
    return 1;
}

void PrintList(const char *name, const uint16_t *list) {
    std::printf("  %-18s", name);
    int count = 0;
    // The list ends at 0xFFFF or after five entries, whichever comes first, so a full list needs
    // no end mark. Pixel 100 prints as row 3, column 4.
    for (int i = 0; i < 5 && list[i] != 0xFFFF; i++, count++) {
        std::printf(" %u (row %u, column %u)", list[i], list[i] / 32, list[i] % 32);
    }
    std::printf("%s\n", count == 0 ? " none" : "");
}

// Ten grey levels from cold to hot, one character per pixel.
void PrintHeatmap(const float *to, float lo, float hi) {
    static const char shades[] = " .:-=+*#%@";
    // A picture of one uniform temperature would divide by zero; a span of 1 puts all its pixels
    // at level 0.
    const float span = hi > lo ? hi - lo : 1.0f;
    for (int row = 0; row < 24; row++) {
        std::printf("  ");
        for (int column = 0; column < 32; column++) {
            const float t = to[32 * row + column];
            // The factor 9.999 keeps the hottest pixel at level 9 instead of 10. With `lo` 20 and
            // `hi` 30, a pixel at 25 gives 4.9995, level 4, which prints as '='. Non-finite values
            // are sorted out before the cast, since converting NaN to int is undefined.
            const int level =
                std::isfinite(t) ? std::clamp(static_cast<int>((t - lo) / span * 9.999f), 0, 9) : 0;
            // Printed twice, so a row is 64 characters wide after the indent and looks less
            // squeezed in a terminal, where characters are taller than wide.
            std::putchar(shades[level]);
            std::putchar(shades[level]);
        }
        std::putchar('\n');
    }
}

} // namespace

int main(int argc, char **argv) {
    // Base 0 lets strtoul take the address as 0x33 or as 51.
    const uint8_t address = static_cast<uint8_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 0x33);
    static uint16_t eeData[QIR7311_EEPROM_WORDS];
    static uint16_t frameData[QIR7311_FRAME_WORDS];
    static paramsQIR7311 params;
    static float to[QIR7311_PIXELS];

    int status = QIR7311_DumpEE(address, eeData);
    if (status < 0) {
        return Fail("reading the EEPROM", status);
    }
    status = QIR7311_ExtractParameters(eeData, &params);
    if (status < 0) {
        return Fail("decoding the calibration", status);
    }

    std::printf("QIR7311 at 0x%02x on %s\n", address, i2c_device);
    std::printf("calibration\n");
    // The calibration marks chess with 0x80, whereas QIR7311_GetCurMode below answers 1 for it.
    std::printf("  readout pattern    %s\n", params.calibrationModeEE == 0x80 ? "chess" : "interleaved");
    std::printf("  resolution code    %u\n", params.resolutionEE);
    std::printf("  temperature ranges %d | %d | %d | %d C\n", params.ct[0], params.ct[1], params.ct[2],
                params.ct[3]);
    PrintList("broken pixels", params.brokenPixels);
    PrintList("outlier pixels", params.outlierPixels);
    std::printf("sensor\n");
    std::printf("  refresh-rate code  %d\n", QIR7311_GetRefreshRate(address));
    std::printf("  resolution code    %d\n", QIR7311_GetCurResolution(address));
    std::printf("  readout pattern    %s\n", QIR7311_GetCurMode(address) == 1 ? "chess" : "interleaved");

    // One measurement covers half the pixels; NaN marks those that have not been calculated yet.
    std::fill(std::begin(to), std::end(to), NAN);
    const float emissivity = 0.95f;
    bool seen[2] = {false, false};
    float ta = 0.0f;
    float vdd = 0.0f;
    // Ends as soon as both subpages have been seen. The limit of 8 allows for the same subpage
    // arriving more than once.
    for (int tries = 0; tries < 8 && !(seen[0] && seen[1]); tries++) {
        status = QIR7311_GetFrameData(address, frameData);
        if (status < 0) {
            return Fail("acquiring a frame", status);
        }
        // A status that is not negative is the number of the subpage just measured, 0 or 1, and so
        // serves as the index.
        seen[status] = true;
        vdd = QIR7311_GetVdd(frameData, &params);
        // Needed before the object temperatures, because the reflected temperature is derived from
        // it: an ambient of 30 C gives 22 C. The values printed later are those of the last
        // measurement taken.
        ta = QIR7311_GetTa(frameData, &params);
        // The reflected temperature of a room seen from a warm board: a little below ambient.
        QIR7311_CalculateTo(frameData, &params, emissivity, ta - 8.0f, to);
    }
    // Word 832 follows the 832 RAM words and carries the control register, whose bit 12 is the
    // readout pattern: 0x1901 gives 1, chess.
    const int mode = (frameData[832] >> 12) & 1;
    // Repairs run after the loop because they draw on neighbouring pixels, which may belong to the
    // other subpage, and before the search for extremes, so that a listed pixel's raw reading does
    // not set the minimum, the maximum or the heatmap's scale.
    QIR7311_BadPixelsCorrection(params.brokenPixels, to, mode, &params);
    QIR7311_BadPixelsCorrection(params.outlierPixels, to, mode, &params);

    // Both results are pointers into `to`, so subtracting `to` gives the pixel number, from which
    // row and column follow.
    const auto [lo, hi] = std::minmax_element(std::begin(to), std::end(to));
    std::printf("frame\n");
    std::printf("  supply voltage     %.3f V\n", vdd);
    std::printf("  ambient            %.2f C\n", ta);
    std::printf("  minimum            %.2f C at row %d, column %d\n", *lo, int(lo - to) / 32,
                int(lo - to) % 32);
    std::printf("  maximum            %.2f C at row %d, column %d\n", *hi, int(hi - to) / 32,
                int(hi - to) % 32);
    // With 24 rows and 32 columns no pixel lies exactly in the middle; this one, number 400, is
    // one of the four around it.
    std::printf("  centre             %.2f C\n", to[12 * 32 + 16]);
    PrintHeatmap(to, *lo, *hi);
    return 0;
}
