// Supply voltage, ambient temperature, object temperature and the compensated
// image, against an independent reference of every step's precision, and the
// concrete behaviours that the reference alone would not pin down.
#include "test_measurement_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

using namespace measurement_test;

namespace {

constexpr uint16_t kChess = 0x1000;
constexpr uint16_t kResolution2 = 2 << 10;

// A frame with readings of a believable scene: pixel words spread around a
// room-temperature level, the auxiliary words at typical levels.
Frame RandomFrame(std::mt19937 &random, uint16_t control1, int subPage) {
    Frame frame{};
    std::uniform_int_distribution<int> pixel(-120, 2500), small(-3, 3);
    for (int n = 0; n < 768; n++) {
        frame[n] = Word(pixel(random));
    }
    frame[768] = Word(18820 + small(random) * 40);
    frame[776] = Word(-70 + small(random));
    frame[778] = Word(6000 + small(random) * 7);
    frame[800] = Word(1700 + small(random) * 9);
    frame[808] = Word(-66 + small(random));
    frame[810] = Word(-12640 + small(random) * 300);
    frame[832] = control1;
    frame[833] = static_cast<uint16_t>(subPage);
    return frame;
}

// A record far from the factory's: every field off its grid, so that any
// rounding in the wrong place shows.
paramsQIR7311 RoughCalibration(std::mt19937 &random) {
    paramsQIR7311 p = HandCalibration(random());
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    p.KvPTAT = 0.0053f + 0.001f * unit(random);
    p.KtPTAT = 42.3f + unit(random);
    p.alphaPTAT = 9.1f + 0.3f * unit(random);
    p.tgc = 0.7f + 0.3f * unit(random);
    p.cpKv = 0.3f + 0.1f * unit(random);
    p.cpKta = 0.004f + 0.001f * unit(random);
    p.KsTa = -0.0021f + 0.0005f * unit(random);
    for (float &k : p.ksTo) {
        k = -0.00041f + 0.0001f * unit(random);
    }
    for (int n = 0; n < 768; n++) {
        p.alpha[n] *= 1.0f + 0.01f * unit(random);
        p.kta[n] *= 1.0f + 0.1f * unit(random);
        p.kv[n] *= 1.0f + 0.1f * unit(random);
    }
    p.cpAlpha[1] = p.cpAlpha[0] * (1.0f + 0.03f * unit(random));
    p.ilChessC[0] = 0.7f * unit(random);
    p.ilChessC[1] = 3.0f * unit(random);
    p.ilChessC[2] = 1.1f * unit(random);
    return p;
}

std::vector<float> Sentinels() {
    // Quiet NaNs with distinct payloads: an overwrite or a copy through
    // arithmetic would lose them.
    std::vector<float> result(768);
    for (int n = 0; n < 768; n++) {
        result[n] = FromBits(0x7FC00000u | static_cast<uint32_t>(n + 1));
    }
    return result;
}

} // namespace

// ---- Supply voltage and ambient temperature -------------------------------------

TEST(SupplyAndAmbient, MatchReferenceBitForBitAcrossResolutionsAndWordExtremes) {
    std::mt19937 random(1);
    const uint16_t extremes[] = {0x8000, 0x7FFF, 0xFFFF, 0x0000, 0x0001};
    for (int resolutionEE = 0; resolutionEE < 4; resolutionEE++) {
        for (int resolutionRAM = 0; resolutionRAM < 4; resolutionRAM++) {
            for (int trial = 0; trial < 40; trial++) {
                paramsQIR7311 rough = RoughCalibration(random);
                rough.resolutionEE = static_cast<uint8_t>(resolutionEE);
                Frame frame = RandomFrame(random, static_cast<uint16_t>(resolutionRAM << 10), 0);
                if (trial < 5) {
                    // Each of the three words at its extremes in turn.
                    frame[810] = extremes[trial];
                    frame[800 - 32 * (trial % 2)] = extremes[(trial + 2) % 5];
                }
                const float vdd = QIR7311_GetVdd(frame.data(), &rough);
                const float ta = QIR7311_GetTa(frame.data(), &rough);
                ASSERT_EQ(Bits(vdd), Bits(RefVdd(frame.data(), rough)))
                    << resolutionEE << resolutionRAM << trial;
                ASSERT_EQ(Bits(ta), Bits(RefTa(frame.data(), rough)))
                    << resolutionEE << resolutionRAM << trial;
            }
        }
    }
}

