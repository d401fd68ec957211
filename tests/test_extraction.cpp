// Decoding of the calibration EEPROM: the device-wide constants and the four
// per-pixel maps. Every stored value is exact (small integers scaled by powers
// of two), so the expectations are exact too.
#include "QIR7311_API.h"
#include "test_extraction_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

using extraction_test::busy_image;
using extraction_test::differing_fields;
using extraction_test::Image;

namespace {

// A power of two is exact in a double, so p2(-3) is precisely 0.125 and the expectations carry no
// rounding of their own.
double p2(int n) {
    return std::ldexp(1.0, n);
}

// Takes the image by value because the extraction wants a non-const pointer; callers can go on
// using theirs. The returned status is ignored, as the tests built on this helper judge only the
// fields.
paramsQIR7311 extract(Image ee) {
    paramsQIR7311 params;
    // Gives a field that extraction does not write a definite 0 instead of an indeterminate value.
    std::memset(&params, 0, sizeof params);
    QIR7311_ExtractParameters(ee.data(), &params);
    return params;
}

// ---------------------------------------------------------------------------
// Device-wide constants: words in, field values out. Words not named are 0.

struct ScalarCase {
    const char *what;
    // Pairs of word index and value, set in an otherwise zero image.
    std::vector<std::pair<int, uint16_t>> words;
    // Pairs of a getter and the value it must give. Everything is compared as double, which holds
    // 16-bit integers and floats without loss, so one type serves fields of both kinds.
    std::vector<std::pair<std::function<double(const paramsQIR7311 &)>, double>> expected;
};

using Get = std::function<double(const paramsQIR7311 &)>;
// The argument is pasted after "p.", so it can be a plain field or an array element such as ct[2].
// The lambda captures nothing, which lets the table outlive the function that builds it.
#define F(expr) Get([](const paramsQIR7311 &p) { return static_cast<double>(p.expr); })

// Most cases put a field at an end of its range to expose sign extension and neighbouring bits.
// For example, 0xFFFF in word 51 has a high byte of -1, giving kVdd = -1 * 32 = -32, and a low
// byte of 255, giving vdd25 = (255 - 256) * 32 - 8192 = -8224. In word 63, 0x2C23 has step code 2,
// so the step is 20; ct[2] is 2 * 20 = 40 and ct[3] is 40 + 12 * 20 = 280.
const std::vector<ScalarCase> &scalar_cases() {
    static const std::vector<ScalarCase> cases{
        {"vdd word zero", {{51, 0x0000}}, {{F(kVdd), 0}, {F(vdd25), -16384}}},
        {"vdd word all ones", {{51, 0xFFFF}}, {{F(kVdd), -32}, {F(vdd25), -8224}}},
        {"vdd most negative slope", {{51, 0x8000}}, {{F(kVdd), -4096}, {F(vdd25), -16384}}},
        {"vdd most positive slope", {{51, 0x7F80}}, {{F(kVdd), 4064}, {F(vdd25), -12288}}},
        {"ptat maxima", {{50, 0x7DFF}}, {{F(KvPTAT), 31 * p2(-12)}, {F(KtPTAT), 511.0 / 8}}},
        {"ptat minima", {{50, 0x8200}}, {{F(KvPTAT), -32 * p2(-12)}, {F(KtPTAT), -64}}},
        {"vPTAT25 unsigned", {{49, 0xFFFF}}, {{F(vPTAT25), 65535}}},
        {"alphaPTAT top", {{16, 0xF000}}, {{F(alphaPTAT), 8 + 15.0 / 4}}},
        {"alphaPTAT ignores low bits", {{16, 0x0FFF}}, {{F(alphaPTAT), 8.0}}},
        {"alphaPTAT step", {{16, 0x5000}}, {{F(alphaPTAT), 9.25}}},
        {"gain most negative", {{48, 0x8000}}, {{F(gainEE), -32768}}},
        {"gain most positive", {{48, 0x7FFF}}, {{F(gainEE), 32767}}},
        {"tgc negative, KsTa positive", {{60, 0x7F80}}, {{F(tgc), -4.0}, {F(KsTa), 127 * p2(-13)}}},
        {"tgc positive, KsTa negative", {{60, 0x807F}}, {{F(tgc), 127.0 / 32}, {F(KsTa), -128 * p2(-13)}}},
        {"resolution", {{56, 0x3000}}, {{F(resolutionEE), 3}}},
        {"resolution ignores bits 14-15", {{56, 0xEFFF}}, {{F(resolutionEE), 2}}},
        {"ranges, step 20",
         {{63, 0x2C23}, {61, 0x7F80}, {62, 0x0180}},
         {{F(ct[0]), -40},
          {F(ct[1]), 0},
          {F(ct[2]), 40},
          {F(ct[3]), 280},
          {F(ksTo[0]), -128 * p2(-11)},
          {F(ksTo[1]), 127 * p2(-11)},
          {F(ksTo[2]), -128 * p2(-11)},
          {F(ksTo[3]), 1 * p2(-11)}}},
        {"ranges, step code 0",
         {{63, 0x0FF0}, {61, 0x0001}},
         {{F(ct[2]), 0}, {F(ct[3]), 0}, {F(ksTo[0]), p2(-8)}}},
        {"ranges at their limits",
         {{63, 0x3FFF}, {62, 0x7F00}},
         {{F(ct[2]), 450}, {F(ct[3]), 900}, {F(ksTo[3]), 127 * p2(-23)}}},
        {"cp offset most negative", {{58, 0x0200}}, {{F(cpOffset[0]), -512}, {F(cpOffset[1]), -512}}},
        {"cp offset most positive", {{58, 0xFDFF}}, {{F(cpOffset[0]), 511}, {F(cpOffset[1]), 510}}},
        {"cp offset difference up", {{58, 0x7E00}}, {{F(cpOffset[0]), -512}, {F(cpOffset[1]), -481}}},
        {"cp alpha smallest scale", {{57, 0x0001}}, {{F(cpAlpha[0]), p2(-27)}, {F(cpAlpha[1]), p2(-27)}}},
        {"cp alpha ratio most negative",
         {{57, 0x8001}},
         {{F(cpAlpha[0]), p2(-27)}, {F(cpAlpha[1]), 0.75 * p2(-27)}}},
        {"cp alpha negative, largest scale",
         {{32, 0xF000}, {57, 0x7E00}},
         {{F(cpAlpha[0]), -512 * p2(-42)}, {F(cpAlpha[1]), -512 * p2(-42) * (1 + 31.0 / 128)}}},
        {"cp kv undivided", {{59, 0xFF00}}, {{F(cpKv), -1}, {F(cpKta), 0}}},
        {"cp kv and kta at largest divisors",
         {{56, 0x0FF0}, {59, 0x7F80}},
         {{F(cpKv), 127 * p2(-15)}, {F(cpKta), -128 * p2(-23)}}},
        {"cp kta smallest divisor", {{59, 0x007F}}, {{F(cpKta), 127 * p2(-8)}}},
        {"chess pattern, other flag bits set", {{10, 0xF7BF}}, {{F(calibrationModeEE), 0x80}}},
        {"interleaved pattern", {{10, 0x0800}}, {{F(calibrationModeEE), 0}}},
        {"ilChessC all ones",
         {{53, 0xFFFF}},
         {{F(ilChessC[0]), -0.0625}, {F(ilChessC[1]), -0.5}, {F(ilChessC[2]), -0.125}}},
        {"ilChessC zero", {{53, 0x0000}}, {{F(ilChessC[0]), 0}, {F(ilChessC[1]), 0}, {F(ilChessC[2]), 0}}},
        {"ilChessC maxima",
         {{53, 0x7BDF}},
         {{F(ilChessC[0]), 31.0 / 16}, {F(ilChessC[1]), 7.5}, {F(ilChessC[2]), 1.875}}},
        {"ilChessC minima",
         {{53, 0x8420}},
         {{F(ilChessC[0]), -2}, {F(ilChessC[1]), -8}, {F(ilChessC[2]), -2}}},
    };
    return cases;
}
#undef F

TEST(ScalarDecoding, WordValuesGiveFieldValues) {
    for (const ScalarCase &c : scalar_cases()) {
        SCOPED_TRACE(c.what);
        // A new zero image for each case keeps the words of one case out of the next. The zeros
        // also count as input: they put the scales a case does not name at their smallest values.
        Image ee{};
        for (const auto &[word, value] : c.words)
            ee[word] = value;
        const paramsQIR7311 params = extract(ee);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // The getters carry no names, so the position in the list is what identifies a failing
            // field.
            SCOPED_TRACE("expectation " + std::to_string(i));
            EXPECT_EQ(c.expected[i].first(params), c.expected[i].second);
        }
    }
}

