#include "calibration_generator.h"

#include "calibration_fit.h"

#include <cmath>
#include <cstdlib>
#include <random>

namespace qir7311_emu {
namespace {

// Irwin-Hall approximation of a standard normal from twelve uniforms. Only
// exact additions are involved, so every platform draws the same numbers
// (std::normal_distribution and libm transcendentals promise no such thing).
class Random {
  public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    double uniform() { return (static_cast<double>(engine_()) + 0.5) / 4294967296.0; }
    double normal() {
        double sum = 0.0;
        for (int i = 0; i < 12; ++i)
            sum += uniform();
        return sum - 6.0;
    }
    int integer(int lo, int hi) { return lo + static_cast<int>(uniform() * (hi - lo + 1)); }

  private:
    std::mt19937 engine_;
};

// Adjacency as the extraction judges it: by pixel-number difference alone.
bool adjacent(int a, int b) {
    const int d = std::abs(a - b);
    return d <= 1 || (d >= 31 && d <= 33);
}

} // namespace

PhysicalCalibration default_physical_calibration(uint32_t seed) {
    Random rng(seed);
    PhysicalCalibration cal;

    cal.kVdd = static_cast<float>(-3200.0 + 40.0 * rng.normal());
    cal.vdd25 = static_cast<float>(-13000.0 + 150.0 * rng.normal());
    cal.KvPTAT = static_cast<float>(0.0022 + 0.0002 * rng.normal());
    cal.KtPTAT = static_cast<float>(42.0 + 0.4 * rng.normal());
    cal.vPTAT25 = static_cast<float>(12200.0 + 50.0 * rng.normal());
    cal.alphaPTAT = 9.0f;
    cal.gainEE = static_cast<float>(5500.0 + 60.0 * rng.normal());
    cal.tgc = 1.0f;
    cal.KsTa = static_cast<float>(-0.002 + 0.0001 * rng.normal());
    for (float &k : cal.ksTo)
        k = static_cast<float>(-0.0008 + 0.00004 * rng.normal());
    cal.ct2 = 160;
    cal.ct3 = 320;
    cal.resolution = 2;
    cal.chessPattern = true;

    // Sensitivity: a lens vignette falling to 65 % in the corners, a slight
    // tilt, small row and column readout differences and pixel scatter.
    const double peak = 3.6e-7 * (1.0 + 0.03 * rng.normal());
    const double tiltX = 0.02 * rng.normal();
    const double tiltY = 0.02 * rng.normal();
    std::array<double, kRows> alphaRow{}, offsetRow{};
    std::array<double, kColumns> alphaColumn{}, offsetColumn{};
    for (int i = 0; i < kRows; ++i) {
        alphaRow[i] = 0.004 * rng.normal();
        offsetRow[i] = 4.0 * rng.normal();
    }
    for (int j = 0; j < kColumns; ++j) {
        alphaColumn[j] = 0.004 * rng.normal();
        offsetColumn[j] = 4.0 * rng.normal();
    }
    const double offsetMean = -70.0 + 3.0 * rng.normal();
    std::array<double, 4> ktaParity{}, kvParity{};
    for (int g = 0; g < 4; ++g) {
        ktaParity[g] = 0.005 + 0.0003 * rng.normal();
        kvParity[g] = 0.4 + 0.03 * rng.normal();
    }
    for (int p = 0; p < kPixels; ++p) {
        const int i = p / kColumns;
        const int j = p % kColumns;
        const double x = (j - 15.5) / 15.5;
        const double y = (i - 11.5) / 11.5;
        const double r2 = ((j - 15.5) * (j - 15.5) + (i - 11.5) * (i - 11.5)) / (15.5 * 15.5 + 11.5 * 11.5);
        const double shape = (1.0 - 0.35 * r2) * (1.0 + tiltX * x + tiltY * y);
        cal.alpha[p] =
            static_cast<float>(peak * shape * (1.0 + alphaRow[i] + alphaColumn[j] + 0.01 * rng.normal()));
        cal.offset[p] =
            static_cast<float>(offsetMean + 6.0 * x + offsetRow[i] + offsetColumn[j] + 8.0 * rng.normal());
        cal.kta[p] = static_cast<float>(ktaParity[split_of(p)] + 0.0002 * rng.normal());
        cal.kv[p] = static_cast<float>(kvParity[split_of(p)]);
    }

    const double cpAlpha0 = peak * 0.0125 * (1.0 + 0.02 * rng.normal());
    cal.cpAlpha = {static_cast<float>(cpAlpha0), static_cast<float>(cpAlpha0 * (1.02 + 0.01 * rng.normal()))};
    const double cpOffset0 = -60.0 + 5.0 * rng.normal();
    cal.cpOffset = {static_cast<float>(cpOffset0), static_cast<float>(cpOffset0 + 3.0 + 2.0 * rng.normal())};
    cal.cpKta = static_cast<float>(0.004 + 0.0003 * rng.normal());
    cal.cpKv = static_cast<float>(0.375 + 0.03 * rng.normal());
    cal.ilChessC = {0.25f, 2.5f, 0.375f};

    // One broken and one outlier pixel, away from the border (so each has a
    // full set of neighbours to be repaired from) and not adjacent.
    auto interiorPixel = [&] { return rng.integer(1, kRows - 2) * kColumns + rng.integer(1, kColumns - 2); };
    const int broken = interiorPixel();
    int outlier = interiorPixel();
    while (adjacent(broken, outlier))
        outlier = interiorPixel();
    cal.brokenPixels = {broken};
    cal.outlierPixels = {outlier};
    cal.alpha[outlier] *= 1.05f;
    return cal;
}

EepromImage default_eeprom() {
    return pack_eeprom(default_physical_calibration());
}

} // namespace qir7311_emu