TEST(SupplyAndAmbient, ConcreteValues) {
    paramsQIR7311 p = HandCalibration();
    Frame frame{};
    p.kVdd = -3200;
    p.vdd25 = -12800;

    // A corrected reading equal to vdd25 gives the float nearest 3.3, not 3.3.
    frame[810] = Word(-12800);
    frame[832] = kResolution2;
    EXPECT_EQ(QIR7311_GetVdd(frame.data(), &p), 3.2999999523162841796875f);

    // The resolution correction is an exact power of two, 2^(resolutionEE -
    // resolutionRAM): each of these readings is corrected to -12800.
    struct {
        int resolutionEE, resolutionRAM, word;
    } const corrections[] = {{2, 2, -12800}, {3, 0, -1600}, {1, 2, -25600}, {0, 1, -25600}};
    for (const auto &c : corrections) {
        p.resolutionEE = static_cast<uint8_t>(c.resolutionEE);
        frame[832] = static_cast<uint16_t>(c.resolutionRAM << 10);
        frame[810] = Word(c.word);
        EXPECT_EQ(QIR7311_GetVdd(frame.data(), &p), 3.2999999523162841796875f)
            << c.resolutionEE << " " << c.resolutionRAM;
    }
    // resolutionEE 0 and resolutionRAM 3 divide by 8: -32768 counts as -4096.
    p.resolutionEE = 0;
    frame[832] = 3 << 10;
    frame[810] = Word(-32768);
    const float quotient = (-4096.0f + 12800.0f) / -3200.0f;
    EXPECT_EQ(QIR7311_GetVdd(frame.data(), &p), static_cast<float>(quotient + 3.3));

    // ptatArt / (1 + KvPTAT (vdd - 3.3)) equal to vPTAT25 gives exactly 25:
    // 2^18 * 1 / (1 * 8 + 8) = 16384, with no supply dependence.
    p.KvPTAT = 0.0f;
    p.alphaPTAT = 8.0f;
    p.vPTAT25 = 16384;
    frame[800] = 1;
    frame[768] = 8;
    EXPECT_EQ(QIR7311_GetTa(frame.data(), &p), 25.0f);
    // With a supply coefficient the denominator is not 1 even at the float
    // nearest 3.3, because vdd - 3.3 is taken in double.
    p.KvPTAT = 0.25f;
    p.resolutionEE = 2;
    frame[832] = kResolution2;
    frame[810] = Word(-12800);
    EXPECT_NE(QIR7311_GetTa(frame.data(), &p), 25.0f);
    EXPECT_EQ(Bits(QIR7311_GetTa(frame.data(), &p)), Bits(RefTa(frame.data(), p)));
}

TEST(SupplyAndAmbient, ReadOnlyTheirOwnWords) {
    std::mt19937 random(3);
    const paramsQIR7311 p = HandCalibration();
    const Frame frame = RandomFrame(random, kResolution2 | kChess, 1);
    const float vdd = QIR7311_GetVdd(const_cast<uint16_t *>(frame.data()), &p);
    const float ta = QIR7311_GetTa(const_cast<uint16_t *>(frame.data()), &p);
    Frame other = RandomFrame(random, 0, 0);
    for (const int w : {768, 800, 810}) {
        other[w] = frame[w];
    }
    // Everything but bits 10-11 of word 832 differs.
    other[832] = static_cast<uint16_t>(~frame[832] & ~0x0C00) | (frame[832] & 0x0C00);
    other[833] = 0;
    EXPECT_EQ(Bits(QIR7311_GetVdd(other.data(), &p)), Bits(vdd));
    EXPECT_EQ(Bits(QIR7311_GetTa(other.data(), &p)), Bits(ta));
}

// ---- Object temperature and image ------------------------------------------------

