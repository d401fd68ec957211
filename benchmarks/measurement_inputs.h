// Inputs shared by the benchmarks of the per-frame computations: one
// calibration, one frame of each subpage of the emulator's default scene, a
// repair list, and the floor of CalculateTo's math-library calls.
#pragma once

#include "QIR7311_API.h"

#include <array>
#include <cstdint>
#include <vector>

namespace bench {

constexpr float kEmissivity = 0.95f;
constexpr float kReflected = 22.0f;

struct Inputs {
    std::array<uint16_t, 832> eeData{};
    paramsQIR7311 params{};
    std::array<std::array<uint16_t, 834>, 2> frames{};
    // Four listed pixels, the most a usable calibration has, inside the array
    // so that the interleaved rule takes its gradient path.
    std::array<uint16_t, 5> repairList{};
    std::vector<float> repairTo;
};

const Inputs &inputs();

// The arguments of the math calls of one subpage, as CalculateTo forms them.
struct FloorArguments {
    double resolutionEE = 0, resolutionRAM = 0, taKelvin = 0, trKelvin = 0;
    std::vector<double> alphaCompensated; // pow(., 3)
    std::vector<float> sxRadicand;        // sqrtf(sqrtf(.))
    std::vector<double> firstRadicand;    // sqrt(sqrt(.))
    std::vector<float> finalRadicand;     // sqrtf(sqrtf(.))
};

FloorArguments floor_arguments(int subPage);

// Exactly the pow, sqrt and sqrtf calls that one subpage of CalculateTo made
// with a pow call per cube: per frame four pow(2, code) for the resolution
// correction (the supply voltage is formed twice, once for itself and once
// inside the ambient temperature) and the two fourth powers ta4 and tr4; per
// pixel of the subpage pow(alphaCompensated, 3), two sqrtf for Sx, two sqrt
// for the first estimate and two sqrtf for the final value. Writes one value
// per pixel into `out` and returns the per-frame sum, so nothing is dropped.
double math_floor(const FloorArguments &arguments, float *out);

} // namespace bench
