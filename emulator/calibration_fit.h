// What a calibration station decides for the whole EEPROM image before it
// writes a word: the scales that several decoders share, the alpha and offset
// maps fitted as reference + row + column + pixel terms, the kta and kv
// parity values, and each pixel's terms, with the deviating pixels marked.
// eeprom_packing.cpp then writes these choices field by field.
#ifndef QIR7311_EMU_CALIBRATION_FIT_H
#define QIR7311_EMU_CALIBRATION_FIT_H

#include "calibration_generator.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qir7311_emu {

// The value rounded half away from zero, clamped to [lo, hi] (NaN to lo).
int round_clamped(double value, int lo, int hi);

// Largest exponent s in [minScale, maxScale] with every value * 2^s rounding
// into [lo, hi]: the finest resolution that still holds them all.
int largest_scale(const std::vector<double> &values, int lo, int hi, int minScale, int maxScale);

// Parity table index of a pixel, as the decoders form it: 2 x row parity +
// column parity, rows and columns counted from 0.
int split_of(int pixel);

// A map stored as reference + row term + column term + pixel term, each term
// a signed integer times a power of two: the layout of the alpha and offset
// tables.
struct RowColumnFit {
    int reference = 0;
    std::array<int, kRows> row{};
    std::array<int, kColumns> column{};
    int rowScale = 0;
    int columnScale = 0;
    int remScale = 0;
    std::array<double, kPixels> remExact{}; // pixel term before rounding, in units of 2^remScale
    std::array<int, kPixels> rem{};
};

// The three terms of a pixel's EEPROM word.
struct PixelTerms {
    int offset = 0; // 6 bits, times 2^offset remScale
    int alpha = 0;  // 6 bits, times 2^alpha remScale
    int kta = 0;    // 3 bits, times 2^ktaScale2
};

struct CalibrationFit {
    std::array<bool, kPixels> broken{};
    std::array<bool, kPixels> outlier{};

    // Pixel sensitivities are alpha * 2^alphaScale (30..45); the
    // compensation pixels' take alphaScale - 3.
    int alphaScale = 30;
    RowColumnFit alpha;
    RowColumnFit offset;
    // kta: a signed byte per parity over 2^ktaScale1 (which cpKta shares),
    // plus the pixel term times 2^ktaScale2.
    int ktaScale1 = 8;
    int ktaScale2 = 0;
    std::array<int, 4> ktaParity{};
    // kv: a signed nibble per parity over 2^kvScale (which cpKv shares).
    int kvScale = 0;
    std::array<int, 4> kvParity{};

    // Zero for a broken pixel; never all zero for a working one, whose word
    // would then read as broken.
    std::array<PixelTerms, kPixels> pixels{};
};

// Throws std::out_of_range for a deviating pixel number outside 0..767.
CalibrationFit fit_calibration(const PhysicalCalibration &cal);

} // namespace qir7311_emu

#endif