TEST(ObjectTemperature, MatchesReferenceBitForBit) {
    std::mt19937 random(11);
    const float emissivities[] = {1.0f, 0.95f, 0.62f};
    const float reflected[] = {22.0f, -13.7f, 71.3f};
    for (int trial = 0; trial < 240; trial++) {
        paramsQIR7311 p = RoughCalibration(random);
        p.calibrationModeEE = trial % 3 == 0 ? 0 : 0x80;
        const uint16_t control1 = static_cast<uint16_t>((trial % 2 ? kChess : 0) | ((trial % 4) << 10));
        const int subPage = (trial / 2) % 2;
        Frame frame = RandomFrame(random, control1, subPage);
        const float emissivity = emissivities[trial % 3];
        const float tr = reflected[(trial / 3) % 3];
        std::vector<float> to(768, 0.0f), image(768, 0.0f);
        QIR7311_CalculateTo(frame.data(), &p, emissivity, tr, to.data());
        QIR7311_GetImage(frame.data(), &p, image.data());
        const RefFrame f = RefPrepare(frame.data(), p, emissivity, tr);
        const RefFrame f1 = RefPrepare(frame.data(), p, 1.0f, tr);
        for (int n = 0; n < 768; n++) {
            if (!RefOnSubPage(frame.data(), n)) {
                continue;
            }
            const RefPixel px = RefObject(frame.data(), p, f, emissivity, n);
            ASSERT_EQ(Bits(to[n]), Bits(px.to))
                << "trial " << trial << " pixel " << n << ": " << to[n] << " vs " << px.to;
            // The image is the object computation's signal at emissivity 1
            // over its compensated sensitivity.
            const RefPixel unit = RefObject(frame.data(), p, f1, 1.0f, n);
            ASSERT_EQ(Bits(image[n]), Bits(unit.irData / unit.alphaCompensated))
                << "trial " << trial << " pixel " << n;
        }
    }
}

TEST(ObjectTemperature, WritesExactlyItsSubpageAndKeepsTheRestBitForBit) {
    std::mt19937 random(5);
    const paramsQIR7311 p = HandCalibration();
    for (const bool chess : {false, true}) {
        for (int subPage = 0; subPage < 2; subPage++) {
            Frame frame =
                RandomFrame(random, static_cast<uint16_t>(kResolution2 | (chess ? kChess : 0)), subPage);
            std::set<int> expected;
            for (int row = 0; row < 24; row++) {
                for (int column = 0; column < 32; column++) {
                    const int parity = chess ? (row + column) % 2 : row % 2;
                    if (parity == subPage) {
                        expected.insert(row * 32 + column);
                    }
                }
            }
            ASSERT_EQ(expected.size(), 384u);
            for (const auto compute : {+[](Frame &fr, const paramsQIR7311 &pp, float *out) {
                                           QIR7311_CalculateTo(fr.data(), &pp, 0.95f, 22.0f, out);
                                       },
                                       +[](Frame &fr, const paramsQIR7311 &pp, float *out) {
                                           QIR7311_GetImage(fr.data(), &pp, out);
                                       }}) {
                const std::vector<float> before = Sentinels();
                std::vector<float> result = before;
                compute(frame, p, result.data());
                for (int n = 0; n < 768; n++) {
                    if (expected.count(n)) {
                        EXPECT_NE(Bits(result[n]), Bits(before[n])) << "pixel " << n << " not written";
                    } else {
                        EXPECT_EQ(Bits(result[n]), Bits(before[n]))
                            << "chess " << chess << " subpage " << subPage << " pixel " << n;
                    }
                }
            }
        }
    }
    // A subpage number that no pattern produces matches no pixel.
    Frame odd = RandomFrame(random, kChess, 2);
    const std::vector<float> before = Sentinels();
    std::vector<float> result = before;
    QIR7311_CalculateTo(odd.data(), &p, 1.0f, 22.0f, result.data());
    QIR7311_GetImage(odd.data(), &p, result.data());
    EXPECT_EQ(std::memcmp(result.data(), before.data(), sizeof(float) * 768), 0);
}

