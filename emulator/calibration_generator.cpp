#include "calibration_generator.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

namespace qir7311_emu {
namespace {

// The EEPROM words, by their place in the image.
constexpr int kWordFlags = 10;
constexpr int kWordOffsetScales = 16;
constexpr int kWordOffsetRef = 17;
constexpr int kWordOccRow = 18;
constexpr int kWordOccColumn = 24;
constexpr int kWordAlphaScales = 32;
constexpr int kWordAlphaRef = 33;
constexpr int kWordAccRow = 34;
constexpr int kWordAccColumn = 40;
constexpr int kWordGain = 48;
constexpr int kWordVPTAT25 = 49;
constexpr int kWordPTAT = 50;
constexpr int kWordVdd = 51;
constexpr int kWordKv = 52;
constexpr int kWordIlChess = 53;
// The kta parity values of the even and of the odd columns: each word's high
// byte is the even rows' (row 0 first, as the decoders count), its low byte
// the odd rows'.
constexpr int kWordKtaEvenColumns = 54;
constexpr int kWordKtaOddColumns = 55;
constexpr int kWordScales = 56;
constexpr int kWordCpAlpha = 57;
constexpr int kWordCpOffset = 58;
constexpr int kWordCpKtaKv = 59;
constexpr int kWordTgcKsTa = 60;
constexpr int kWordKsTo01 = 61;
constexpr int kWordKsTo23 = 62;
constexpr int kWordRanges = 63;
constexpr int kWordPixels = 64;

constexpr uint16_t kFlagInvalid = 1u << 6;
constexpr uint16_t kFlagInterleaved = 1u << 11;
constexpr uint16_t kPixelOutlier = 1u;

int round_clamped(double value, int lo, int hi) {
    if (!(value >= lo)) // also catches NaN
        return lo;
    if (value > hi)
        return hi;
    return static_cast<int>(std::lround(value));
}

// Whether the value rounds (half away from zero) into [lo, hi]; decided in
// double, since a long cannot hold every value tried on a 32-bit target.
bool fits(double value, int lo, int hi) {
    return value > lo - 0.5 && value < hi + 0.5;
}

// The low `bits` bits of a (possibly negative) value, as stored in a field.
uint16_t field(int value, int bits) {
    return static_cast<uint16_t>(value & ((1 << bits) - 1));
}

// Parity table index of a pixel, as the decoders form it.
int split_of(int pixel) {
    return 2 * ((pixel / kColumns) % 2) + (pixel % kColumns) % 2;
}

// Smallest shift n in 0..15 with every value / 2^n rounding into [lo, hi];
// 15 when none does (the terms are then clamped).
int smallest_shift(const std::vector<double> &values, int lo, int hi) {
    for (int n = 0; n < 15; ++n) {
        if (std::all_of(values.begin(), values.end(),
                        [&](double v) { return fits(std::ldexp(v, -n), lo, hi); }))
            return n;
    }
    return 15;
}

// Largest exponent s in [minScale, maxScale] with every value * 2^s rounding
// into [lo, hi]: the finest resolution that still holds them all.
int largest_scale(const std::vector<double> &values, int lo, int hi, int minScale, int maxScale) {
    for (int s = maxScale; s > minScale; --s) {
        if (std::all_of(values.begin(), values.end(),
                        [&](double v) { return fits(std::ldexp(v, s), lo, hi); }))
            return s;
    }
    return minScale;
}

void put_nibbles(EepromImage &ee, int firstWord, const int *entries, int count) {
    for (int e = 0; e < count; ++e) {
        uint16_t &word = ee[firstWord + e / 4];
        const int shift = 4 * (e % 4);
        word = static_cast<uint16_t>((word & ~(0xF << shift)) | (field(entries[e], 4) << shift));
    }
}

// A map stored as reference + row term + column term + pixel term, each term
// a signed integer times a power of two: the layout of the alpha and offset
// tables. The terms are fitted by means, stage by stage, each stage fitting
// what the quantised stages before it left over.
struct RowColumnFit {
    int reference = 0;
    std::array<int, kRows> row{};
    std::array<int, kColumns> column{};
    int rowScale = 0;
    int columnScale = 0;
    int remScale = 0;
    std::array<double, kPixels> remExact{}; // pixel term before rounding, in units of 2^remScale
    std::array<int, kPixels> rem{};
};

RowColumnFit fit_row_column(const std::array<double, kPixels> &target,
                            const std::array<bool, kPixels> &fitted, int referenceLo, int referenceHi) {
    RowColumnFit fit;
    double sum = 0.0;
    int count = 0;
    for (int p = 0; p < kPixels; ++p) {
        if (fitted[p]) {
            sum += target[p];
            ++count;
        }
    }
    fit.reference = round_clamped(count ? sum / count : 0.0, referenceLo, referenceHi);

    std::vector<double> rowMean(kRows, 0.0);
    for (int i = 0; i < kRows; ++i) {
        double s = 0.0;
        int n = 0;
        for (int j = 0; j < kColumns; ++j) {
            const int p = i * kColumns + j;
            if (fitted[p]) {
                s += target[p] - fit.reference;
                ++n;
            }
        }
        rowMean[i] = n ? s / n : 0.0;
    }
    fit.rowScale = smallest_shift(rowMean, -8, 7);
    for (int i = 0; i < kRows; ++i)
        fit.row[i] = round_clamped(std::ldexp(rowMean[i], -fit.rowScale), -8, 7);

    auto rowPart = [&](int p) {
        return std::ldexp(static_cast<double>(fit.row[p / kColumns]), fit.rowScale);
    };
    std::vector<double> columnMean(kColumns, 0.0);
    for (int j = 0; j < kColumns; ++j) {
        double s = 0.0;
        int n = 0;
        for (int i = 0; i < kRows; ++i) {
            const int p = i * kColumns + j;
            if (fitted[p]) {
                s += target[p] - fit.reference - rowPart(p);
                ++n;
            }
        }
        columnMean[j] = n ? s / n : 0.0;
    }
    fit.columnScale = smallest_shift(columnMean, -8, 7);
    for (int j = 0; j < kColumns; ++j)
        fit.column[j] = round_clamped(std::ldexp(columnMean[j], -fit.columnScale), -8, 7);

    std::array<double, kPixels> residual{};
    std::vector<double> fittedResidual;
    for (int p = 0; p < kPixels; ++p) {
        residual[p] = target[p] - fit.reference - rowPart(p) -
                      std::ldexp(static_cast<double>(fit.column[p % kColumns]), fit.columnScale);
        if (fitted[p])
            fittedResidual.push_back(residual[p]);
    }
    fit.remScale = smallest_shift(fittedResidual, -32, 31);
    for (int p = 0; p < kPixels; ++p) {
        fit.remExact[p] = std::ldexp(residual[p], -fit.remScale);
        fit.rem[p] = round_clamped(fit.remExact[p], -32, 31);
    }
    return fit;
}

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

EepromImage pack_eeprom(const PhysicalCalibration &cal) {
    if (cal.resolution < 0 || cal.resolution > 3)
        throw std::out_of_range("resolution code " + std::to_string(cal.resolution) + " is not 0 to 3");
    std::array<bool, kPixels> broken{}, outlier{};
    for (int p : cal.brokenPixels) {
        if (p < 0 || p >= kPixels)
            throw std::out_of_range("broken pixel " + std::to_string(p) + " is not 0 to 767");
        broken[p] = true;
    }
    for (int p : cal.outlierPixels) {
        if (p < 0 || p >= kPixels)
            throw std::out_of_range("outlier pixel " + std::to_string(p) + " is not 0 to 767");
        outlier[p] = true;
    }
    std::array<bool, kPixels> stored{};
    for (int p = 0; p < kPixels; ++p)
        stored[p] = !broken[p];

    EepromImage ee{};

    ee[kWordFlags] = static_cast<uint16_t>((cal.eepromInvalid ? kFlagInvalid : 0) |
                                           (cal.chessPattern ? 0 : kFlagInterleaved));

    // Supply: kVdd in steps of 32, vdd25 = 32 * (v - 256) - 8192.
    const int kVddRaw = round_clamped(cal.kVdd / 32.0, -128, 127);
    const int vdd25Raw = round_clamped((cal.vdd25 + 8192.0) / 32.0 + 256.0, 0, 255);
    ee[kWordVdd] = static_cast<uint16_t>(field(kVddRaw, 8) << 8 | vdd25Raw);

    const int kvPtatRaw = round_clamped(std::ldexp(cal.KvPTAT, 12), -32, 31);
    const int ktPtatRaw = round_clamped(cal.KtPTAT * 8.0, -512, 511);
    ee[kWordPTAT] = static_cast<uint16_t>(field(kvPtatRaw, 6) << 10 | field(ktPtatRaw, 10));
    ee[kWordVPTAT25] = static_cast<uint16_t>(round_clamped(cal.vPTAT25, 0, 65535));
    const int alphaPtatRaw = round_clamped((cal.alphaPTAT - 8.0) * 4.0, 0, 15);
    ee[kWordGain] = field(round_clamped(cal.gainEE, -32768, 32767), 16);

    const int tgcRaw = round_clamped(cal.tgc * 32.0, -128, 127);
    const int ksTaRaw = round_clamped(std::ldexp(cal.KsTa, 13), -128, 127);
    ee[kWordTgcKsTa] = static_cast<uint16_t>(field(ksTaRaw, 8) << 8 | field(tgcRaw, 8));

    // ksTo: one divisor 2^(e + 8) for all four, as fine as the largest allows.
    const std::vector<double> ksTo(cal.ksTo.begin(), cal.ksTo.end());
    const int ksToScale = largest_scale(ksTo, -128, 127, 8, 23);
    int ksToRaw[4];
    for (int r = 0; r < 4; ++r)
        ksToRaw[r] = round_clamped(std::ldexp(ksTo[r], ksToScale), -128, 127);
    ee[kWordKsTo01] = static_cast<uint16_t>(field(ksToRaw[1], 8) << 8 | field(ksToRaw[0], 8));
    ee[kWordKsTo23] = static_cast<uint16_t>(field(ksToRaw[3], 8) << 8 | field(ksToRaw[2], 8));

    // Range bounds: ct[2] = n2 * step, ct[3] = ct[2] + n3 * step, step 10, 20
    // or 30 degrees; the closest pair, the finest step on a tie.
    int bestCode = 1, bestN2 = 0, bestN3 = 0, bestError = -1;
    for (int code = 1; code <= 3; ++code) {
        const int step = 10 * code;
        for (int n2 = 0; n2 <= 15; ++n2) {
            for (int n3 = 0; n3 <= 15; ++n3) {
                const int error = std::abs(cal.ct2 - n2 * step) + std::abs(cal.ct3 - (n2 + n3) * step);
                if (bestError < 0 || error < bestError) {
                    bestError = error;
                    bestCode = code;
                    bestN2 = n2;
                    bestN3 = n3;
                }
            }
        }
    }
    ee[kWordRanges] = static_cast<uint16_t>(bestCode << 12 | bestN3 << 8 | bestN2 << 4 | (ksToScale - 8));

    const int c0 = round_clamped(cal.ilChessC[0] * 16.0, -32, 31);
    const int c1 = round_clamped(cal.ilChessC[1] * 2.0, -16, 15);
    const int c2 = round_clamped(cal.ilChessC[2] * 8.0, -16, 15);
    ee[kWordIlChess] = static_cast<uint16_t>(field(c2, 5) << 11 | field(c1, 5) << 6 | field(c0, 6));

    // Sensitivity. The pixel values are alpha * 2^alphaScale with alphaScale
    // 30..45, the compensation pixels' a * 2^(alphaScale - 3) with a signed
    // 10-bit a: the largest scale that keeps the largest alpha within the
    // 16-bit reference and the compensation pixel within its field.
    std::vector<double> alphaPeak{0.0};
    for (int p = 0; p < kPixels; ++p) {
        if (stored[p])
            alphaPeak[0] = std::max(alphaPeak[0], static_cast<double>(cal.alpha[p]));
    }
    int alphaScale = largest_scale(alphaPeak, 0, 65535, 30, 45);
    const std::vector<double> cpAlpha0{cal.cpAlpha[0]};
    alphaScale = std::min(alphaScale, 3 + largest_scale(cpAlpha0, -512, 511, 27, 42));
    std::array<double, kPixels> alphaTarget{};
    for (int p = 0; p < kPixels; ++p)
        alphaTarget[p] = std::ldexp(static_cast<double>(cal.alpha[p]), alphaScale);
    const RowColumnFit alphaFit = fit_row_column(alphaTarget, stored, 0, 65535);
    ee[kWordAlphaScales] = static_cast<uint16_t>((alphaScale - 30) << 12 | alphaFit.rowScale << 8 |
                                                 alphaFit.columnScale << 4 | alphaFit.remScale);
    ee[kWordAlphaRef] = static_cast<uint16_t>(alphaFit.reference);
    put_nibbles(ee, kWordAccRow, alphaFit.row.data(), kRows);
    put_nibbles(ee, kWordAccColumn, alphaFit.column.data(), kColumns);

    std::array<double, kPixels> offsetTarget{};
    for (int p = 0; p < kPixels; ++p)
        offsetTarget[p] = cal.offset[p];
    const RowColumnFit offsetFit = fit_row_column(offsetTarget, stored, -32768, 32767);
    ee[kWordOffsetScales] = static_cast<uint16_t>(alphaPtatRaw << 12 | offsetFit.rowScale << 8 |
                                                  offsetFit.columnScale << 4 | offsetFit.remScale);
    ee[kWordOffsetRef] = field(offsetFit.reference, 16);
    put_nibbles(ee, kWordOccRow, offsetFit.row.data(), kRows);
    put_nibbles(ee, kWordOccColumn, offsetFit.column.data(), kColumns);

    // kta: a signed byte per row and column parity over 2^ktaScale1, plus a
    // 3-bit pixel term times 2^ktaScale2. The same ktaScale1 divides cpKta.
    std::array<double, 4> ktaMean{}, kvMean{};
    std::array<int, 4> parityCount{};
    for (int p = 0; p < kPixels; ++p) {
        if (stored[p]) {
            ktaMean[split_of(p)] += cal.kta[p];
            kvMean[split_of(p)] += cal.kv[p];
            ++parityCount[split_of(p)];
        }
    }
    for (int g = 0; g < 4; ++g) {
        ktaMean[g] = parityCount[g] ? ktaMean[g] / parityCount[g] : 0.0;
        kvMean[g] = parityCount[g] ? kvMean[g] / parityCount[g] : 0.0;
    }
    const int ktaScale1 = std::min(largest_scale({ktaMean.begin(), ktaMean.end()}, -128, 127, 8, 23),
                                   largest_scale({cal.cpKta}, -128, 127, 8, 23));
    int ktaRC[4];
    for (int g = 0; g < 4; ++g)
        ktaRC[g] = round_clamped(std::ldexp(ktaMean[g], ktaScale1), -128, 127);
    std::array<double, kPixels> ktaResidual{};
    std::vector<double> fittedKtaResidual;
    for (int p = 0; p < kPixels; ++p) {
        ktaResidual[p] = std::ldexp(static_cast<double>(cal.kta[p]), ktaScale1) - ktaRC[split_of(p)];
        if (stored[p])
            fittedKtaResidual.push_back(ktaResidual[p]);
    }
    const int ktaScale2 = smallest_shift(fittedKtaResidual, -4, 3);
    ee[kWordKtaEvenColumns] = static_cast<uint16_t>(field(ktaRC[0], 8) << 8 | field(ktaRC[2], 8));
    ee[kWordKtaOddColumns] = static_cast<uint16_t>(field(ktaRC[1], 8) << 8 | field(ktaRC[3], 8));

    // kv: a signed nibble per parity over 2^kvScale; cpKv shares kvScale.
    const int kvScale = std::min(largest_scale({kvMean.begin(), kvMean.end()}, -8, 7, 0, 15),
                                 largest_scale({cal.cpKv}, -128, 127, 0, 15));
    int kvT[4];
    for (int g = 0; g < 4; ++g)
        kvT[g] = round_clamped(std::ldexp(kvMean[g], kvScale), -8, 7);
    ee[kWordKv] = static_cast<uint16_t>(field(kvT[0], 4) << 12 | field(kvT[2], 4) << 8 |
                                        field(kvT[1], 4) << 4 | field(kvT[3], 4));
    ee[kWordScales] =
        static_cast<uint16_t>(cal.resolution << 12 | kvScale << 8 | (ktaScale1 - 8) << 4 | ktaScale2);

    // Compensation pixels.
    const int cpAlphaScale = alphaScale - 3;
    const int cpAlphaRaw = round_clamped(std::ldexp(cal.cpAlpha[0], cpAlphaScale), -512, 511);
    const double cpAlpha0Stored = std::ldexp(static_cast<double>(cpAlphaRaw), -cpAlphaScale);
    const int cpRatioRaw =
        cpAlphaRaw == 0 ? 0 : round_clamped((cal.cpAlpha[1] / cpAlpha0Stored - 1.0) * 128.0, -32, 31);
    ee[kWordCpAlpha] = static_cast<uint16_t>(field(cpRatioRaw, 6) << 10 | field(cpAlphaRaw, 10));
    const int cpOffset0 = round_clamped(cal.cpOffset[0], -512, 511);
    const int cpOffsetDelta = round_clamped(cal.cpOffset[1] - cpOffset0, -32, 31);
    ee[kWordCpOffset] = static_cast<uint16_t>(field(cpOffsetDelta, 6) << 10 | field(cpOffset0, 10));
    const int cpKtaRaw = round_clamped(std::ldexp(cal.cpKta, ktaScale1), -128, 127);
    const int cpKvRaw = round_clamped(std::ldexp(cal.cpKv, kvScale), -128, 127);
    ee[kWordCpKtaKv] = static_cast<uint16_t>(field(cpKvRaw, 8) << 8 | field(cpKtaRaw, 8));

    // Pixel words. A working pixel must never pack to zero, which would mark it
    // broken: then the term that lost the most to rounding takes one step.
    for (int p = 0; p < kPixels; ++p) {
        if (broken[p])
            continue;
        int o = offsetFit.rem[p];
        int a = alphaFit.rem[p];
        const double ktaExact = std::ldexp(ktaResidual[p], -ktaScale2);
        int k = round_clamped(ktaExact, -4, 3);
        if (o == 0 && a == 0 && k == 0 && !outlier[p]) {
            const double eo = offsetFit.remExact[p], ea = alphaFit.remExact[p];
            const double largest = std::max({std::fabs(eo), std::fabs(ea), std::fabs(ktaExact)});
            auto nudge = [](double exact) { return exact < 0.0 ? -1 : 1; };
            if (std::fabs(ea) == largest)
                a = nudge(ea);
            else if (std::fabs(eo) == largest)
                o = nudge(eo);
            else
                k = nudge(ktaExact);
        }
        ee[kWordPixels + p] = static_cast<uint16_t>(field(o, 6) << 10 | field(a, 6) << 4 | field(k, 3) << 1 |
                                                    (outlier[p] ? kPixelOutlier : 0));
    }
    return ee;
}

EepromImage default_eeprom() {
    return pack_eeprom(default_physical_calibration());
}

} // namespace qir7311_emu
