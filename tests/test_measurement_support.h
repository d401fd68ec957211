// Shared by the measurement, scene and end-to-end tests: an independent
// reference of the measurement written step by step with the precision each
// step prescribes, a believable hand-made calibration, and the quantisation
// bound of a temperature.
#ifndef QIR7311_TEST_MEASUREMENT_SUPPORT_H
#define QIR7311_TEST_MEASUREMENT_SUPPORT_H

#include "QIR7311_API.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace measurement_test {

using Frame = std::array<uint16_t, 834>;

inline uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline float FromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline uint16_t Word(int value) {
    return static_cast<uint16_t>(static_cast<int16_t>(value));
}

// ---- Reference of the measurement -------------------------------------------
//
// Every intermediate is stored in a variable of the precision the step names,
// so each operation is rounded where it must be and nowhere else (the build
// contracts no multiply-add). Written separately from the library on purpose.

inline float Reading(uint16_t word) {
    float value = static_cast<float>(word);
    if (value > 32767.0f) {
        value = value - 65536.0f;
    }
    return value;
}

inline float RefVdd(const uint16_t *frame, const paramsQIR7311 &p) {
    const float reading = Reading(frame[810]);
    const int resolutionRAM = (frame[832] >> 10) & 3;
    const double powEE = std::pow(2.0, static_cast<double>(p.resolutionEE));
    const double powRAM = std::pow(2.0, static_cast<double>(resolutionRAM));
    const float correction = static_cast<float>(powEE / powRAM);
    const float product = correction * reading;
    const float difference = product - static_cast<float>(p.vdd25);
    const float quotient = difference / static_cast<float>(p.kVdd);
    const double sum = static_cast<double>(quotient) + 3.3;
    return static_cast<float>(sum);
}

inline float RefTa(const uint16_t *frame, const paramsQIR7311 &p) {
    const float vdd = RefVdd(frame, p);
    const float ptat = Reading(frame[800]);
    const float ptatReference = Reading(frame[768]);
    const float weighted = ptat * p.alphaPTAT;
    const float denominator = weighted + ptatReference;
    const float ratio = ptat / denominator;
    const float ptatArt = static_cast<float>(static_cast<double>(ratio) * 262144.0);
    const double vddStep = static_cast<double>(vdd) - 3.3;
    const double kvProduct = static_cast<double>(p.KvPTAT) * vddStep;
    const double supply = 1.0 + kvProduct;
    const double corrected = static_cast<double>(ptatArt) / supply;
    const float difference = static_cast<float>(corrected - static_cast<double>(p.vPTAT25));
    const float quotient = difference / p.KtPTAT;
    return quotient + 25.0f;
}

inline int RefIlPattern(int n) {
    return (n / 32) % 2;
}

inline int RefChessPattern(int n) {
    return (n / 32 + n % 32) % 2;
}

inline int RefConversionPattern(int n) {
    const int byColumn[4] = {0, -1, 0, 1};
    return RefIlPattern(n) == 0 ? byColumn[n % 4] : -byColumn[n % 4];
}

inline bool RefOnSubPage(const uint16_t *frame, int n) {
    const bool chess = (frame[832] & 0x1000) != 0;
    return (chess ? RefChessPattern(n) : RefIlPattern(n)) == frame[833];
}

// Per-frame values of the object computation.
struct RefFrame {
    float vdd, ta, gain, ta4, tr4, taTr;
    bool patternCorrection;
    float irDataCP[2];
    float alphaCorrR[4];
};

inline RefFrame RefPrepare(const uint16_t *frame, const paramsQIR7311 &p, float emissivity, float tr) {
    RefFrame f{};
    f.vdd = RefVdd(frame, p);
    f.ta = RefTa(frame, p);
    f.ta4 = static_cast<float>(std::pow(static_cast<double>(f.ta) + 273.15, 4.0));
    f.tr4 = static_cast<float>(std::pow(static_cast<double>(tr) + 273.15, 4.0));
    const float inner = f.tr4 - f.ta4;
    const float quotient = inner / emissivity;
    f.taTr = f.tr4 - quotient;

    const float k0 = p.ksTo[0] * 40.0f;
    f.alphaCorrR[0] = 1.0f / (1.0f + k0);
    f.alphaCorrR[1] = 1.0f;
    const float k2 = p.ksTo[2] * static_cast<float>(p.ct[2]);
    f.alphaCorrR[2] = 1.0f + k2;
    const float k3 = p.ksTo[3] * static_cast<float>(p.ct[3] - p.ct[2]);
    const float bracket3 = 1.0f + k3;
    f.alphaCorrR[3] = bracket3 * f.alphaCorrR[2];

    f.gain = static_cast<float>(p.gainEE) / Reading(frame[778]);
    const uint8_t mode = static_cast<uint8_t>((frame[832] & 0x1000) >> 5);
    f.patternCorrection = mode != p.calibrationModeEE;

    const float taStep = f.ta - 25.0f;
    const float ktaProduct = p.cpKta * taStep;
    const float temperatureFactor = 1.0f + ktaProduct;
    const double vddStep = static_cast<double>(f.vdd) - 3.3;
    const double voltageFactor = 1.0 + static_cast<double>(p.cpKv) * vddStep;
    const int words[2] = {776, 808};
    for (int s = 0; s < 2; s++) {
        const float scaled = Reading(frame[words[s]]) * f.gain;
        float offset = static_cast<float>(p.cpOffset[s]);
        if (s == 1 && f.patternCorrection) {
            offset = offset + p.ilChessC[0];
        }
        const float singleProduct = offset * temperatureFactor;
        const double doubleProduct = static_cast<double>(singleProduct) * voltageFactor;
        f.irDataCP[s] = static_cast<float>(static_cast<double>(scaled) - doubleProduct);
    }
    return f;
}