TEST(ObjectTemperature, PatternCorrectionOnlyWhenFrameAndCalibrationPatternsDiffer) {
    // Unit gain, unit sensitivity, no offsets and no compensation pixel: the
    // image is then the pixel reading plus the pattern correction, exactly.
    paramsQIR7311 p = HandCalibration();
    p.tgc = 0.0f;
    p.KsTa = 0.0f;
    for (int n = 0; n < 768; n++) {
        p.alpha[n] = 1.0f;
        p.offset[n] = 0;
    }
    p.ilChessC[1] = 2.5f;   // column term
    p.ilChessC[2] = 0.375f; // row term
    const float c1 = p.ilChessC[1], c2 = p.ilChessC[2];

    struct {
        int row, column;
        float delta;
    } const table[] = {{0, 0, -c2}, {0, 1, -c2 + c1}, {0, 2, -c2},      {0, 3, -c2 - c1},
                       {0, 4, -c2}, {0, 5, -c2 + c1}, {1, 0, +c2},      {1, 1, +c2 - c1},
                       {1, 2, +c2}, {1, 3, +c2 + c1}, {2, 7, -c2 - c1}, {23, 31, c2 + c1}};
    for (const bool chess : {false, true}) {
        for (const uint8_t calibrationMode : {uint8_t{0}, uint8_t{0x80}}) {
            p.calibrationModeEE = calibrationMode;
            const bool corrected = calibrationMode != (chess ? 0x80 : 0);
            for (const auto &cell : table) {
                const int n = cell.row * 32 + cell.column;
                Frame frame{};
                frame[n] = 1000;
                frame[778] = Word(p.gainEE);
                frame[810] = Word(p.vdd25);
                frame[800] = 1700;
                frame[768] = 18800;
                frame[832] = static_cast<uint16_t>(kResolution2 | (chess ? kChess : 0));
                frame[833] = static_cast<uint16_t>(chess ? RefChessPattern(n) : RefIlPattern(n));
                std::vector<float> image(768);
                QIR7311_GetImage(frame.data(), &p, image.data());
                const float expected = corrected ? 1000.0f + cell.delta : 1000.0f;
                EXPECT_EQ(image[n], expected) << "row " << cell.row << " column " << cell.column << " chess "
                                              << chess << " calibration " << int(calibrationMode);
            }
        }
    }

    // With equal patterns no correction value matters, in either result.
    std::mt19937 random(8);
    Frame frame = RandomFrame(random, kChess | kResolution2, 1);
    paramsQIR7311 a = RoughCalibration(random);
    a.calibrationModeEE = 0x80;
    paramsQIR7311 b = a;
    b.ilChessC[0] = -1.9f;
    b.ilChessC[1] = 7.0f;
    b.ilChessC[2] = -2.0f;
    std::vector<float> toA(768), toB(768), imA(768), imB(768);
    QIR7311_CalculateTo(frame.data(), &a, 0.9f, 20.0f, toA.data());
    QIR7311_CalculateTo(frame.data(), &b, 0.9f, 20.0f, toB.data());
    QIR7311_GetImage(frame.data(), &a, imA.data());
    QIR7311_GetImage(frame.data(), &b, imB.data());
    EXPECT_EQ(std::memcmp(toA.data(), toB.data(), sizeof(float) * 768), 0);
    EXPECT_EQ(std::memcmp(imA.data(), imB.data(), sizeof(float) * 768), 0);
}

