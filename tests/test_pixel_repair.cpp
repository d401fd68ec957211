// Bad pixel correction: the chess and interleaved rules with the gradient rule
// and its tie, the median, and the limits of what the repair may touch,
// shown with buffers that end at an inaccessible page.
#include "QIR7311_API.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Values with no pattern a wrong neighbour could match by accident.
void Fill(float *to) {
    for (int n = 0; n < 768; n++) {
        uint32_t hash = static_cast<uint32_t>(n + 1) * 2654435761u;
        hash = (hash ^ (hash >> 15)) * 2246822519u;
        hash ^= hash >> 13;
        to[n] = static_cast<float>(hash >> 22) * 0.25f + static_cast<float>(n) * 1e-3f;
    }
}

paramsQIR7311 EmptyLists() {
    paramsQIR7311 p{};
    for (int i = 0; i < 5; i++) {
        p.brokenPixels[i] = 0xFFFF;
        p.outlierPixels[i] = 0xFFFF;
    }
    return p;
}

float Mean(float a, float b) {
    return (a + b) * 0.5f;
}

// Expects `after` to equal `before` everywhere but at pixel p, bit for bit.
void ExpectOnlyChanged(const float *before, const float *after, int p) {
    for (int n = 0; n < 768; n++) {
        if (n != p) {
            ASSERT_EQ(Bits(after[n]), Bits(before[n])) << "pixel " << n << " changed while repairing " << p;
        }
    }
}

