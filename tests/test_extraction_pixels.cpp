// Deviating pixels (broken: pixel word 0; outlier: bit 0 set) and the
// extraction sequence around them: its statuses, the lists after each one,
// the untouched record of an invalid image and the reset between extractions.
#include "QIR7311_API.h"
#include "test_extraction_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

using extraction_test::busy_image;
using extraction_test::clean_pixels_image;
using extraction_test::differing_fields;
using extraction_test::Image;

namespace {

// Pixel numbers end at 767, so 0xFFFF cannot be mistaken for one, whereas 0 is a real pixel and
// could not mark an empty slot.
constexpr uint16_t E = 0xFFFF; // empty list entry
using List = std::array<uint16_t, 5>;

// Copies the record's raw array into a type that compares by value. Taking a reference to exactly
// five entries makes a change of the list length in the record a compile error.
List list_of(const uint16_t (&entries)[5]) {
    return {entries[0], entries[1], entries[2], entries[3], entries[4]};
}

// Pixel p has its word at index 64 + p, after the 64 device-wide words, and p must lie in 0 to
// 767. A clean word 0x0002 becomes 0x0003 for an outlier and 0x0000 for a broken pixel. Broken
// pixels are written last, so a pixel named in both lists ends up broken.
Image with_defects(const std::vector<int> &broken, const std::vector<int> &outliers) {
    Image ee = clean_pixels_image();
    for (int p : outliers)
        ee[64 + p] |= 0x0001;
    for (int p : broken)
        ee[64 + p] = 0x0000;
    return ee;
}

// One row of the table: which pixels to damage, and the status and both lists that must come out.
struct DefectCase {
    const char *what;
    std::vector<int> broken;
    std::vector<int> outliers;
    int status;
    // Expected lists are in ascending pixel order and hold only what the scan reached. In "five
    // outliers" the fifth outlier is pixel 300, so broken pixel 400 is missing from the broken
    // list.
    List brokenList;
    List outlierList;
};

// The rows pin down which status wins. A fifth broken (-3) or fifth outlier (-4) ends the scan at
// once; after a complete scan, more than four in total gives -5, and only then can an adjacent
// pair give -6. So 10, 11, 400 with 100, 700 is -5 although 10 and 11 touch.
TEST(DeviatingPixels, StatusAndListsAfterEachResult) {
    const std::vector<DefectCase> cases{
        {"none", {}, {}, 0, {E, E, E, E, E}, {E, E, E, E, E}},
        {"four broken", {5, 300, 600, 767}, {}, 0, {5, 300, 600, 767, E}, {E, E, E, E, E}},
        {"four outliers", {}, {0, 2, 4, 6}, 0, {E, E, E, E, E}, {0, 2, 4, 6, E}},
        {"two of each", {40, 400}, {200, 700}, 0, {40, 400, E, E, E}, {200, 700, E, E, E}},
        // The scan stops at the fifth broken pixel: the outlier above it is never seen.
        {"five broken", {10, 50, 100, 200, 300}, {20, 400}, -3, {10, 50, 100, 200, 300}, {20, E, E, E, E}},
        {"six broken", {10, 50, 100, 200, 300, 310}, {}, -3, {10, 50, 100, 200, 300}, {E, E, E, E, E}},
        // Adjacent broken pixels after the stop play no part either.
        {"five broken, then an adjacent pair",
         {3, 9, 15, 21, 27, 500, 501},
         {},
         -3,
         {3, 9, 15, 21, 27},
         {E, E, E, E, E}},
        {"five outliers", {20, 400}, {10, 50, 100, 200, 300}, -4, {20, E, E, E, E}, {10, 50, 100, 200, 300}},
        {"five outliers, adjacent among them",
         {},
         {10, 11, 100, 200, 300},
         -4,
         {E, E, E, E, E},
         {10, 11, 100, 200, 300}},
        // Too many in all is judged after the whole scan, before any adjacency.
        {"three broken, two outliers",
         {10, 200, 400},
         {100, 700},
         -5,
         {10, 200, 400, E, E},
         {100, 700, E, E, E}},
        {"four of each",
         {10, 200, 400, 600},
         {100, 300, 500, 767},
         -5,
         {10, 200, 400, 600, E},
         {100, 300, 500, 767, E}},
        {"five in all, two adjacent",
         {10, 11, 400},
         {100, 700},
         -5,
         {10, 11, 400, E, E},
         {100, 700, E, E, E}},
        {"broken side by side", {100, 101}, {}, -6, {100, 101, E, E, E}, {E, E, E, E, E}},
        {"broken diagonal", {100, 133}, {}, -6, {100, 133, E, E, E}, {E, E, E, E, E}},
        {"broken one apart diagonally", {100, 134}, {}, 0, {100, 134, E, E, E}, {E, E, E, E, E}},
        {"broken one row apart", {100, 164}, {}, 0, {100, 164, E, E, E}, {E, E, E, E, E}},
        {"outliers above each other", {}, {200, 232}, -6, {E, E, E, E, E}, {200, 232, E, E, E}},
        {"broken before outlier, next row", {300}, {331}, -6, {300, E, E, E, E}, {331, E, E, E, E}},
        {"outlier before broken, previous row", {300}, {267}, -6, {300, E, E, E, E}, {267, E, E, E, E}},
        // Adjacency is judged on pixel numbers, across the ends of rows.
        {"end of row 0, start of row 1", {31}, {32}, -6, {31, E, E, E, E}, {32, E, E, E, E}},
        {"the two ends of row 0", {0, 31}, {}, -6, {0, 31, E, E, E}, {E, E, E, E, E}},
        {"first and last pixel", {0, 767}, {}, 0, {0, 767, E, E, E}, {E, E, E, E, E}},
        {"adjacent pair found among four",
         {10, 500},
         {300, 469},
         -6,
         {10, 500, E, E, E},
         {300, 469, E, E, E}},
    };
    for (const DefectCase &c : cases) {
        SCOPED_TRACE(c.what);
        Image ee = with_defects(c.broken, c.outliers);
        paramsQIR7311 params;
        // The fill makes an unwritten list slot read 0x5A5A, which is neither a pixel number nor
        // the empty mark, so the comparisons also prove that all five slots of both lists are
        // written.
        std::memset(&params, 0x5A, sizeof params);
        EXPECT_EQ(QIR7311_ExtractParameters(ee.data(), &params), c.status);
        EXPECT_EQ(list_of(params.brokenPixels), c.brokenList);
        EXPECT_EQ(list_of(params.outlierPixels), c.outlierList);
    }
}

TEST(DeviatingPixels, PixelWordClassification) {
    struct Case {
        uint16_t word;
        bool broken;
        bool outlier;
    };
    // Only the whole word being zero means broken, and only bit 0 means outlier: 0xFFFE has every
    // other bit set and is neither, while 0xFFFF is an outlier.
    for (const Case &c : {Case{0x0000, true, false}, Case{0x0001, false, true}, Case{0xFFFF, false, true},
                          Case{0xFFFE, false, false}, Case{0x8000, false, false}}) {
        SCOPED_TRACE(c.word);
        Image ee = clean_pixels_image();
        ee[64 + 77] = c.word;
        paramsQIR7311 params;
        EXPECT_EQ(QIR7311_ExtractParameters(ee.data(), &params), 0);
        EXPECT_EQ(params.brokenPixels[0], c.broken ? 77 : E);
        EXPECT_EQ(params.outlierPixels[0], c.outlier ? 77 : E);
    }
}

TEST(DeviatingPixels, AdjacencyIsByPixelNumberDifference) {
    // The range runs past both bands of neighbours, so the gaps from 2 to 30 and the values beyond
    // 33 are checked as well. 400 + d stays within 360 to 440, so the cast loses nothing.
    for (int d = -40; d <= 40; ++d) {
        // With 32 pixels to a row, a difference of 1 is the neighbour in the same row, and 31, 32
        // and 33 are the three neighbours in the next one. A pixel also counts as adjacent to
        // itself.
        const bool adjacent = d == 0 || d == 1 || d == -1 || (d >= 31 && d <= 33) || (d >= -33 && d <= -31);
        EXPECT_EQ(CheckAdjacentPixels(static_cast<uint16_t>(400 + d), 400), adjacent ? -6 : 0)
            << "difference " << d;
    }
    EXPECT_EQ(CheckAdjacentPixels(31, 32), -6);
    EXPECT_EQ(CheckAdjacentPixels(0, 31), -6);
    EXPECT_EQ(CheckAdjacentPixels(0, 34), 0);
    // As int the difference is -65535, far from any neighbour. Wrapped to 16 bits it would be 1
    // and give -6.
    EXPECT_EQ(CheckAdjacentPixels(0, 0xFFFF), 0); // a plain int difference, no 16-bit wrap
    EXPECT_EQ(CheckAdjacentPixels(0xFFFF, 0), 0);
}

// ---------------------------------------------------------------------------
// The sequence.

TEST(ExtractionSequence, InvalidImageLeavesEveryByteOfTheRecord) {
    // Bit 0x0040 of word 10 marks an image invalid. The three images set it among zeros, among
    // ones and among varied data, so the verdict cannot depend on the other words.
    Image flagOnly{};
    flagOnly[10] = 0x0040;
    Image allOnes;
    allOnes.fill(0xFFFF);
    Image busy = busy_image();
    busy[10] |= 0x0040;
    for (const Image *image : {&flagOnly, &allOnes, &busy}) {
        Image ee = *image;
        paramsQIR7311 params;
        std::memset(&params, 0xC3, sizeof params);
        const paramsQIR7311 before = params;
        EXPECT_EQ(QIR7311_ExtractParameters(ee.data(), &params), -7);
        EXPECT_EQ(std::memcmp(&params, &before, sizeof params), 0);
        EXPECT_EQ(CheckEEPROMValid(ee.data()), -7);
    }
    Image valid;
    valid.fill(0xFFBF); // every bit but the flag
    EXPECT_EQ(CheckEEPROMValid(valid.data()), 0);
}

TEST(ExtractionSequence, AllZeroImageDecodesAndReportsBrokenPixels) {
    // Word 10 is zero too, so the image counts as valid and is decoded. Every pixel word is zero,
    // hence broken, and the scan stops at the fifth, pixel 4.
    Image ee{};
    paramsQIR7311 params;
    std::memset(&params, 0x77, sizeof params);
    EXPECT_EQ(QIR7311_ExtractParameters(ee.data(), &params), -3);
    // Zero words do not decode to zero in every field: these expectations capture the constant
    // parts of the decoding, such as the -40 in ct[0].
    EXPECT_EQ(params.vdd25, -16384);
    EXPECT_EQ(params.kVdd, 0);
    EXPECT_EQ(params.calibrationModeEE, 0x80);
    EXPECT_EQ(params.alphaPTAT, 8.0f);
    const int16_t ct[4] = {-40, 0, 0, 0};
    EXPECT_EQ(std::memcmp(params.ct, ct, sizeof ct), 0);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(list_of(params.brokenPixels), (List{0, 1, 2, 3, 4}));
    EXPECT_EQ(list_of(params.outlierPixels), (List{E, E, E, E, E}));
    // Fully written: the same as into a record that started out zeroed.
    paramsQIR7311 fresh;
    // A field that the extraction skipped would hold 0x77 bytes in one record and zeros in the
    // other, so its name would appear in the result.
    std::memset(&fresh, 0, sizeof fresh);
    QIR7311_ExtractParameters(ee.data(), &fresh);
    EXPECT_EQ(differing_fields(params, fresh), "");
}

// Nothing of a first extraction survives a second, whatever it left behind:
// a full broken list without end marker (-3), or other lists and values (0).
TEST(ExtractionSequence, SecondExtractionLeavesNoTraceOfTheFirst) {
    // The two pixels are 400 apart and only two in all, so this image must give status 0. Its
    // extraction into a zeroed record is the reference for both rounds below.
    Image second = busy_image();
    second[64 + 500] = 0;       // one broken pixel
    second[64 + 100] |= 0x0001; // one outlier
    paramsQIR7311 expected;
    std::memset(&expected, 0, sizeof expected);
    ASSERT_EQ(QIR7311_ExtractParameters(second.data(), &expected), 0);
    EXPECT_EQ(list_of(expected.brokenPixels), (List{500, E, E, E, E}));
    EXPECT_EQ(list_of(expected.outlierPixels), (List{100, E, E, E, E}));

    // The fifth broken pixel is 9, which fills all five slots; a later extraction that wrote only
    // its own entry would leave 3, 5, 7 and 9 behind.
    Image fiveBroken = with_defects({1, 3, 5, 7, 9}, {});
    fiveBroken[16] = 0xFFFF;
    fiveBroken[52] = 0x7777;
    Image other = busy_image();
    // Inverting words 16 to 63 changes every bit of them against the second image. Word 10 with
    // its invalid flag and the pixel words from 64 on stay as they are, so the image remains
    // valid.
    for (int w = 16; w < 64; ++w)
        other[w] = static_cast<uint16_t>(~other[w]);
    // One broken and two outliers, none adjacent, keep the status at 0. The outlier list is one
    // entry longer than the second image's, so 600 would show if that slot were not reset.
    other[64 + 7] = 0;
    other[64 + 300] |= 0x0001;
    other[64 + 600] |= 0x0001;
    const std::vector<std::pair<Image *, int>> firsts{{&fiveBroken, -3}, {&other, 0}};
    for (const auto &[first, firstStatus] : firsts) {
        paramsQIR7311 params;
        // The record is filled once and deliberately not cleared between the two calls, since the
        // second must overwrite what the first left.
        std::memset(&params, 0xE7, sizeof params);
        ASSERT_EQ(QIR7311_ExtractParameters(first->data(), &params), firstStatus);
        ASSERT_EQ(QIR7311_ExtractParameters(second.data(), &params), 0);
        EXPECT_EQ(differing_fields(params, expected), "")
            << "after an extraction with status " << firstStatus;
    }
}

// A defect status comes with a full decoding, the defective pixels included.
TEST(ExtractionSequence, DefectStatusStillDecodesEveryPixel) {
    Image ee = busy_image();
    ee[64 + 200] = 0;
    ee[64 + 201] = 0;
    paramsQIR7311 params;
    std::memset(&params, 0, sizeof params);
    EXPECT_EQ(QIR7311_ExtractParameters(ee.data(), &params), -6);

    // The four decoders run on their own, without any pixel check, and give the arrays that the
    // full extraction must match despite its -6.
    paramsQIR7311 direct;
    std::memset(&direct, 0, sizeof direct);
    ExtractAlphaParameters(ee.data(), &direct);
    ExtractOffsetParameters(ee.data(), &direct);
    ExtractKtaPixelParameters(ee.data(), &direct);
    ExtractKvPixelParameters(ee.data(), &direct);
    EXPECT_EQ(std::memcmp(params.alpha, direct.alpha, sizeof params.alpha), 0);
    EXPECT_EQ(std::memcmp(params.offset, direct.offset, sizeof params.offset), 0);
    EXPECT_EQ(std::memcmp(params.kta, direct.kta, sizeof params.kta), 0);
    EXPECT_EQ(std::memcmp(params.kv, direct.kv, sizeof params.kv), 0);

    // The broken pixels' entries are the reference, row and column parts alone.
    const int16_t offsetRef = static_cast<int16_t>(ee[17]);
    // Both scales are 4-bit exponents from word 16: bits 8 to 11 for rows, bits 4 to 7 for
    // columns.
    const int rowScale = (ee[16] >> 8) & 15, columnScale = (ee[16] >> 4) & 15;
    // Four entries are packed in a word, lowest bits first, each a signed 4-bit number: 7 stays 7,
    // 8 becomes -8 and 15 becomes -1.
    auto nibble = [&](int firstWord, int entry) {
        const int v = (ee[firstWord + entry / 4] >> (4 * (entry % 4))) & 15;
        return v > 7 ? v - 16 : v;
    };
    // Pixel 200 is row 6, column 8, so its row part is bits 8 to 11 of word 19 and its column part
    // bits 0 to 3 of word 26. Multiplying by a power of two instead of shifting keeps negative
    // parts well defined.
    const int expected =
        offsetRef + nibble(18, 200 / 32) * (1 << rowScale) + nibble(24, 200 % 32) * (1 << columnScale);
    EXPECT_EQ(params.offset[200], static_cast<int16_t>(expected));
}

} // namespace
