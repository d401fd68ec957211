#include "calibration_fit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qir7311_emu {

namespace {

// Whether the value rounds (half away from zero) into [lo, hi]; decided in
// double, since a long cannot hold every value tried on a 32-bit target.
bool fits(double value, int lo, int hi) {
    return value > lo - 0.5 && value < hi + 0.5;
}

// Smallest shift n in 0..15 with every value / 2^n rounding into [lo, hi];
// 15 when none does (the terms are then clamped).
int smallest_shift(const std::vector<double> &values, int lo, int hi) {
    for (int n = 0; n < 15; ++n) {
        if (std::all_of(values.begin(), values.end(),
                        [&](double v) { return fits(std::ldexp(v, -n), lo, hi); }))
            return n;
    }
    return 15;
}

// The terms are fitted by means, stage by stage, each stage fitting what the
// quantised stages before it left over; pixels not `fitted` (broken ones)
// play no part.
RowColumnFit fit_row_column(const std::array<double, kPixels> &target,
                            const std::array<bool, kPixels> &fitted, int referenceLo, int referenceHi) {
    RowColumnFit fit;
    double sum = 0.0;
    int count = 0;
    for (int p = 0; p < kPixels; ++p) {
        if (fitted[p]) {
            sum += target[p];
            ++count;
        }
    }
    fit.reference = round_clamped(count ? sum / count : 0.0, referenceLo, referenceHi);

    std::vector<double> rowMean(kRows, 0.0);
    for (int i = 0; i < kRows; ++i) {
        double s = 0.0;
        int n = 0;
        for (int j = 0; j < kColumns; ++j) {
            const int p = i * kColumns + j;
            if (fitted[p]) {
                s += target[p] - fit.reference;
                ++n;
            }
        }
        rowMean[i] = n ? s / n : 0.0;
    }
    fit.rowScale = smallest_shift(rowMean, -8, 7);
    for (int i = 0; i < kRows; ++i)
        fit.row[i] = round_clamped(std::ldexp(rowMean[i], -fit.rowScale), -8, 7);

    auto rowPart = [&](int p) {
        return std::ldexp(static_cast<double>(fit.row[p / kColumns]), fit.rowScale);
    };
    std::vector<double> columnMean(kColumns, 0.0);
    for (int j = 0; j < kColumns; ++j) {
        double s = 0.0;
        int n = 0;
        for (int i = 0; i < kRows; ++i) {
            const int p = i * kColumns + j;
            if (fitted[p]) {
                s += target[p] - fit.reference - rowPart(p);
                ++n;
            }
        }
        columnMean[j] = n ? s / n : 0.0;
    }
    fit.columnScale = smallest_shift(columnMean, -8, 7);
    for (int j = 0; j < kColumns; ++j)
        fit.column[j] = round_clamped(std::ldexp(columnMean[j], -fit.columnScale), -8, 7);

    std::array<double, kPixels> residual{};
    std::vector<double> fittedResidual;
    for (int p = 0; p < kPixels; ++p) {
        residual[p] = target[p] - fit.reference - rowPart(p) -
                      std::ldexp(static_cast<double>(fit.column[p % kColumns]), fit.columnScale);
        if (fitted[p])
            fittedResidual.push_back(residual[p]);
    }
    fit.remScale = smallest_shift(fittedResidual, -32, 31);
    for (int p = 0; p < kPixels; ++p) {
        fit.remExact[p] = std::ldexp(residual[p], -fit.remScale);
        fit.rem[p] = round_clamped(fit.remExact[p], -32, 31);
    }
    return fit;
}

void mark_pixels(const std::vector<int> &numbers, const char *kind, std::array<bool, kPixels> &marks) {
    for (int p : numbers) {
        if (p < 0 || p >= kPixels)
            throw std::out_of_range(std::string(kind) + " pixel " + std::to_string(p) + " is not 0 to 767");
        marks[p] = true;
    }
}

// The largest scale that keeps the largest alpha within the 16-bit reference
// and the compensation pixel within its signed 10-bit field.
int choose_alpha_scale(const PhysicalCalibration &cal, const std::array<bool, kPixels> &stored) {
    std::vector<double> alphaPeak{0.0};
    for (int p = 0; p < kPixels; ++p) {
        if (stored[p])
            alphaPeak[0] = std::max(alphaPeak[0], static_cast<double>(cal.alpha[p]));
    }
    const int alphaScale = largest_scale(alphaPeak, 0, 65535, 30, 45);
    const std::vector<double> cpAlpha0{cal.cpAlpha[0]};
    return std::min(alphaScale, 3 + largest_scale(cpAlpha0, -512, 511, 27, 42));
}

// kta and kv per row and column parity: the means of the stored pixels.
// Each parity scale is the finest that holds the means and the compensation
// pixel's value sharing it.
void fit_parities(const PhysicalCalibration &cal, const std::array<bool, kPixels> &stored,
                  std::vector<double> &ktaResidual, CalibrationFit &fit) {
    std::array<double, 4> ktaMean{}, kvMean{};
    std::array<int, 4> parityCount{};
    for (int p = 0; p < kPixels; ++p) {
        if (stored[p]) {
            ktaMean[split_of(p)] += cal.kta[p];
            kvMean[split_of(p)] += cal.kv[p];
            ++parityCount[split_of(p)];
        }
    }
    for (int g = 0; g < 4; ++g) {
        ktaMean[g] = parityCount[g] ? ktaMean[g] / parityCount[g] : 0.0;
        kvMean[g] = parityCount[g] ? kvMean[g] / parityCount[g] : 0.0;
    }
    fit.ktaScale1 = std::min(largest_scale({ktaMean.begin(), ktaMean.end()}, -128, 127, 8, 23),
                             largest_scale({cal.cpKta}, -128, 127, 8, 23));
    for (int g = 0; g < 4; ++g)
        fit.ktaParity[g] = round_clamped(std::ldexp(ktaMean[g], fit.ktaScale1), -128, 127);
    ktaResidual.assign(kPixels, 0.0);
    std::vector<double> fittedKtaResidual;
    for (int p = 0; p < kPixels; ++p) {
        ktaResidual[p] =
            std::ldexp(static_cast<double>(cal.kta[p]), fit.ktaScale1) - fit.ktaParity[split_of(p)];
        if (stored[p])
            fittedKtaResidual.push_back(ktaResidual[p]);
    }
    fit.ktaScale2 = smallest_shift(fittedKtaResidual, -4, 3);

    fit.kvScale = std::min(largest_scale({kvMean.begin(), kvMean.end()}, -8, 7, 0, 15),
                           largest_scale({cal.cpKv}, -128, 127, 0, 15));
    for (int g = 0; g < 4; ++g)
        fit.kvParity[g] = round_clamped(std::ldexp(kvMean[g], fit.kvScale), -8, 7);
}

// A working pixel must never pack to zero, which would mark it broken: then
// the term that lost the most to rounding takes one step.
PixelTerms pixel_terms(const CalibrationFit &fit, double ktaResidual, int p) {
    PixelTerms t{fit.offset.rem[p], fit.alpha.rem[p], 0};
    const double ktaExact = std::ldexp(ktaResidual, -fit.ktaScale2);
    t.kta = round_clamped(ktaExact, -4, 3);
    if (t.offset == 0 && t.alpha == 0 && t.kta == 0 && !fit.outlier[p]) {
        const double eo = fit.offset.remExact[p], ea = fit.alpha.remExact[p];
        const double largest = std::max({std::fabs(eo), std::fabs(ea), std::fabs(ktaExact)});
        auto nudge = [](double exact) { return exact < 0.0 ? -1 : 1; };
        if (std::fabs(ea) == largest)
            t.alpha = nudge(ea);
        else if (std::fabs(eo) == largest)
            t.offset = nudge(eo);
        else
            t.kta = nudge(ktaExact);
    }
    return t;
}

} // namespace

