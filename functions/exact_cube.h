// The cube of a single-precision value in double precision, exactly as the
// math library's pow(value, 3) gives it, with pow called only where needed.
//
// Widened to double, a float's square is exact (24 + 24 bits of 53), so the
// product square x value is the correctly rounded cube. pow is accurate to a
// little over half an ulp (glibc bounds its error by 0.54 ulp), so it returns
// that same double unless the exact cube lies close to halfway between two
// doubles. The exact error of the product says how close: split the square
// into a high part of 29 bits and a low part of at most 24 (Veltkamp), and
// each part times the value is exact; the high product less the rounded cube
// is exact too (the two are within a factor of two), and so is the sum with
// the low product, which is the error itself (at most 20 bits). Every step is
// a plain rounded operation: nothing here may be contracted into a fused one.
//
// When the error is below 0.45 ulp (the spacing of doubles on its side), the
// exact cube is at least 0.05 ulp from halfway and pow, erring by less than
// 0.55 ulp, returns the rounded product; otherwise pow is called. About one
// value in ten goes to pow. tools/cube_check compares the two for every float.
#pragma once

#include <cmath>

namespace qir7311_cube {

// 2^24 + 1: splits a double into 29 high and at most 24 low bits.
constexpr double kSplitter = 16777217.0;
// An error e is below 0.45 ulp when cube + e x (0.5 / 0.45) rounds to cube,
// i.e. when e scaled so stays under half the spacing.
constexpr double kGuard = 0.5 / 0.45;

// The correctly rounded cube; false when it may differ from pow's, and for
// infinities and NaN (whose error is NaN).
inline bool ProductCube(float value, double &cube) {
    const double a = value;
    const double square = a * a;
    const double scaled = square * kSplitter;
    const double high = scaled - (scaled - square);
    const double low = square - high;
    cube = square * a;
    const double error = (high * a - cube) + low * a;
    return cube + error * kGuard == cube;
}

// pow(value, 3) to the bit.
inline double Cube(float value) {
    double cube;
    return ProductCube(value, cube) ? cube : std::pow(static_cast<double>(value), 3);
}

} // namespace qir7311_cube
