// The factory calibration of the emulated sensor, checked through the
// library's own decoding: whatever pack_eeprom() is asked for must come back
// out of QIR7311_ExtractParameters within one quantisation step.
#include "QIR7311_API.h"
#include "calibration_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using qir7311_emu::default_eeprom;
using qir7311_emu::default_physical_calibration;
using qir7311_emu::EepromImage;
using qir7311_emu::pack_eeprom;
using qir7311_emu::PhysicalCalibration;

namespace {

double p2(int n) {
    return std::ldexp(1.0, n);
}
int bits(uint16_t word, int lo, int count) {
    return (word >> lo) & ((1 << count) - 1);
}

int extract(EepromImage ee, paramsQIR7311 &params) {
    std::memset(&params, 0, sizeof params);
    return QIR7311_ExtractParameters(ee.data(), &params);
}

std::vector<int> list(const uint16_t (&entries)[5]) {
    std::vector<int> pixels;
    for (uint16_t p : entries) {
        if (p == 0xFFFF)
            break;
        pixels.push_back(p);
    }
    return pixels;
}

std::vector<int> sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Compares everything the image decodes to with what was asked. Steps come
// from the scales the generator wrote: for the pixel maps that is one step
// (a term may be moved by one to keep a working pixel's word non-zero), for
// the rest half a step, the rounding error.
void expect_round_trip(const PhysicalCalibration &cal) {
    const EepromImage ee = pack_eeprom(cal);
    paramsQIR7311 p;
    ASSERT_EQ(extract(ee, p), 0);
    EXPECT_EQ(list(p.brokenPixels), sorted(cal.brokenPixels));
    EXPECT_EQ(list(p.outlierPixels), sorted(cal.outlierPixels));

    const int alphaScale = bits(ee[32], 12, 4) + 30;
    const int ktaScale1 = bits(ee[56], 4, 4) + 8;
    const int kvScale = bits(ee[56], 8, 4);
    struct Scalar {
        const char *name;
        double decoded, asked, step;
    };
    const std::vector<Scalar> scalars{
        {"kVdd", double(p.kVdd), cal.kVdd, 32},
        {"vdd25", double(p.vdd25), cal.vdd25, 32},
        {"KvPTAT", p.KvPTAT, cal.KvPTAT, p2(-12)},
        {"KtPTAT", p.KtPTAT, cal.KtPTAT, 0.125},
        {"vPTAT25", double(p.vPTAT25), cal.vPTAT25, 1},
        {"alphaPTAT", p.alphaPTAT, cal.alphaPTAT, 0.25},
        {"gainEE", double(p.gainEE), cal.gainEE, 1},
        {"tgc", p.tgc, cal.tgc, p2(-5)},
        {"KsTa", p.KsTa, cal.KsTa, p2(-13)},
        {"ksTo[0]", p.ksTo[0], cal.ksTo[0], p2(-(bits(ee[63], 0, 4) + 8))},
        {"ksTo[1]", p.ksTo[1], cal.ksTo[1], p2(-(bits(ee[63], 0, 4) + 8))},
        {"ksTo[2]", p.ksTo[2], cal.ksTo[2], p2(-(bits(ee[63], 0, 4) + 8))},
        {"ksTo[3]", p.ksTo[3], cal.ksTo[3], p2(-(bits(ee[63], 0, 4) + 8))},
        {"cpAlpha[0]", p.cpAlpha[0], cal.cpAlpha[0], p2(-(alphaScale - 3))},
        {"cpOffset[0]", double(p.cpOffset[0]), cal.cpOffset[0], 1},
        {"cpOffset[1]", double(p.cpOffset[1]), cal.cpOffset[1], 2}, // two roundings
        {"cpKta", p.cpKta, cal.cpKta, p2(-ktaScale1)},
        {"cpKv", p.cpKv, cal.cpKv, p2(-kvScale)},
        {"ilChessC[0]", p.ilChessC[0], cal.ilChessC[0], 1.0 / 16},
        {"ilChessC[1]", p.ilChessC[1], cal.ilChessC[1], 0.5},
        {"ilChessC[2]", p.ilChessC[2], cal.ilChessC[2], 0.125},
    };
    for (const Scalar &s : scalars)
        EXPECT_LE(std::fabs(s.decoded - s.asked), 0.5 * s.step * (1 + 1e-6))
            << s.name << " asked " << s.asked;
    // The second compensation pixel is a ratio of the first, 2^-7 apart.
    EXPECT_LE(std::fabs(p.cpAlpha[1] - cal.cpAlpha[1]), p.cpAlpha[0] * p2(-8) + p2(-(alphaScale - 3)));
    EXPECT_EQ(p.ct[2], cal.ct2);
    EXPECT_EQ(p.ct[3], cal.ct3);
    EXPECT_EQ(p.resolutionEE, cal.resolution);
    EXPECT_EQ(p.calibrationModeEE, cal.chessPattern ? 0x80 : 0);

    const double alphaStep = p2(bits(ee[32], 0, 4) - alphaScale);
    const double offsetStep = p2(bits(ee[16], 0, 4));
    const double ktaStep = p2(bits(ee[56], 0, 4) - ktaScale1);
    auto isBroken = [&](int n) {
        return std::find(cal.brokenPixels.begin(), cal.brokenPixels.end(), n) != cal.brokenPixels.end();
    };
    double kvSum[4] = {0, 0, 0, 0}, kvMean[4];
    int kvCount[4] = {0, 0, 0, 0};
    for (int n = 0; n < 768; ++n) {
        if (!isBroken(n)) {
            kvSum[2 * ((n / 32) % 2) + n % 2] += cal.kv[n];
            ++kvCount[2 * ((n / 32) % 2) + n % 2];
        }
    }
    for (int g = 0; g < 4; ++g)
        kvMean[g] = kvSum[g] / kvCount[g];
    for (int n = 0; n < 768; ++n) {
        if (isBroken(n))
            continue;
        SCOPED_TRACE("pixel " + std::to_string(n));
        ASSERT_LE(std::fabs(p.alpha[n] - cal.alpha[n]), alphaStep);
        ASSERT_LE(std::fabs(p.offset[n] - cal.offset[n]), offsetStep);
        ASSERT_LE(std::fabs(p.kta[n] - cal.kta[n]), ktaStep);
        ASSERT_LE(std::fabs(p.kv[n] - kvMean[2 * ((n / 32) % 2) + n % 2]), 0.5 * p2(-kvScale) * (1 + 1e-6));
    }
}

TEST(CalibrationGenerator, DecodesToWhatWasAsked) {
    const std::vector<std::pair<const char *, std::function<void(PhysicalCalibration &)>>> variants{
        {"default", [](PhysicalCalibration &) {}},
        {"seed 1", [](PhysicalCalibration &c) { c = default_physical_calibration(1); }},
        {"seed 2024", [](PhysicalCalibration &c) { c = default_physical_calibration(2024); }},
        {"interleaved, resolution 0",
         [](PhysicalCalibration &c) {
             c.chessPattern = false;
             c.resolution = 0;
         }},
        {"resolution 3, ranges on a 30-degree step",
         [](PhysicalCalibration &c) {
             c.resolution = 3;
             c.ct2 = 450;
             c.ct3 = 900;
         }},
        {"ranges on a 10-degree step", [](PhysicalCalibration &c) { c.ct2 = 10, c.ct3 = 160; }},
        {"ranges all at 0", [](PhysicalCalibration &c) { c.ct2 = 0, c.ct3 = 0; }},
        {"strong ksTo, negative tgc",
         [](PhysicalCalibration &c) {
             c.ksTo = {-0.02f, 0.011f, -0.0003f, 0.0f};
             c.tgc = -1.5f;
         }},
        {"no deviating pixels",
         [](PhysicalCalibration &c) {
             c.brokenPixels.clear();
             c.outlierPixels.clear();
         }},
        {"four deviating pixels, corners included",
         [](PhysicalCalibration &c) {
             c.brokenPixels = {767, 0};
             c.outlierPixels = {300, 500};
         }},
        {"large sensitivities, negative kta and kv",
         [](PhysicalCalibration &c) {
             for (float &a : c.alpha)
                 a *= 6.0f;
             for (float &k : c.kta)
                 k = -k;
             for (float &k : c.kv)
                 k = -k;
             c.cpKv = -c.cpKv;
             c.cpKta = -c.cpKta;
         }},
    };
    for (const auto &[what, change] : variants) {
        SCOPED_TRACE(what);
        PhysicalCalibration cal = default_physical_calibration();
        change(cal);
        expect_round_trip(cal);
    }
}

// Tools draw sensors from arbitrary seeds: each must be a usable sensor.
TEST(CalibrationGenerator, EverySeedGivesAUsableSensor) {
    for (uint32_t seed = 0; seed < 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_round_trip(default_physical_calibration(seed));
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
}

// A map with no variation puts every term in the references; the pixel words
// must still differ from zero, or every pixel would read as broken.
TEST(CalibrationGenerator, FlatMapsKeepWorkingPixelsNonZero) {
    PhysicalCalibration cal = default_physical_calibration();
    cal.alpha.fill(3.0e-7f);
    cal.offset.fill(-64.0f);
    cal.kta.fill(0.00390625f);
    cal.kv.fill(0.375f);
    cal.brokenPixels.clear();
    cal.outlierPixels = {100};
    expect_round_trip(cal);
}

// The generator packs what it is given; judging the defects is the extraction's.
TEST(CalibrationGenerator, DeviatingPixelsBeyondTheLimitsArePacked) {
    struct Case {
        std::vector<int> broken, outliers;
        int status;
    };
    for (const Case &c :
         {Case{{1, 100, 200, 300, 400}, {}, -3}, Case{{}, {1, 100, 200, 300, 400}, -4},
          Case{{1, 100, 200}, {300, 400}, -5}, Case{{100}, {101}, -6}, Case{{100}, {100}, 0}}) {
        PhysicalCalibration cal = default_physical_calibration();
        cal.brokenPixels = c.broken;
        cal.outlierPixels = c.outliers;
        paramsQIR7311 p;
        EXPECT_EQ(extract(pack_eeprom(cal), p), c.status);
        if (c.status == 0) { // broken and outlier at once: the zero word wins
            EXPECT_EQ(list(p.brokenPixels), std::vector<int>{100});
            EXPECT_EQ(list(p.outlierPixels), std::vector<int>{});
        }
    }
    PhysicalCalibration invalid = default_physical_calibration();
    invalid.eepromInvalid = true;
    paramsQIR7311 p;
    EXPECT_EQ(extract(pack_eeprom(invalid), p), -7);
}

TEST(CalibrationGenerator, ValuesOutsideAFieldAreClampedToItsLimits) {
    PhysicalCalibration cal = default_physical_calibration();
    cal.gainEE = 1e6f;
    cal.kVdd = -1e5f;
    cal.tgc = 10.0f;
    cal.alphaPTAT = 2.0f;
    cal.ct2 = 700;
    cal.ct3 = 2000;
    paramsQIR7311 p;
    ASSERT_EQ(extract(pack_eeprom(cal), p), 0);
    EXPECT_EQ(p.gainEE, 32767);
    EXPECT_EQ(p.kVdd, -4096);
    EXPECT_EQ(p.tgc, 127.0f / 32);
    EXPECT_EQ(p.alphaPTAT, 8.0f);
    EXPECT_EQ(p.ct[2], 450);
    EXPECT_EQ(p.ct[3], 900);
}

TEST(CalibrationGenerator, RejectsImpossibleSettings) {
    PhysicalCalibration cal = default_physical_calibration();
    cal.brokenPixels = {768};
    EXPECT_THROW(pack_eeprom(cal), std::out_of_range);
    cal = default_physical_calibration();
    cal.outlierPixels = {-1};
    EXPECT_THROW(pack_eeprom(cal), std::out_of_range);
    cal = default_physical_calibration();
    cal.resolution = 4;
    EXPECT_THROW(pack_eeprom(cal), std::out_of_range);
}

TEST(CalibrationGenerator, IsReproducibleAndSeeded) {
    EXPECT_EQ(default_eeprom(), pack_eeprom(default_physical_calibration(7311)));
    EXPECT_EQ(pack_eeprom(default_physical_calibration(5)), pack_eeprom(default_physical_calibration(5)));
    EXPECT_NE(pack_eeprom(default_physical_calibration(5)), pack_eeprom(default_physical_calibration(6)));
}

// The emulated sensor must be the same sensor on every platform, the ARM
// target under qemu included: these digests were taken on x86-64 and agree
// with armhf and armel builds. A deliberate change of the generator's
// defaults or fitting changes them, and they are then taken anew.
TEST(CalibrationGenerator, SameImagesOnEveryPlatform) {
    auto digest = [](const EepromImage &ee) {
        uint64_t h = 1469598103934665603ull; // FNV-1a over the words
        for (uint16_t w : ee) {
            h ^= w;
            h *= 1099511628211ull;
        }
        return h;
    };
    EXPECT_EQ(digest(pack_eeprom(default_physical_calibration(7311))), 0x8e86ba733b378c63ull);
    EXPECT_EQ(digest(pack_eeprom(default_physical_calibration(1))), 0xdc855cb88f0e7eefull);
    EXPECT_EQ(digest(pack_eeprom(default_physical_calibration(2024))), 0x8b456bc1f8cb2664ull);

    // The other branches of the packing: flags, clamped fields, the nudge of
    // pixels whose terms all round to zero, deviating pixels of both kinds.
    PhysicalCalibration flat = default_physical_calibration(3);
    flat.eepromInvalid = true;
    flat.chessPattern = false;
    flat.resolution = 3;
    flat.kVdd = -1e6f;
    flat.KtPTAT = 1e6f;
    flat.ct2 = 95;
    flat.ct3 = 500;
    flat.cpAlpha[0] = 0.0f;
    for (int n = 0; n < 768; ++n) {
        flat.alpha[n] = 3e-7f;
        flat.offset[n] = -50.0f;
        flat.kta[n] = 0.004f;
    }
    flat.brokenPixels = {40, 300, 700};
    flat.outlierPixels = {100};
    EXPECT_EQ(digest(pack_eeprom(flat)), 0xd95dbf51d088ec5dull);
}

// The default sensor looks like a real one.
TEST(CalibrationGenerator, DefaultIsBelievable) {
    paramsQIR7311 p;
    ASSERT_EQ(extract(default_eeprom(), p), 0);
    EXPECT_NEAR(p.kVdd, -3200, 200);
    EXPECT_NEAR(p.KtPTAT, 42, 2);
    EXPECT_NEAR(p.vPTAT25, 12200, 300);
    EXPECT_NEAR(p.alphaPTAT, 9, 0.5);
    EXPECT_NEAR(p.gainEE, 5500, 300);
    EXPECT_NEAR(p.tgc, 1, 0.1);
    EXPECT_NEAR(p.KsTa, -0.002, 0.0005);
    EXPECT_EQ(p.resolutionEE, 2);
    EXPECT_EQ(p.calibrationModeEE, 0x80);
    const int16_t ct[4] = {-40, 0, 160, 320};
    EXPECT_EQ(std::memcmp(p.ct, ct, sizeof ct), 0);

    const std::vector<int> broken = list(p.brokenPixels), outliers = list(p.outlierPixels);
    ASSERT_EQ(broken.size(), 1u);
    ASSERT_EQ(outliers.size(), 1u);
    EXPECT_EQ(CheckAdjacentPixels(broken[0], outliers[0]), 0);

    // Sensitivity falls off towards the edges like a lens vignette.
    double centre = 0, edge = 0;
    int centreCount = 0, edgeCount = 0;
    for (int n = 0; n < 768; ++n) {
        if (n == broken[0])
            continue;
        const int i = n / 32, j = n % 32;
        EXPECT_GT(p.alpha[n], 1e-7f);
        EXPECT_LT(p.alpha[n], 1e-6f);
        EXPECT_GT(p.offset[n], -130);
        EXPECT_LT(p.offset[n], -10);
        EXPECT_NEAR(p.kta[n], 0.005, 0.003);
        EXPECT_NEAR(p.kv[n], 0.4, 0.15);
        if (i >= 8 && i < 16 && j >= 12 && j < 20) {
            centre += p.alpha[n];
            ++centreCount;
        } else if (i == 0 || i == 23 || j == 0 || j == 31) {
            edge += p.alpha[n];
            ++edgeCount;
        }
    }
    EXPECT_LT(edge / edgeCount, 0.9 * centre / centreCount);
    // Fine enough to be useful: the pixel terms resolve small differences.
    const EepromImage ee = default_eeprom();
    EXPECT_LT(p2(bits(ee[32], 0, 4) - (bits(ee[32], 12, 4) + 30)), 0.01 * centre / centreCount);
    EXPECT_LE(bits(ee[16], 0, 4), 1);
}

} // namespace