// ---------------------------------------------------------------------------
// Per-pixel maps.

int signed_nibble(int v) {
    // Reads four bits as two's complement: 7 stays 7, 8 becomes -8 and 15 becomes -1.
    return v > 7 ? v - 16 : v;
}

// Row and column tables filled with every nibble value in turn, so that each
// entry's word, nibble position and sign can be read back from the map.
int row_nibble(int i) {
    // 5 has no factor in common with 16, so 16 successive rows take 16 different values, starting
    // 3, 8, 13, 2. The remaining 8 rows repeat the first ones.
    return (5 * i + 3) % 16;
}
int column_nibble(int j) {
    // The multiplier and start differ from those of the rows, giving 1, 8, 15, 6 and so on, so
    // exchanging the two tables would change the map. The 32 columns run through the 16 values
    // twice.
    return (7 * j + 1) % 16;
}

// Packs four entries to a word, lowest nibble first, so the rows take 6 words and the columns 8.
// Row 5, for example, has nibble 12 and goes into bits 4-7 of rowWord + 1. The values are ORed in,
// so the table words must be zero beforehand.
void put_tables(Image &ee, int rowWord, int columnWord) {
    for (int i = 0; i < 24; ++i)
        ee[rowWord + i / 4] |= static_cast<uint16_t>(row_nibble(i) << (4 * (i % 4)));
    for (int j = 0; j < 32; ++j)
        ee[columnWord + j / 4] |= static_cast<uint16_t>(column_nibble(j) << (4 * (j % 4)));
}

