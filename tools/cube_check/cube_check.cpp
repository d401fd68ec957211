// Compares the library's cube (functions/exact_cube.h) with the math library's
// pow(value, 3), bit for bit, over every float or a sample of them, on all
// cores. Reports the differences where the product was taken (there must be
// none), how often pow is called instead, and how often pow itself differs
// from the correctly rounded cube, with the smallest error of the rounded
// product among those (the guard sends to pow from 0.45 ulp on).
//
//   qir7311_cube_check [--sample N] [--threads T]
//
// Without --sample all 2^32 bit patterns; with it N of them spread evenly over
// the whole range (every exponent, both signs). Exits 1 on any difference.
#include "exact_cube.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Tally {
    uint64_t checked = 0;
    uint64_t differences = 0;
    uint64_t viaPow = 0;
    uint64_t powNotRounded = 0; // pow differs from the correctly rounded cube
    double smallestMiss = 0.5;  // smallest |error| of the rounded product where pow differs, in ulp
    uint32_t firstDifference = 0;
};

uint64_t Bits(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

float FloatOf(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// |error| of the rounded cube (value^3 = rounded + error), in ulp: the spacing
// of doubles on the error's side.
double ErrorInUlp(float value, double rounded) {
    const double a = value;
    const double square = a * a;
    const double scaled = square * qir7311_cube::kSplitter;
    const double high = scaled - (scaled - square);
    const double error = (high * a - rounded) + (square - high) * a;
    const double toward = error < 0 ? std::nextafter(rounded, 0.0 * rounded) : std::nextafter(rounded, 2.0 * rounded);
    return std::fabs(error / (toward - rounded));
}

void Check(uint32_t bits, Tally &t) {
    const float value = FloatOf(bits);
    double product;
    const bool taken = qir7311_cube::ProductCube(value, product);
    const double viaPow = std::pow(static_cast<double>(value), 3);
    t.checked++;
    if (!taken) {
        t.viaPow++;
    } else if (Bits(product) != Bits(viaPow)) {
        if (t.differences++ == 0) {
            t.firstDifference = bits;
        }
    }
    const double rounded = static_cast<double>(value) * value * value;
    if (std::isfinite(value) && Bits(rounded) != Bits(viaPow)) {
        t.powNotRounded++;
        t.smallestMiss = std::min(t.smallestMiss, ErrorInUlp(value, rounded));
    }
}

} // namespace

int main(int argc, char **argv) {
    uint64_t sample = 0;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--sample") == 0 && i + 1 < argc) {
            sample = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
        } else {
            std::fprintf(stderr, "usage: %s [--sample N] [--threads T]\n", argv[0]);
            return 2;
        }
    }
    const uint64_t total = uint64_t{1} << 32;
    const uint64_t count = sample == 0 || sample > total ? total : sample;
    // An odd stride near 2^32 / count visits count patterns spread over the
    // range; 1 visits them all.
    const uint64_t stride = count == total ? 1 : ((total / count) | 1);

    std::vector<Tally> tallies(threads);
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; w++) {
        workers.emplace_back([&, w] {
            for (uint64_t i = w; i < count; i += threads) {
                Check(static_cast<uint32_t>(i * stride), tallies[w]);
            }
        });
    }
    Tally all;
    for (unsigned w = 0; w < threads; w++) {
        workers[w].join();
        const Tally &t = tallies[w];
        all.checked += t.checked;
        if (t.differences != 0 && all.differences == 0) {
            all.firstDifference = t.firstDifference;
        }
        all.differences += t.differences;
        all.viaPow += t.viaPow;
        all.powNotRounded += t.powNotRounded;
        all.smallestMiss = std::min(all.smallestMiss, t.smallestMiss);
    }
    std::printf("checked %" PRIu64 " floats (%s) on %u threads\n", all.checked,
                count == total ? "all of them" : "sampled", threads);
    std::printf("differences from pow: %" PRIu64 "\n", all.differences);
    std::printf("pow called for %" PRIu64 " (%.2f %%)\n", all.viaPow, 100.0 * all.viaPow / all.checked);
    std::printf("pow not correctly rounded for %" PRIu64 " (%.3f %%), where the product errs by %.4f ulp or more\n",
                all.powNotRounded, 100.0 * all.powNotRounded / all.checked, all.smallestMiss);
    if (all.differences != 0) {
        std::printf("first difference: float bits 0x%08" PRIx32 " (%a)\n", all.firstDifference,
                    static_cast<double>(FloatOf(all.firstDifference)));
        return 1;
    }
    return 0;
}