// Intermediates of one pixel, as the steps leave them.
struct RefPixel {
    float irData;           // after the compensation-pixel correction
    float alphaCompensated; // compensated sensitivity
    float firstEstimate;    // degrees Celsius
    int range;
    float to; // the result
};

// The final value for a given range, so tests can tell which range was used.
inline float RefFinal(const paramsQIR7311 &p, const RefFrame &f, float irData, float alphaCompensated,
                      float estimate, int range) {
    const float step = estimate - static_cast<float>(p.ct[range]);
    const float slope = p.ksTo[range] * step;
    const float bracket = 1.0f + slope;
    const float corrected = alphaCompensated * f.alphaCorrR[range];
    const float denominator = corrected * bracket;
    const float quotient = irData / denominator;
    const float sum = quotient + f.taTr;
    const float kelvin = std::sqrt(std::sqrt(sum));
    return static_cast<float>(static_cast<double>(kelvin) - 273.15);
}

inline RefPixel RefObject(const uint16_t *frame, const paramsQIR7311 &p, const RefFrame &f, float emissivity,
                          int n) {
    RefPixel px{};
    const int subPage = frame[833];
    float irData = Reading(frame[n]) * f.gain;
    const float taStep = f.ta - 25.0f;
    const float ktaProduct = p.kta[n] * taStep;
    const float ktaBracket = 1.0f + ktaProduct;
    const float offset = static_cast<float>(p.offset[n]) * ktaBracket;
    const double vddStep = static_cast<double>(f.vdd) - 3.3;
    const double kvBracket = 1.0 + static_cast<double>(p.kv[n]) * vddStep;
    const double offsetProduct = static_cast<double>(offset) * kvBracket;
    irData = static_cast<float>(static_cast<double>(irData) - offsetProduct);
    if (f.patternCorrection) {
        const float rowTerm = static_cast<float>(2 * RefIlPattern(n) - 1) * p.ilChessC[2];
        irData = irData + rowTerm;
        const float columnTerm = static_cast<float>(RefConversionPattern(n)) * p.ilChessC[1];
        irData = irData - columnTerm;
    }
    irData = irData / emissivity;
    const float cpTerm = p.tgc * f.irDataCP[subPage];
    irData = irData - cpTerm;
    px.irData = irData;

    const float cpAlpha = p.tgc * p.cpAlpha[subPage];
    const float alphaDifference = p.alpha[n] - cpAlpha;
    const float ksTaProduct = p.KsTa * taStep;
    const float ksTaBracket = 1.0f + ksTaProduct;
    const float alphaCompensated = alphaDifference * ksTaBracket;
    px.alphaCompensated = alphaCompensated;

    const float background = alphaCompensated * f.taTr;
    const float bracket = irData + background;
    const double cube = std::pow(static_cast<double>(alphaCompensated), 3.0);
    float sx = static_cast<float>(cube * static_cast<double>(bracket));
    const float root = std::sqrt(std::sqrt(sx));
    sx = p.ksTo[1] * root;

    const double ks273 = static_cast<double>(p.ksTo[1]) * 273.15;
    const double oneMinus = 1.0 - ks273;
    const double scaledAlpha = static_cast<double>(alphaCompensated) * oneMinus;
    const double denominator = scaledAlpha + static_cast<double>(sx);
    const double quotient = static_cast<double>(irData) / denominator;
    const double sum = quotient + static_cast<double>(f.taTr);
    const double kelvin = std::sqrt(std::sqrt(sum));
    px.firstEstimate = static_cast<float>(kelvin - 273.15);

    const float estimate = px.firstEstimate;
    if (estimate < static_cast<float>(p.ct[1])) {
        px.range = 0;
    } else if (estimate < static_cast<float>(p.ct[2])) {
        px.range = 1;
    } else if (estimate < static_cast<float>(p.ct[3])) {
        px.range = 2;
    } else {
        px.range = 3;
    }
    px.to = RefFinal(p, f, irData, alphaCompensated, estimate, px.range);
    return px;
}