TEST(PixelMaps, OffsetRowAndColumnTablesLandOnTheirRowsAndColumns) {
    Image ee{};
    ee[16] = 0x0320; // row shift 3, column shift 2
    ee[17] = 0xFF38; // -200
    put_tables(ee, 18, 24);
    const paramsQIR7311 params = extract(ee);
    // The pixel words are zero, leaving just the average and the two tables. Pixel 33 is row 1,
    // column 1; both nibbles are 8, which means -8, so its offset is -200 - 8 * 8 - 8 * 4 = -296.
    for (int p = 0; p < 768; ++p) {
        const int expected =
            -200 + signed_nibble(row_nibble(p / 32)) * 8 + signed_nibble(column_nibble(p % 32)) * 4;
        ASSERT_EQ(params.offset[p], expected) << "pixel " << p;
    }
}

TEST(PixelMaps, AlphaRowAndColumnTablesLandOnTheirRowsAndColumns) {
    Image ee{};
    ee[32] = 0x5210; // alphaScale 35, row shift 2, column shift 1
    ee[33] = 1000;
    put_tables(ee, 34, 40);
    const paramsQIR7311 params = extract(ee);
    // Pixel 0 has row nibble 3 and column nibble 1, so its value is 1000 + 3 * 4 + 1 * 2 = 1014,
    // scaled by 2^-35. Such small integers fit a float's 24-bit significand, so the cast does not
    // round.
    for (int p = 0; p < 768; ++p) {
        const int value =
            1000 + signed_nibble(row_nibble(p / 32)) * 4 + signed_nibble(column_nibble(p % 32)) * 2;
        ASSERT_EQ(params.alpha[p], static_cast<float>(value * p2(-35))) << "pixel " << p;
    }
}

