// Runs one of the per-frame computations a given number of times on the
// benchmark inputs, for counting instructions per call: the count of a run
// with N calls less that of a run with none, over N, is the cost of one call
// (benchmarks/count_instructions.py runs it under callgrind and qemu-arm).
//
//   qir7311_count_calls FUNCTION CALLS
//
// FUNCTION: ExtractParameters, CalculateTo, GetImage, MathFloor (the floor of
// CalculateTo's math calls), BadPixelsCorrection/chess or
// BadPixelsCorrection/interleaved. CalculateTo, GetImage and MathFloor
// alternate between the two subpages, so an even CALLS gives the mean of one
// call of each.
#include "measurement_inputs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

float result[QIR7311_PIXELS];

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FUNCTION CALLS\n", argv[0]);
        return 2;
    }
    const char *function = argv[1];
    const int calls = std::atoi(argv[2]);
    // Everything a run needs is prepared whatever the count, so that the
    // preparation cancels out of the difference.
    const bench::Inputs &in = bench::inputs();
    auto frames = in.frames;
    auto eeData = in.eeData;
    paramsQIR7311 params = in.params;
    auto list = in.repairList;
    const bench::FloorArguments floor[2] = {bench::floor_arguments(0), bench::floor_arguments(1)};
    double checksum = 0.0;

    if (std::strcmp(function, "ExtractParameters") == 0) {
        for (int i = 0; i < calls; i++) {
            checksum += QIR7311_ExtractParameters(eeData.data(), &params);
        }
    } else if (std::strcmp(function, "CalculateTo") == 0) {
        for (int i = 0; i < calls; i++) {
            QIR7311_CalculateTo(frames[i & 1].data(), &params, bench::kEmissivity, bench::kReflected, result);
        }
    } else if (std::strcmp(function, "GetImage") == 0) {
        for (int i = 0; i < calls; i++) {
            QIR7311_GetImage(frames[i & 1].data(), &params, result);
        }
    } else if (std::strcmp(function, "MathFloor") == 0) {
        for (int i = 0; i < calls; i++) {
            checksum += bench::math_floor(floor[i & 1], result);
        }
    } else if (std::strncmp(function, "BadPixelsCorrection/", 20) == 0 &&
               (std::strcmp(function + 20, "chess") == 0 || std::strcmp(function + 20, "interleaved") == 0)) {
        const int mode = std::strcmp(function + 20, "chess") == 0 ? 1 : 0;
        std::memcpy(result, in.repairTo.data(), sizeof result);
        for (int i = 0; i < calls; i++) {
            QIR7311_BadPixelsCorrection(list.data(), result, mode, &params);
        }
    } else {
        std::fprintf(stderr, "%s: unknown function %s\n", argv[0], function);
        return 2;
    }
    // The results stay observable, so no call can be optimised away.
    for (float value : result) {
        checksum += value;
    }
    std::printf("checksum %a\n", checksum);
    return 0;
}