int round_clamped(double value, int lo, int hi) {
    if (!(value >= lo)) // also catches NaN
        return lo;
    if (value > hi)
        return hi;
    return static_cast<int>(std::lround(value));
}

int largest_scale(const std::vector<double> &values, int lo, int hi, int minScale, int maxScale) {
    for (int s = maxScale; s > minScale; --s) {
        if (std::all_of(values.begin(), values.end(),
                        [&](double v) { return fits(std::ldexp(v, s), lo, hi); }))
            return s;
    }
    return minScale;
}

int split_of(int pixel) {
    return 2 * ((pixel / kColumns) % 2) + (pixel % kColumns) % 2;
}

CalibrationFit fit_calibration(const PhysicalCalibration &cal) {
    CalibrationFit fit;
    mark_pixels(cal.brokenPixels, "broken", fit.broken);
    mark_pixels(cal.outlierPixels, "outlier", fit.outlier);
    std::array<bool, kPixels> stored{};
    for (int p = 0; p < kPixels; ++p)
        stored[p] = !fit.broken[p];

    fit.alphaScale = choose_alpha_scale(cal, stored);
    std::array<double, kPixels> target{};
    for (int p = 0; p < kPixels; ++p)
        target[p] = std::ldexp(static_cast<double>(cal.alpha[p]), fit.alphaScale);
    fit.alpha = fit_row_column(target, stored, 0, 65535);
    for (int p = 0; p < kPixels; ++p)
        target[p] = cal.offset[p];
    fit.offset = fit_row_column(target, stored, -32768, 32767);

    std::vector<double> ktaResidual;
    fit_parities(cal, stored, ktaResidual, fit);
    for (int p = 0; p < kPixels; ++p) {
        if (stored[p])
            fit.pixels[p] = pixel_terms(fit, ktaResidual[p], p);
    }
    return fit;
}

} // namespace qir7311_emu