// Each pixel word's three terms, over all their raw values, against their shifts.
TEST(PixelMaps, PixelTermsAreSignedAndScaled) {
    Image ee{};
    ee[16] = 0x0002; // occRemScale 2
    ee[32] = 0x0003; // accRemScale 3, alphaScale 30
    ee[56] = 0x0001; // ktaScale2 1, ktaScale1 8
    // The general form of signed_nibble, for fields of 6 and 3 bits: in 6 bits 31 stays 31 and 32
    // becomes -32; in 3 bits 4 becomes -4.
    auto signed_bits = [](int v, int bits) { return v >= (1 << (bits - 1)) ? v - (1 << bits) : v; };
    // The offset term sits in bits 10-15, the alpha term in bits 4-9 and the kta term in bits 1-3;
    // bit 0 stays clear. Multiplying by 5 still reaches all 64 alpha values but pairs them with
    // different offset values, so a term read from the wrong bits does not match by accident.
    for (int p = 0; p < 768; ++p)
        ee[64 + p] = static_cast<uint16_t>((p % 64) << 10 | ((5 * p) % 64) << 4 | (p % 8) << 1);
    const paramsQIR7311 params = extract(ee);
    for (int p = 0; p < 768; ++p) {
        SCOPED_TRACE("pixel " + std::to_string(p));
        EXPECT_EQ(params.offset[p], signed_bits(p % 64, 6) * 4);
        EXPECT_EQ(params.alpha[p], static_cast<float>(signed_bits((5 * p) % 64, 6) * 8 * p2(-30)));
        EXPECT_EQ(params.kta[p], static_cast<float>(signed_bits(p % 8, 3) * 2 * p2(-8)));
    }
    EXPECT_EQ(params.offset[32], -128);                        // raw 32 is -32
    EXPECT_EQ(params.offset[31], 124);                         // raw 31 stays 31
    EXPECT_EQ(params.kta[4], static_cast<float>(-8 * p2(-8))); // raw 4 is -4
}

TEST(PixelMaps, AlphaWorkedExample) {
    Image ee{};
    ee[32] = 0x2421; // accRemScale 1, accColumnScale 2, accRowScale 4, alphaScale 32
    ee[33] = 200;
    ee[34] = 0x000F; // accRow[0] = -1
    ee[40] = 0x0030; // accColumn[1] = 3
    ee[65] = 0x03F0; // pixel 1 term -1
    const paramsQIR7311 params = extract(ee);
    // 200 - 1 * 16 from the row, + 3 * 4 from the column, - 1 * 2 from the pixel makes 194. Pixel
    // 0 shares the row but has a zero column entry and pixel word, so it stops at 200 - 16 = 184.
    EXPECT_EQ(params.alpha[1], static_cast<float>(194 * p2(-32)));
    EXPECT_EQ(params.alpha[0], static_cast<float>(184 * p2(-32)));
}

TEST(PixelMaps, OffsetWorkedExampleAndWrap) {
    Image ee{};
    ee[16] = 0x0321;
    ee[17] = 0xFF38;
    ee[18] = 0x0090; // occRow[1] = -7
    ee[24] = 0x0005; // occColumn[0] = 5
    ee[96] = 33 << 10;
    paramsQIR7311 params = extract(ee);
    // Raw 33 in six bits is -31, so pixel 32 gets -200 - 7 * 8 + 5 * 4 - 31 * 2 = -298. Pixel 0
    // has only the average and the column: -200 + 20 = -180.
    EXPECT_EQ(params.offset[32], -298);
    EXPECT_EQ(params.offset[0], -180);

    Image wrap{};
    wrap[17] = 0x7FFF;
    wrap[18] = 0x0001;
    params = extract(wrap);
    // 32767 plus a row entry of 1 is 32768, which wraps to -32768 in the 16-bit field instead of
    // stopping at the maximum. Row 1 has a zero entry and keeps 32767.
    EXPECT_EQ(params.offset[0], -32768);
    EXPECT_EQ(params.offset[32], 32767);
}

// The largest scales: the sums leave 16 bits far behind and must still be exact.
TEST(PixelMaps, LargestScalesStayExact) {
    Image ee{};
    ee[32] = 0xFFFF; // alphaScale 45, every shift 15
    ee[33] = 0xFFFF;
    ee[34] = 0x0007; // accRow[0] = 7
    ee[40] = 0x0007; // accColumn[0] = 7
    ee[64] = 0x01F0; // alpha term 31
    ee[56] = 0x00FF; // ktaScale2 15, ktaScale1 23
    ee[54] = 0x7F00; // KtaRoCo = 127
    ee[65] = 0x0008; // kta term -4
    ee[55] = 0x8000; // KtaRoCe = -128
    const paramsQIR7311 params = extract(ee);
    // The average word is unsigned here, 65535 and not -1. The sum is 65535 + 45 * 32768 =
    // 1540095, still below 2^24, so a float holds it exactly.
    EXPECT_EQ(params.alpha[0], static_cast<float>((65535.0 + (7 + 7 + 31) * p2(15)) * p2(-45)));
    EXPECT_EQ(params.kta[0], static_cast<float>(127 * p2(-23)));
    // Pixel 1 starts from the high byte of word 55, -128, and adds its own term, -4 * 32768,
    // giving -131200.
    EXPECT_EQ(params.kta[1], static_cast<float>((-128 - 4 * p2(15)) * p2(-23)));
}

