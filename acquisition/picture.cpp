// One picture from a pair of frames in one call: what the host would otherwise
// do in five crossings into the library (two ambients, two computations, the
// repair), with the same arguments, so the same bits.
#include "frame.h"
#include "qir7311_acquisition.h"

#include <cmath>

namespace {
// The reflected temperature a camera assumes by default: the sensor's
// ambient less this, since the sensor's die runs warmer than the room.
constexpr float kReflectedOffset = -8.0f;
// Control register 1 (frame word 832): bit 12 is the reading pattern, chess (1) or interleaved (0).
constexpr int kPatternBit = 12;
} // namespace

using qir7311::acquisition::kControlWord;
using qir7311::acquisition::kSubpageWord;

extern "C" int qir7311_picture(const qir7311_entry_points *library, const qir7311_frame_pair *pair,
                               const paramsQIR7311 *params, float emissivity, float tr, const uint16_t *repair,
                               float *result, float *ambient) {
    for (const auto &frame : pair->words) {
        if (frame[kSubpageWord] > 1) {
            return QIR7311_FRAME_NO_SUBPAGE;
        }
    }
    float ta = 0;
    for (const auto &frame : pair->words) {
        // The library's signatures are not const-correct: they only read the frame.
        auto *words = const_cast<uint16_t *>(frame);
        ta = library->GetTa(words, params);
        // ta - 8 is exact in double and rounds once to float: the same as in single precision.
        library->CalculateTo(words, params, emissivity, std::isnan(tr) ? ta + kReflectedOffset : tr, result);
    }
    if (repair != nullptr) {
        const int mode = (pair->words[1][kControlWord] >> kPatternBit) & 1;
        library->BadPixelsCorrection(const_cast<uint16_t *>(repair), result, mode,
                                     const_cast<paramsQIR7311 *>(params));
    }
    if (ambient != nullptr) {
        *ambient = ta;
    }
    return 0;
}