namespace {

Frame QuietFrame(const paramsQIR7311 &p, int n, int reading) {
    Frame frame{};
    frame[n] = Word(reading);
    frame[776] = Word(-70);
    frame[778] = Word(p.gainEE);
    frame[800] = 1700;
    frame[808] = Word(-66);
    frame[810] = Word(p.vdd25);
    frame[768] = 18800;
    frame[832] = kResolution2;
    frame[833] = static_cast<uint16_t>(RefIlPattern(n));
    return frame;
}

// Tunes alpha[n] until the first estimate of pixel n is exactly `target`.
// Near the ambient temperature one step of alpha moves the estimate by less
// than the estimate's own spacing, so the search over the floats between
// two sensitivities lands on it.
bool AlphaForEstimate(const Frame &frame, paramsQIR7311 &p, int n, float target) {
    auto estimate = [&](float alpha) {
        p.alpha[n] = alpha;
        const RefFrame f = RefPrepare(frame.data(), p, 1.0f, 22.0f);
        return RefObject(frame.data(), p, f, 1.0f, n).firstEstimate;
    };
    const float nominal = p.alpha[n];
    float lo = nominal / 8, hi = nominal * 8;
    // A warmer object than the sensor cools in the estimate as alpha rises, a
    // colder one warms.
    const bool falling = estimate(lo) > estimate(hi);
    if ((estimate(lo) > target) != falling || (estimate(hi) < target) != falling) {
        return false;
    }
    while (std::nextafter(lo, hi) != hi) {
        const float mid = lo + (hi - lo) / 2;
        ((estimate(mid) > target) == falling ? lo : hi) = mid;
    }
    float alpha = lo;
    for (int i = 0; i < 256; i++) {
        alpha = std::nextafter(alpha, 0.0f);
    }
    for (int i = 0; i < 512; i++, alpha = std::nextafter(alpha, 1.0f)) {
        if (estimate(alpha) == target) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(ObjectTemperature, RangeSelectionAtItsBoundaries) {
    paramsQIR7311 p = HandCalibration();
    // Distinct slopes per range, so that every range gives another value.
    p.ksTo[0] = -0.0009f;
    p.ksTo[1] = -0.0004f;
    p.ksTo[2] = -0.0002f;
    p.ksTo[3] = -0.0006f;
    // ct[1] is read by the range selection only, so it may leave 0 here.
    p.ct[1] = 40;
    p.ct[2] = 50;
    p.ct[3] = 60;
    const int n = 300;

    struct {
        int reading;
        float estimate; // the first estimate to produce
        int range, other;
    } const cases[] = {
        {-150, 40.0f, 1, 0}, // exactly ct[1]
        {-150, std::nextafter(40.0f, 0.0f), 0, 1},
        {50, 50.0f, 2, 1},                       // exactly ct[2]: the upper range
        {50, std::nextafter(50.0f, 0.0f), 1, 2}, // the float below it
        {280, 60.0f, 3, 2},                      // exactly ct[3]
        {280, std::nextafter(60.0f, 0.0f), 2, 3},
    };
    for (const auto &c : cases) {
        const Frame frame = QuietFrame(p, n, c.reading);
        paramsQIR7311 tuned = p;
        ASSERT_TRUE(AlphaForEstimate(frame, tuned, n, c.estimate)) << c.estimate;
        const RefFrame f = RefPrepare(frame.data(), tuned, 1.0f, 22.0f);
        const RefPixel px = RefObject(frame.data(), tuned, f, 1.0f, n);
        ASSERT_EQ(px.firstEstimate, c.estimate);
        const float inRange = RefFinal(tuned, f, px.irData, px.alphaCompensated, px.firstEstimate, c.range);
        const float inOther = RefFinal(tuned, f, px.irData, px.alphaCompensated, px.firstEstimate, c.other);
        ASSERT_NE(inRange, inOther);
        std::vector<float> to(768);
        QIR7311_CalculateTo(const_cast<uint16_t *>(frame.data()), &tuned, 1.0f, 22.0f, to.data());
        EXPECT_EQ(Bits(to[n]), Bits(inRange)) << "estimate " << c.estimate << " belongs to range " << c.range;
    }

    p.ct[1] = 0;
    // Below ct[1] = 0: range 0, with 1 / (1 + 40 ksTo[0]) and To - ct[0].
    {
        Frame frame = QuietFrame(p, n, -1000);
        std::vector<float> to(768);
        QIR7311_CalculateTo(frame.data(), &p, 1.0f, 22.0f, to.data());
        const RefFrame f = RefPrepare(frame.data(), p, 1.0f, 22.0f);
        const RefPixel px = RefObject(frame.data(), p, f, 1.0f, n);
        ASSERT_LT(px.firstEstimate, 0.0f);
        EXPECT_EQ(f.alphaCorrR[0], 1.0f / (1.0f + p.ksTo[0] * 40.0f));
        EXPECT_EQ(Bits(to[n]), Bits(RefFinal(p, f, px.irData, px.alphaCompensated, px.firstEstimate, 0)));
        EXPECT_NE(to[n], RefFinal(p, f, px.irData, px.alphaCompensated, px.firstEstimate, 1));
    }

    // ct[2] = ct[3] = 0: every estimate at or above 0 is range 3, whose
    // correction is exactly 1 and whose bracket is 1 + ksTo[3] To.
    p.ct[2] = 0;
    p.ct[3] = 0;
    for (const int reading : {700, 1500, 2600}) {
        Frame frame = QuietFrame(p, n, reading);
        std::vector<float> to(768);
        QIR7311_CalculateTo(frame.data(), &p, 1.0f, 22.0f, to.data());
        const RefFrame f = RefPrepare(frame.data(), p, 1.0f, 22.0f);
        const RefPixel px = RefObject(frame.data(), p, f, 1.0f, n);
        ASSERT_GE(px.firstEstimate, 0.0f);
        EXPECT_EQ(f.alphaCorrR[3], 1.0f);
        const float bracket = 1.0f + p.ksTo[3] * px.firstEstimate;
        const float radicand = px.irData / (px.alphaCompensated * bracket) + f.taTr;
        const float expected = static_cast<float>(std::sqrt(std::sqrt(radicand)) - 273.15);
        EXPECT_EQ(Bits(to[n]), Bits(expected)) << reading;
    }
}

TEST(ObjectTemperature, ReflectedTemperatureActsOnlyThroughTheBackgroundTerm) {
    std::mt19937 random(21);
    const paramsQIR7311 p = HandCalibration();
    Frame frame = RandomFrame(random, kResolution2, 0);
    const float emissivity = 0.8f;
    // Two neighbouring reflected temperatures whose fourth powers round to the
    // same float give the same background term, hence the same results.
    auto tr4 = [&](float tr) { return RefPrepare(frame.data(), p, emissivity, tr).tr4; };
    float tr1 = 21.5f, tr2 = std::nextafter(tr1, 30.0f);
    for (int i = 0; i < 1000 && tr4(tr1) != tr4(tr2); i++) {
        tr1 = tr2;
        tr2 = std::nextafter(tr2, 30.0f);
    }
    ASSERT_EQ(tr4(tr1), tr4(tr2));
    std::vector<float> a(768), b(768);
    QIR7311_CalculateTo(frame.data(), &p, emissivity, tr1, a.data());
    QIR7311_CalculateTo(frame.data(), &p, emissivity, tr2, b.data());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * 768), 0);

    // At emissivity 1 the reflection cancels but for the rounding of taTr.
    std::vector<float> cold(768), hot(768);
    QIR7311_CalculateTo(frame.data(), &p, 1.0f, -30.0f, cold.data());
    QIR7311_CalculateTo(frame.data(), &p, 1.0f, 80.0f, hot.data());
    for (int n = 0; n < 768; n += 2 * 32 + 3) {
        if (RefOnSubPage(frame.data(), n)) {
            EXPECT_NEAR(cold[n], hot[n], 2e-3f) << n;
        }
    }
}

TEST(ObjectTemperature, DegenerateInputsFollowIeeeArithmetic) {
    std::mt19937 random(4);
    const paramsQIR7311 p = HandCalibration();
    Frame frame = RandomFrame(random, kResolution2 | kChess, 0);
    std::vector<float> to(768, 0.0f);

    // Emissivity 0 or gain reading 0: infinite divisions, no finite result.
    QIR7311_CalculateTo(frame.data(), &p, 0.0f, 22.0f, to.data());
    for (int n = 0; n < 768; n++) {
        if (RefOnSubPage(frame.data(), n)) {
            ASSERT_FALSE(std::isfinite(to[n])) << n;
        }
    }
    frame[778] = 0;
    QIR7311_CalculateTo(frame.data(), &p, 1.0f, 22.0f, to.data());
    for (int n = 0; n < 768; n++) {
        if (RefOnSubPage(frame.data(), n)) {
            ASSERT_FALSE(std::isfinite(to[n])) << n;
        }
    }

    // A pixel far colder than the sensor can see has a negative radicand:
    // NaN there, and only there.
    frame = RandomFrame(random, kResolution2 | kChess, 0);
    frame[64] = Word(-32768);
    QIR7311_CalculateTo(frame.data(), &p, 1.0f, 22.0f, to.data());
    EXPECT_TRUE(std::isnan(to[64]));
    EXPECT_TRUE(std::isfinite(to[66]));
    EXPECT_EQ(Bits(to[64]), Bits(RefTo(frame, p, 1.0f, 22.0f, 64)));
}
