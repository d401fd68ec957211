// The false-colour image of a picture in one pass over the image's pixels.
//
// The host draws its images with Pillow, and upscaling the 32 x 24 picture
// there takes three passes over the full image (the bicubic resize of a float
// image, its conversion to 8-bit table indices, the palette's colours), which
// on the board cost more than the image's encoding. Here the same arithmetic
// runs once per pixel: the same filter and taps as Pillow's resize (bicubic,
// a = -0.5, support two pixels, taps between pixel centres normalised to sum
// to one), the same order (across first, each sum in double from 0 and kept
// as a float, then down), and the conversion's truncation and clipping, so the
// image is Pillow's to the bit.
#include "qir7311_acquisition.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {
constexpr int kRows = 24;
constexpr int kColumns = 32;
constexpr double kSupport = 2.0;
// Taps of one output pixel at most: the filter's support on both sides.
constexpr int kMaxTaps = 5;

double bicubic(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0) {
        return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
    }
    if (x < 2.0) {
        return (((x - 5) * x + 8) * x - 4) * a;
    }
    return 0.0;
}

// The input pixels (first, count) and weights of output pixel `o` of an
// upscaling from `in` to `out` pixels.
struct Taps {
    int first;
    int count;
    double weight[kMaxTaps];
};

Taps taps_of(int o, int in, int out) {
    const double centre = (o + 0.5) * (double(in) / out);
    Taps taps{};
    // Rounded by truncation, as the resize does (toward zero, then clamped).
    taps.first = std::max(int(centre - kSupport + 0.5), 0);
    taps.count = std::min(int(centre + kSupport + 0.5), in) - taps.first;
    double sum = 0.0;
    for (int k = 0; k < taps.count; ++k) {
        sum += taps.weight[k] = bicubic(k + taps.first - centre + 0.5);
    }
    for (int k = 0; k < taps.count; ++k) {
        if (sum != 0.0) {
            taps.weight[k] /= sum;
        }
    }
    return taps;
}

// A float truncated to a table index, as the conversion of a float image to
// 8 bits does: below 0 (and NaN) 0, from 255 on 255.
int table_index(float value) {
    if (!(value > 0.0f)) {
        return 0;
    }
    return value >= 255.0f ? 255 : int(value);
}
} // namespace

extern "C" int qir7311_false_colour(const float *index, int scale, int width, const uint8_t *table,
                                    uint8_t *image) {
    if (scale < 1 || scale > QIR7311_IMAGE_MAX_SCALE || width < kColumns * scale) {
        return QIR7311_IMAGE_BAD_SIZE;
    }
    const int across = kColumns * scale;
    const int down = kRows * scale;
    // Each sensor row upscaled across, widened to double once: every image
    // row reads four of them.
    std::unique_ptr<double[]> rows(new (std::nothrow) double[size_t(kRows) * across]);
    std::unique_ptr<Taps[]> column_taps(new (std::nothrow) Taps[across]);
    if (!rows || !column_taps) {
        return QIR7311_IMAGE_NO_MEMORY;
    }
    for (int x = 0; x < across; ++x) {
        column_taps[x] = taps_of(x, kColumns, across);
    }
    for (int r = 0; r < kRows; ++r) {
        const float *in = index + r * kColumns;
        for (int x = 0; x < across; ++x) {
            const Taps &t = column_taps[x];
            double sum = 0.0;
            for (int k = 0; k < t.count; ++k) {
                sum += in[t.first + k] * t.weight[k];
            }
            rows[size_t(r) * across + x] = float(sum);
        }
    }
    for (int y = 0; y < down; ++y) {
        const Taps t = taps_of(y, kRows, down);
        const double *row = &rows[size_t(t.first) * across];
        uint8_t *out = image + size_t(y) * width * 3;
        // Each image pixel's sum starts from its first product rather than
        // from 0: the same value but for the sign of a zero, which takes
        // the same table entry.
        if (t.count == 4) {
            // Away from the top and bottom edges: four rows, and the loop the board runs.
            const double *r0 = row, *r1 = r0 + across, *r2 = r1 + across, *r3 = r2 + across;
            const double w0 = t.weight[0], w1 = t.weight[1], w2 = t.weight[2], w3 = t.weight[3];
            for (int x = 0; x < across; ++x, out += 3) {
                const double sum = r0[x] * w0 + r1[x] * w1 + r2[x] * w2 + r3[x] * w3;
                std::memcpy(out, table + 3 * table_index(float(sum)), 3);
            }
        } else {
            for (int x = 0; x < across; ++x, out += 3) {
                double sum = row[x] * t.weight[0];
                for (int k = 1; k < t.count; ++k) {
                    sum += row[size_t(k) * across + x] * t.weight[k];
                }
                std::memcpy(out, table + 3 * table_index(float(sum)), 3);
            }
        }
        std::memset(out, 0, size_t(width - across) * 3);
    }
    return 0;
}