inline float RefTo(const Frame &frame, const paramsQIR7311 &p, float emissivity, float tr, int n) {
    const RefFrame f = RefPrepare(frame.data(), p, emissivity, tr);
    return RefObject(frame.data(), p, f, emissivity, n).to;
}

// ---- A believable calibration ------------------------------------------------
//
// Values of the magnitudes a factory calibration has, each on the grid its
// EEPROM field can hold, with a per-pixel spread from a fixed seed.
inline paramsQIR7311 HandCalibration(uint32_t seed = 7311) {
    paramsQIR7311 p{};
    p.kVdd = -3232;
    p.vdd25 = -12640;
    p.KvPTAT = 22 * 0x1.0p-12f;
    p.KtPTAT = 42.375f;
    p.vPTAT25 = 12240;
    p.alphaPTAT = 9.0f;
    p.gainEE = 6012;
    p.tgc = 0.5f;
    p.cpKv = 0.375f;
    p.cpKta = 0.00390625f;
    p.resolutionEE = 2;
    p.calibrationModeEE = 0x80;
    p.KsTa = -16 * 0x1.0p-13f;
    p.ksTo[0] = -60 * 0x1.0p-17f;
    p.ksTo[1] = -52 * 0x1.0p-17f;
    p.ksTo[2] = -52 * 0x1.0p-17f;
    p.ksTo[3] = -48 * 0x1.0p-17f;
    p.ct[0] = -40;
    p.ct[1] = 0;
    p.ct[2] = 160;
    p.ct[3] = 320;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> alphaTerm(-40, 40), offsetTerm(-25, 25), ktaTerm(-4, 3);
    for (int n = 0; n < 768; n++) {
        const int row = n / 32, column = n % 32;
        // Sensitivity falls toward the edges of the array, as the optics vignette.
        const double r2 = ((row - 11.5) * (row - 11.5) + (column - 15.5) * (column - 15.5)) / 400.0;
        p.alpha[n] =
            static_cast<float>(std::ldexp(std::nearbyint(2800 * (1.0 - 0.12 * r2)) + alphaTerm(random), -34));
        p.offset[n] = static_cast<int16_t>(-60 + 2 * (row % 3) - (column % 5) + offsetTerm(random));
        p.kta[n] = std::ldexp(static_cast<float>(44 + 4 * ktaTerm(random)), -13);
        p.kv[n] = std::ldexp(static_cast<float>(3 + (row & 1) + 2 * (column & 1)), -3);
    }
    p.cpAlpha[0] = std::ldexp(170.0f, -34);
    p.cpAlpha[1] = p.cpAlpha[0] * (1.0f + 3 * 0.0078125f);
    p.cpOffset[0] = -68;
    p.cpOffset[1] = -65;
    p.ilChessC[0] = 0.6875f;
    p.ilChessC[1] = 2.5f;
    p.ilChessC[2] = 0.375f;
    for (int i = 0; i < 5; i++) {
        p.brokenPixels[i] = 0xFFFF;
        p.outlierPixels[i] = 0xFFFF;
    }
    return p;
}

// ---- Quantisation bound -------------------------------------------------------
//
// A sensor delivers integers: each word the temperature of pixel n depends on
// (its own word, its subpage's compensation pixel, the gain, the PTAT pair and
// the supply) is the exact reading rounded, off by at most half a count. To
// first order the temperature is then off by at most
//     sum over those words w of 0.5 * |dTo / dw|,
// the pixel word's share being 0.5 count / (d reading / d To) and the others
// the error that the rounded ambient temperature and supply bring. The slopes
// are taken from the reference by central differences of one count, which
// also covers the curvature within that count. The library computes in single
// precision against an exact inversion, so a small allowance for its rounding
// (kArithmeticSlack) comes on top.
constexpr float kArithmeticSlack = 2e-3f;

inline float QuantisationBound(const Frame &frame, const paramsQIR7311 &p, float emissivity, float tr,
                               int n) {
    const int words[] = {n, frame[833] == 0 ? 776 : 808, 778, 800, 768, 810};
    double bound = 0.0;
    for (const int w : words) {
        Frame up = frame, down = frame;
        up[w] = static_cast<uint16_t>(frame[w] + 1);
        down[w] = static_cast<uint16_t>(frame[w] - 1);
        const double slope = (RefTo(up, p, emissivity, tr, n) - RefTo(down, p, emissivity, tr, n)) / 2.0;
        bound += 0.5 * std::fabs(slope);
    }
    return static_cast<float>(bound) + kArithmeticSlack;
}

} // namespace measurement_test

#endif