TEST(PixelMaps, KtaTakesItsParityValueAndPixelTerm) {
    Image ee{};
    ee[54] = 0x80FF;
    ee[55] = 0x1234;
    ee[56] = 0x0332; // ktaScale2 2, ktaScale1 11, kvScale 3
    ee[97] = 0x000A; // pixel 33 kta term -3
    const paramsQIR7311 params = extract(ee);
    // The high byte of word 54, 0x80, is -128 and serves even rows and even columns, so the result
    // is -128 / 2048 = -0.0625.
    EXPECT_EQ(params.kta[0], -0.0625f);
    EXPECT_EQ(params.kta[1], static_cast<float>(18 * p2(-11)));
    EXPECT_EQ(params.kta[32], static_cast<float>(-1 * p2(-11)));
    // An odd row and odd column take the low byte of word 55, 0x34 or 52; the pixel term adds -3 *
    // 4, which makes 40.
    EXPECT_EQ(params.kta[33], static_cast<float>(40 * p2(-11)));
    // The last rows show that the choice by parity holds down to the bottom of the array.
    EXPECT_EQ(params.kta[734], params.kta[0]); // row 22, column 30
    EXPECT_EQ(params.kta[735], params.kta[1]); // row 22, column 31
    EXPECT_EQ(params.kta[736], params.kta[32]);
}

TEST(PixelMaps, KvHoldsOneValuePerParity) {
    Image ee = busy_image(); // pixel words must play no part
    ee[52] = 0x9A5F;
    ee[56] = 0xC3F0; // kvScale 3; the neighbouring fields differ from it
    const paramsQIR7311 params = extract(ee);
    // The nibbles of 0x9A5F, from the top, are -7, -6, 5 and -1, each divided by 2^3. They are
    // stored with the row parity changing first, while this array is indexed by 2 * row parity +
    // column parity, so the middle two change places.
    const float byParity[4] = {-7.0f / 8, 5.0f / 8, -6.0f / 8, -1.0f / 8};
    for (int p = 0; p < 768; ++p)
        ASSERT_EQ(params.kv[p], byParity[2 * ((p / 32) % 2) + (p % 32) % 2]) << "pixel " << p;
}

TEST(PixelMaps, AllZeroImageGivesZeroMaps) {
    // Zero words do not give zero everywhere, as vdd25 shows, but the four maps have no constant
    // of their own.
    const paramsQIR7311 params = extract(Image{});
    for (int p = 0; p < 768; ++p) {
        ASSERT_EQ(params.alpha[p], 0.0f);
        ASSERT_EQ(params.offset[p], 0);
        ASSERT_EQ(params.kta[p], 0.0f);
        ASSERT_EQ(params.kv[p], 0.0f);
    }
}

// ---------------------------------------------------------------------------
// Each decoder writes its own fields and nothing else.

struct DecoderCase {
    const char *name;
    void (*decode)(uint16_t *, paramsQIR7311 *);
    // These must be spelled as in record_fields(); a name that matches no field leaves the field
    // it was meant for looking like a stray write.
    std::vector<const char *> fields;
};

// Gives the decoder the void signature that DecoderCase stores; a result, if there is one, is
// dropped.
void deviating_pixels(uint16_t *ee, paramsQIR7311 *params) {
    ExtractDeviatingPixels(ee, params);
}

