// Compiled as the library is (-O3, no errno from the math functions), so that
// the floor makes its calls the way CalculateTo would.
#include "measurement_inputs.h"

#include "calibration_generator.h"
#include "scene.h"

#include <cmath>

namespace bench {

namespace {

// Gives 0x1800. Bits 10 and 11 hold the resolution code 2, which floor_arguments reads back as
// (0x1800 >> 10) & 3 = 2.
constexpr uint16_t kChessResolution2 = 0x1000 | (2 << 10);

Inputs make_inputs() {
    Inputs in;
    in.eeData = qir7311_emu::default_eeprom();
    // The parameters must be extracted before the frames are made, because synthesize_ram works
    // from them.
    QIR7311_ExtractParameters(in.eeData.data(), &in.params);
    const qir7311_emu::Scene scene = qir7311_emu::default_scene();
    for (int s = 0; s < 2; s++) {
        qir7311_emu::synthesize_ram(in.params, scene, kChessResolution2, s, s, in.frames[s].data());
        in.frames[s][832] = kChessResolution2;
        in.frames[s][833] = static_cast<uint16_t>(s);
    }
    // 0xFFFF ends the list after the four pixels.
    in.repairList = {100, 205, 417, 610, 0xFFFF};
    in.repairTo.resize(768);
    for (int n = 0; n < 768; n++) {
        // Neighbouring pixels get different values, from 20 to 26, so a repair has real
        // differences to work on; pixel 100 starts at 22.
        in.repairTo[n] = 20.0f + static_cast<float>(n % 7);
    }
    return in;
}

} // namespace

const Inputs &inputs() {
    // Built once, on the first call. Callers fetch the inputs ahead of their measuring loops, so
    // the cost stays out of the timings.
    static const Inputs instance = make_inputs();
    return instance;
}

FloorArguments floor_arguments(int subPage) {
    auto frame = inputs().frames[subPage];
    const paramsQIR7311 &p = inputs().params;
    FloorArguments a;
    a.resolutionEE = p.resolutionEE;
    a.resolutionRAM = (frame[832] >> 10) & 3;
    const float ta = QIR7311_GetTa(frame.data(), &p);
    a.taKelvin = ta + 273.15;
    a.trKelvin = kReflected + 273.15;
    const float ta4 = static_cast<float>(std::pow(a.taKelvin, 4));
    const float tr4 = static_cast<float>(std::pow(a.trKelvin, 4));
    const float taTr = tr4 - (tr4 - ta4) / kEmissivity;
    std::vector<float> image(768);
    QIR7311_GetImage(frame.data(), &p, image.data());
    const float ksTaFactor = 1.0f + p.KsTa * (ta - 25.0f);
    for (int n = 0; n < 768; n++) {
        const int row = n / 32, column = n % 32;
        // Keeps the chess pattern's pixels of this subpage: pixel 33 is row 1, column 1, sum 2, so
        // it belongs to subpage 0. Of 768 pixels 384 remain.
        if (((row + column) & 1) != subPage) {
            continue;
        }
        const float alphaCompensated = (p.alpha[n] - p.tgc * p.cpAlpha[subPage]) * ksTaFactor;
        // Multiplying by the sensitivity turns the image value back into the radiation term that
        // the radicands need.
        const float irData = image[n] * alphaCompensated;
        const float sx = static_cast<float>(std::pow(static_cast<double>(alphaCompensated), 3) *
                                            (irData + alphaCompensated * taTr));
        const double first =
            irData / (alphaCompensated * (1.0 - p.ksTo[1] * 273.15) + p.ksTo[1] * std::sqrt(std::sqrt(sx))) +
            taTr;
        a.alphaCompensated.push_back(alphaCompensated);
        a.sxRadicand.push_back(sx);
        a.firstRadicand.push_back(first);
        // The first radicand narrowed to float serves here too, so the last two roots get an
        // argument of the same magnitude without a second estimate.
        a.finalRadicand.push_back(static_cast<float>(first));
    }
    return a;
}

double math_floor(const FloorArguments &a, float *out) {
    double frame = 0.0;
    // Two rounds of two calls make the four powers of two per frame.
    for (int twice = 0; twice < 2; twice++) {
        frame += std::pow(2.0, a.resolutionEE) / std::pow(2.0, a.resolutionRAM);
    }
    frame += std::pow(a.taKelvin, 4) + std::pow(a.trKelvin, 4);
    const size_t pixels = a.alphaCompensated.size();
    for (size_t i = 0; i < pixels; i++) {
        const double cube = std::pow(a.alphaCompensated[i], 3);
        const float sx = sqrtf(sqrtf(a.sxRadicand[i]));
        const double first = std::sqrt(std::sqrt(a.firstRadicand[i]));
        const float last = sqrtf(sqrtf(a.finalRadicand[i]));
        // Summing all four results into the output makes each call count, so none can be dropped.
        // `out` needs room for one float per selected pixel, packed from index 0.
        out[i] = static_cast<float>(cube + sx + first + last);
    }
    return frame;
}

} // namespace bench