// A buffer of `bytes` that ends at (or starts at) an inaccessible page: any
// access past its end (or before its start) kills the test process.
class Guarded {
  public:
    enum Side { kAfter, kBefore };
    Guarded(size_t bytes, Side side) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t pages = (bytes + page - 1) / page;
        size_ = (pages + 2) * page;
        void *mapping = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mapping, MAP_FAILED);
        base_ = static_cast<char *>(mapping);
        EXPECT_EQ(mprotect(base_, page, PROT_NONE), 0);
        EXPECT_EQ(mprotect(base_ + (pages + 1) * page, page, PROT_NONE), 0);
        data_ = side == kAfter ? base_ + (pages + 1) * page - bytes : base_ + page;
    }
    ~Guarded() { munmap(base_, size_); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    template <typename T> T *as() { return reinterpret_cast<T *>(data_); }

  private:
    char *base_ = nullptr;
    char *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace

TEST(PixelRepair, NeighbourRulesOfBothPatterns) {
    struct {
        int mode;
        uint16_t pixel;
        std::vector<int> from; // one neighbour: copied; two: their mean
    } const table[] = {
        // Interleaved: the same row only.
        {0, 64, {65}},
        {0, 95, {94}},
        {0, 65, {64, 66}},
        {0, 94, {93, 95}},
        {0, 767, {766}},
        // Chess: the diagonals.
        {1, 0, {33}},
        {1, 31, {62}},
        {1, 736, {705}},
        {1, 767, {734}},
        {1, 5, {36, 38}},
        {1, 741, {708, 710}},
        {1, 64, {33, 97}},
        {1, 95, {62, 126}},
    };
    for (const auto &c : table) {
        paramsQIR7311 p = EmptyLists();
        float before[768], to[768];
        Fill(before);
        std::memcpy(to, before, sizeof to);
        uint16_t list[] = {c.pixel, 0xFFFF};
        QIR7311_BadPixelsCorrection(list, to, c.mode, &p);
        const float expected =
            c.from.size() == 1 ? before[c.from[0]] : Mean(before[c.from[0]], before[c.from[1]]);
        EXPECT_EQ(Bits(to[c.pixel]), Bits(expected)) << "mode " << c.mode << " pixel " << c.pixel;
        ExpectOnlyChanged(before, to, c.pixel);
    }

    // The mean rounds the sum to single before halving it: two values near
    // the largest float overflow.
    paramsQIR7311 p = EmptyLists();
    float to[768];
    Fill(to);
    to[64] = to[66] = 3e38f;
    uint16_t list[] = {65, 0xFFFF};
    QIR7311_BadPixelsCorrection(list, to, 0, &p);
    EXPECT_TRUE(std::isinf(to[65]));
}

TEST(PixelRepair, GradientRuleExtendsTheSmallerStepAndPrefersTheRightOnATie) {
    struct {
        const char *what;
        float left2, left1, right1, right2; // to[98], to[99], to[101], to[102]
        uint16_t broken, outlier;           // record entries, 0xFFFF for none
        float expected;
    } const table[] = {
        {"left step smaller", 10, 11, 20, 25, 0xFFFF, 0xFFFF, 12},
        {"equal steps: from the right", 10, 12, 20, 22, 0xFFFF, 0xFFFF, 18},
        {"magnitudes, not signed steps", 0, 10, 0, 15, 0xFFFF, 0xFFFF, 20},
        {"right step smaller", 0, 10, 30, 31, 0xFFFF, 0xFFFF, 29},
        {"pixel 98 broken: mean", 10, 11, 20, 25, 98, 0xFFFF, 15.5f},
        {"pixel 102 an outlier: mean", 10, 11, 20, 25, 0xFFFF, 102, 15.5f},
    };
    for (const auto &c : table) {
        paramsQIR7311 p = EmptyLists();
        p.brokenPixels[0] = c.broken;
        // All five slots count, the last one too (a list of five has no marker).
        const uint16_t others[4] = {300, 400, 500, 600};
        std::copy(others, others + 4, p.outlierPixels);
        p.outlierPixels[4] = c.outlier;
        float before[768], to[768];
        Fill(before);
        before[98] = c.left2;
        before[99] = c.left1;
        before[101] = c.right1;
        before[102] = c.right2;
        std::memcpy(to, before, sizeof to);
        // The list repaired is not the record's: IsPixelBad consults the record.
        uint16_t list[] = {100, 0xFFFF};
        QIR7311_BadPixelsCorrection(list, to, 0, &p);
        EXPECT_EQ(to[100], c.expected) << c.what;
        ExpectOnlyChanged(before, to, 100);
    }
}

TEST(PixelRepair, MedianOfDiagonalsSortsOnlyItsCopy) {
    paramsQIR7311 p = EmptyLists();
    float before[768], to[768];
    Fill(before);
    before[67] = 3;
    before[69] = 100;
    before[131] = 1;
    before[133] = 2;
    std::memcpy(to, before, sizeof to);
    uint16_t list[] = {100, 0xFFFF};
    QIR7311_BadPixelsCorrection(list, to, 1, &p);
    EXPECT_EQ(to[100], 2.5f);
    ExpectOnlyChanged(before, to, 100);

    float three[] = {5, 1, 4};
    EXPECT_EQ(GetMedian(three, 3), 4.0f);
    EXPECT_EQ(three[0], 1.0f);
    EXPECT_EQ(three[1], 4.0f);
    EXPECT_EQ(three[2], 5.0f);
    float four[] = {7, -2, 7, 3};
    EXPECT_EQ(GetMedian(four, 4), 5.0f);
    EXPECT_EQ(four[0], -2.0f);
    EXPECT_EQ(four[3], 7.0f);
}

// No values have no median: NaN, and nothing read or moved (the values
// start at an inaccessible page, so a read before them kills the test).
TEST(PixelRepair, MedianOfNoValuesIsNaNAndTouchesNothing) {
    Guarded buffer(2 * sizeof(float), Guarded::kBefore);
    float *values = buffer.as<float>();
    for (const int n : {0, -1, -4}) {
        values[0] = 2.0f;
        values[1] = 1.0f;
        EXPECT_TRUE(std::isnan(GetMedian(values, n))) << n;
        EXPECT_EQ(values[0], 2.0f) << n;
        EXPECT_EQ(values[1], 1.0f) << n;
    }
    EXPECT_EQ(GetMedian(values, 1), 2.0f);
}

TEST(PixelRepair, ListOrderModeCodingAndEmptyList) {
    paramsQIR7311 p = EmptyLists();
    float before[768], to[768];
    Fill(before);

    // An empty list changes nothing.
    std::memcpy(to, before, sizeof to);
    uint16_t empty[] = {0xFFFF, 100, 200};
    QIR7311_BadPixelsCorrection(empty, to, 1, &p);
    EXPECT_EQ(std::memcmp(to, before, sizeof to), 0);

    // Each repair reads what the earlier ones wrote.
    std::memcpy(to, before, sizeof to);
    uint16_t chain[] = {64, 65, 0xFFFF};
    QIR7311_BadPixelsCorrection(chain, to, 0, &p);
    EXPECT_EQ(to[64], before[65]);
    EXPECT_EQ(to[65], Mean(before[65], before[66]));

    // Only 1 selects the chess rule.
    uint16_t list[] = {100, 205, 417, 0xFFFF};
    float mode0[768], mode2[768], mode1[768], modeMinus1[768];
    for (auto [mode, out] :
         {std::pair{0, mode0}, std::pair{2, mode2}, std::pair{1, mode1}, std::pair{-1, modeMinus1}}) {
        std::memcpy(out, before, sizeof before);
        QIR7311_BadPixelsCorrection(list, out, mode, &p);
    }
    EXPECT_EQ(std::memcmp(mode0, mode2, sizeof mode0), 0);
    EXPECT_EQ(std::memcmp(mode0, modeMinus1, sizeof mode0), 0);
    EXPECT_NE(std::memcmp(mode0, mode1, sizeof mode0), 0);
}

// ---- What the repair may touch -----------------------------------------------------

TEST(PixelRepairBounds, EveryPixelOfBothRulesStaysInsideTheArray) {
    std::vector<uint16_t> all(769);
    for (int n = 0; n < 768; n++) {
        all[n] = static_cast<uint16_t>(n);
    }
    all[768] = 0xFFFF;
    for (const auto side : {Guarded::kAfter, Guarded::kBefore}) {
        for (const int mode : {0, 1}) {
            Guarded buffer(768 * sizeof(float), side);
            float *to = buffer.as<float>();
            Fill(to);
            paramsQIR7311 p = EmptyLists();
            // 255 entries at most per call: the list is repaired in slices.
            for (int start = 0; start < 768; start += 192) {
                std::vector<uint16_t> slice(all.begin() + start, all.begin() + start + 192);
                slice.push_back(0xFFFF);
                QIR7311_BadPixelsCorrection(slice.data(), to, mode, &p);
            }
            // The last repair copies its one neighbour, as repaired before it.
            EXPECT_EQ(to[767], mode == 0 ? to[766] : to[734]);
        }
    }
}

TEST(PixelRepairBounds, EntriesAbove767AreSkipped) {
    Guarded buffer(768 * sizeof(float), Guarded::kAfter);
    float *to = buffer.as<float>();
    float before[768];
    Fill(before);
    paramsQIR7311 p = EmptyLists();
    for (const int mode : {0, 1}) {
        std::memcpy(to, before, sizeof before);
        uint16_t list[] = {768, 800, 1000, 0xFFFE, 64, 0xFFFF};
        QIR7311_BadPixelsCorrection(list, to, mode, &p);
        EXPECT_EQ(to[64], mode == 0 ? before[65] : Mean(before[33], before[97]));
        ExpectOnlyChanged(before, to, 64);
    }
}

TEST(PixelRepairBounds, ListWithoutEndMarkerIsReadToTheEndOfItsCounter) {
    paramsQIR7311 p = EmptyLists();
    float before[768], to[768];
    Fill(before);

    // 255 pixel numbers and the marker: the last number is still repaired.
    std::vector<uint16_t> full(256, 64);
    full[254] = 127;
    full[255] = 0xFFFF;
    std::memcpy(to, before, sizeof to);
    QIR7311_BadPixelsCorrection(full.data(), to, 0, &p);
    EXPECT_EQ(to[127], before[126]);

    // 256 entries and no marker, ending at an inaccessible page.
    Guarded buffer(256 * sizeof(uint16_t), Guarded::kAfter);
    uint16_t *list = buffer.as<uint16_t>();
    for (int i = 0; i < 256; i++) {
        list[i] = 64;
    }
    list[254] = 127;
    list[255] = 159; // the counter's last entry is still a pixel
    std::memcpy(to, before, sizeof to);
    QIR7311_BadPixelsCorrection(list, to, 0, &p);
    EXPECT_EQ(to[64], before[65]);
    EXPECT_EQ(to[127], before[126]);
    EXPECT_EQ(to[159], before[158]);

    // A short, well-ended list at the page end is read no further.
    uint16_t *shortList = list + 254;
    shortList[0] = 95;
    shortList[1] = 0xFFFF;
    std::memcpy(to, before, sizeof to);
    QIR7311_BadPixelsCorrection(shortList, to, 0, &p);
    EXPECT_EQ(to[95], before[94]);
}

TEST(PixelRepairBounds, RecordListsAreReadAtMostToTheirFiveEntries) {
    // The record ends where the accessible memory ends, so reading past
    // outlierPixels faults; brokenPixels is followed by outlierPixels, whose
    // first entry would show as a sixth broken pixel.
    Guarded buffer(sizeof(paramsQIR7311), Guarded::kAfter);
    paramsQIR7311 *p = buffer.as<paramsQIR7311>();
    *p = EmptyLists();
    const uint16_t broken[5] = {100, 200, 300, 400, 500};
    const uint16_t outliers[5] = {110, 210, 310, 410, 510};
    float before[768], to[768];
    Fill(before);

    // After -3: five broken pixels, no end marker.
    std::memcpy(p->brokenPixels, broken, sizeof broken);
    p->outlierPixels[0] = 600;
    std::memcpy(to, before, sizeof to);
    QIR7311_BadPixelsCorrection(p->brokenPixels, to, 1, p);
    for (const uint16_t n : broken) {
        EXPECT_NE(Bits(to[n]), Bits(before[n])) << n;
    }
    EXPECT_EQ(Bits(to[600]), Bits(before[600])) << "read a sixth entry of brokenPixels";

    // After -4: five outliers, no end marker, and nothing after the record.
    for (uint16_t &entry : p->brokenPixels) {
        entry = 0xFFFF;
    }
    std::memcpy(p->outlierPixels, outliers, sizeof outliers);
    for (const int mode : {0, 1}) {
        std::memcpy(to, before, sizeof to);
        QIR7311_BadPixelsCorrection(p->outlierPixels, to, mode, p);
        for (const uint16_t n : outliers) {
            EXPECT_NE(Bits(to[n]), Bits(before[n])) << n;
        }
    }
}