TEST(Decoders, WriteOnlyTheirOwnFields) {
    const std::vector<DecoderCase> cases{
        {"VDD", ExtractVDDParameters, {"kVdd", "vdd25"}},
        {"PTAT", ExtractPTATParameters, {"KvPTAT", "KtPTAT", "vPTAT25", "alphaPTAT"}},
        {"Gain", ExtractGainParameters, {"gainEE"}},
        {"Tgc", ExtractTgcParameters, {"tgc"}},
        {"Resolution", ExtractResolutionParameters, {"resolutionEE"}},
        {"KsTa", ExtractKsTaParameters, {"KsTa"}},
        {"KsTo", ExtractKsToParameters, {"ksTo", "ct"}},
        {"Alpha", ExtractAlphaParameters, {"alpha"}},
        {"Offset", ExtractOffsetParameters, {"offset"}},
        {"KtaPixel", ExtractKtaPixelParameters, {"kta"}},
        {"KvPixel", ExtractKvPixelParameters, {"kv"}},
        {"CP", ExtractCPParameters, {"cpKv", "cpKta", "cpAlpha", "cpOffset"}},
        {"CILC", ExtractCILCParameters, {"calibrationModeEE", "ilChessC"}},
        {"DeviatingPixels", deviating_pixels, {"brokenPixels", "outlierPixels"}},
    };
    Image ee = busy_image();
    for (const DecoderCase &c : cases) {
        SCOPED_TRACE(c.name);
        paramsQIR7311 params;
        // A write is recognised by a change of bytes, so the record starts with a filler unlikely
        // to be a decoded value. Starting from zero would hide a field that decodes to 0.
        std::memset(&params, 0xA5, sizeof params);
        const paramsQIR7311 before = params;
        c.decode(ee.data(), &params);
        const auto *now = reinterpret_cast<const unsigned char *>(&params);
        const auto *was = reinterpret_cast<const unsigned char *>(&before);
        for (const auto &f : extraction_test::record_fields()) {
            bool own = false;
            for (const char *name : c.fields)
                own = own || std::strcmp(name, f.name) == 0;
            // Any changed byte marks the whole field as written, so one altered entry of a
            // per-pixel map is enough.
            const bool changed = std::memcmp(now + f.offset, was + f.offset, f.size) != 0;
            // Works in both directions: a decoder fails when it touches a field outside its list
            // and also when it leaves a listed one unchanged.
            EXPECT_EQ(changed, own) << "field " << f.name;
        }
    }
}

// ---------------------------------------------------------------------------
// Bits no decoder may read.

TEST(IgnoredBits, DoNotChangeTheRecord) {
    const Image base = busy_image();
    const paramsQIR7311 expected = extract(base);
    // XOR flips the chosen bits whatever the base image holds, so each variant really differs from
    // it. The mask 0xF7BF covers the word except bits 6 and 11.
    const std::vector<std::pair<const char *, std::function<void(Image &)>>> variants{
        {"words 0-9",
         [](Image &ee) {
             for (int w = 0; w <= 9; ++w)
                 ee[w] ^= 0xFFFF;
         }},
        {"words 11-15",
         [](Image &ee) {
             for (int w = 11; w <= 15; ++w)
                 ee[w] ^= 0xFFFF;
         }},
        {"word 10 except bits 6 and 11", [](Image &ee) { ee[10] ^= 0xF7BF; }},
        {"word 56 bits 14-15", [](Image &ee) { ee[56] ^= 0xC000; }},
        {"word 63 bits 14-15", [](Image &ee) { ee[63] ^= 0xC000; }},
    };
    for (const auto &[what, change] : variants) {
        // Each variant starts again from the base, so a difference can be traced to one change.
        Image ee = base;
        change(ee);
        EXPECT_EQ(differing_fields(extract(ee), expected), "") << what;
    }
    // The neighbouring bits that are read do change it: the variants above
    // would have been noticed.
    Image pattern = base;
    // Bit 11 selects the calibration pattern. Expecting exactly one field name also shows that
    // nothing else in the record follows this bit.
    pattern[10] ^= 0x0800;
    EXPECT_EQ(differing_fields(extract(pattern), expected), "calibrationModeEE");
    Image resolution = base;
    // Bit 13 is the upper bit of the resolution, right beside the ignored bits 14 and 15.
    resolution[56] ^= 0x2000;
    EXPECT_EQ(differing_fields(extract(resolution), expected), "resolutionEE");
}

} // namespace
