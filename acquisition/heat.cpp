// What the views of every picture need of its temperatures: where its
// extremes lie, and what the summaries a board publishes say of its heat (the
// warmest 3 x 3 block, the pixels above a threshold). In numpy these take a
// dozen whole-array operations, each costing the board more than the whole
// of the comparisons and sums here.
#include "qir7311_acquisition.h"

#include <cmath>

namespace {
constexpr int kRows = 24;
constexpr int kColumns = 32;
constexpr int kBlock = 3;

// The mean of the block whose top left pixel is `top`: its pixels summed in
// single precision in reading order, then divided by their number.
float block_mean(const float *top) {
    const float *middle = top + kColumns, *bottom = middle + kColumns;
    float sum = top[0] + top[1];
    sum = sum + top[2];
    sum = sum + middle[0];
    sum = sum + middle[1];
    sum = sum + middle[2];
    sum = sum + bottom[0];
    sum = sum + bottom[1];
    sum = sum + bottom[2];
    return sum / float(kBlock * kBlock);
}
} // namespace

extern "C" void qir7311_heat_of(const float *picture, int all_finite, float threshold, qir7311_heat *heat) {
    constexpr int rows = kRows - kBlock + 1;
    constexpr int columns = kColumns - kBlock + 1;
    float best = block_mean(picture);
    int best_at = 0;
    // The first of the largest; a block whose mean is not finite counts as the
    // coldest, unless every pixel is known to be finite (then only an overflow
    // makes one infinite, and it counts).
    if (!all_finite && !std::isfinite(best)) {
        best = -INFINITY;
    }
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            float value = block_mean(picture + r * kColumns + c);
            if (!all_finite && !std::isfinite(value)) {
                value = -INFINITY;
            }
            if (value > best || (std::isnan(value) && !std::isnan(best))) {
                best = value;
                best_at = r * columns + c;
            }
        }
    }
    heat->hottest_mean = block_mean(picture + best_at / columns * kColumns + best_at % columns);
    heat->hottest_row = best_at / columns + kBlock / 2;
    heat->hottest_column = best_at % columns + kBlock / 2;
    int above = 0;
    for (int i = 0; i < kRows * kColumns; ++i) {
        above += picture[i] > threshold;  // never a pixel without a value
    }
    heat->above = above;
}

extern "C" void qir7311_extremes(const float *picture, int *coldest, int *warmest) {
    int low = 0, high = 0;
    for (int i = 1; i < kRows * kColumns; ++i) {
        if (picture[i] < picture[low]) {
            low = i;
        }
        if (picture[i] > picture[high]) {
            high = i;
        }
    }
    *coldest = low;
    *warmest = high;
}
