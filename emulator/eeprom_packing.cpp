// pack_eeprom(): the calibration written into the image field by field, one
// step for each of the library's decoders, in the order the extraction runs
// them (QIR7311_ExtractParameters). Each step writes exactly the fields its
// decoder reads, in the decoder's units; a field two decoders read (a scale
// the compensation pixels share with the pixel maps) is written by both, with
// the same value. The choices that span several fields come from
// fit_calibration() (calibration_fit.h).
#include "calibration_fit.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qir7311_emu {

namespace {

// The EEPROM words, by their place in the image.
constexpr int kWordFlags = 10;
constexpr int kWordOffsetScales = 16;
constexpr int kWordOffsetRef = 17;
constexpr int kWordOccRow = 18;
constexpr int kWordOccColumn = 24;
constexpr int kWordAlphaScales = 32;
constexpr int kWordAlphaRef = 33;
constexpr int kWordAccRow = 34;
constexpr int kWordAccColumn = 40;
constexpr int kWordGain = 48;
constexpr int kWordVPTAT25 = 49;
constexpr int kWordPTAT = 50;
constexpr int kWordVdd = 51;
constexpr int kWordKv = 52;
constexpr int kWordIlChess = 53;
// The kta parity values of the even and of the odd columns: each word's high
// byte is the even rows' (row 0 first, as the decoders count), its low byte
// the odd rows'.
constexpr int kWordKtaEvenColumns = 54;
constexpr int kWordKtaOddColumns = 55;
constexpr int kWordScales = 56;
constexpr int kWordCpAlpha = 57;
constexpr int kWordCpOffset = 58;
constexpr int kWordCpKtaKv = 59;
constexpr int kWordTgcKsTa = 60;
constexpr int kWordKsTo01 = 61;
constexpr int kWordKsTo23 = 62;
constexpr int kWordRanges = 63;
constexpr int kWordPixels = 64;

// Writes the low `bits` bits of a (possibly negative) value into the field of
// `word` that starts at bit `shift`.
void put(uint16_t &word, int shift, int bits, int value) {
    const unsigned mask = ((1u << bits) - 1) << shift;
    word = static_cast<uint16_t>((word & ~mask) | ((static_cast<unsigned>(value) << shift) & mask));
}

// Signed nibbles, four to a word, lowest first: the row and column terms.
void put_nibbles(EepromImage &ee, int firstWord, const int *entries, int count) {
    for (int e = 0; e < count; ++e)
        put(ee[firstWord + e / 4], 4 * (e % 4), 4, entries[e]);
}

// CheckEEPROMValid: bit 6 of the flags marks the image invalid.
void pack_eeprom_valid(const PhysicalCalibration &cal, EepromImage &ee) {
    put(ee[kWordFlags], 6, 1, cal.eepromInvalid ? 1 : 0);
}

// ExtractVDDParameters: kVdd in steps of 32, vdd25 = 32 * (v - 256) - 8192.
void pack_vdd_parameters(const PhysicalCalibration &cal, EepromImage &ee) {
    put(ee[kWordVdd], 8, 8, round_clamped(cal.kVdd / 32.0, -128, 127));
    put(ee[kWordVdd], 0, 8, round_clamped((cal.vdd25 + 8192.0) / 32.0 + 256.0, 0, 255));
}

// ExtractPTATParameters: KvPTAT in 2^-12, KtPTAT in eighths, vPTAT25 as it
// is, alphaPTAT in quarters above 8 (in the offset scales' word).
void pack_ptat_parameters(const PhysicalCalibration &cal, EepromImage &ee) {
    put(ee[kWordPTAT], 10, 6, round_clamped(std::ldexp(cal.KvPTAT, 12), -32, 31));
    put(ee[kWordPTAT], 0, 10, round_clamped(cal.KtPTAT * 8.0, -512, 511));
    put(ee[kWordVPTAT25], 0, 16, round_clamped(cal.vPTAT25, 0, 65535));
    put(ee[kWordOffsetScales], 12, 4, round_clamped((cal.alphaPTAT - 8.0) * 4.0, 0, 15));
}

// ExtractGainParameters: the reference gain reading, signed 16 bits.
void pack_gain_parameters(const PhysicalCalibration &cal, EepromImage &ee) {
    put(ee[kWordGain], 0, 16, round_clamped(cal.gainEE, -32768, 32767));
}

// ExtractTgcParameters: tgc in 32nds.
void pack_tgc_parameters(const PhysicalCalibration &cal, EepromImage &ee) {
    put(ee[kWordTgcKsTa], 0, 8, round_clamped(cal.tgc * 32.0, -128, 127));
}

// ExtractResolutionParameters: the ADC resolution code at calibration.
void pack_resolution_parameters(const PhysicalCalibration &cal, EepromImage &ee) {
    put(ee[kWordScales], 12, 2, cal.resolution);
}

// ExtractKsTaParameters: KsTa in 2^-13.
void pack_ks_ta_parameters(const PhysicalCalibration &cal, EepromImage &ee) {
    put(ee[kWordTgcKsTa], 8, 8, round_clamped(std::ldexp(cal.KsTa, 13), -128, 127));
}

// ExtractKsToParameters: one divisor 2^(e + 8) for all four ksTo, as fine as
// the largest allows; the range bounds ct[2] = n2 * step, ct[3] = ct[2] + n3 *
// step, step 10, 20 or 30 degrees: the closest pair, the finest step on a tie.
void pack_ks_to_parameters(const PhysicalCalibration &cal, EepromImage &ee) {
    const std::vector<double> ksTo(cal.ksTo.begin(), cal.ksTo.end());
    const int ksToScale = largest_scale(ksTo, -128, 127, 8, 23);
    for (int r = 0; r < 4; ++r)
        put(ee[r < 2 ? kWordKsTo01 : kWordKsTo23], 8 * (r % 2), 8,
            round_clamped(std::ldexp(ksTo[r], ksToScale), -128, 127));

    int bestCode = 1, bestN2 = 0, bestN3 = 0, bestError = -1;
    for (int code = 1; code <= 3; ++code) {
        const int step = 10 * code;
        for (int n2 = 0; n2 <= 15; ++n2) {
            for (int n3 = 0; n3 <= 15; ++n3) {
                const int error = std::abs(cal.ct2 - n2 * step) + std::abs(cal.ct3 - (n2 + n3) * step);
                if (bestError < 0 || error < bestError) {
                    bestError = error;
                    bestCode = code;
                    bestN2 = n2;
                    bestN3 = n3;
                }
            }
        }
    }
    put(ee[kWordRanges], 12, 2, bestCode);
    put(ee[kWordRanges], 8, 4, bestN3);
    put(ee[kWordRanges], 4, 4, bestN2);
    put(ee[kWordRanges], 0, 4, ksToScale - 8);
}

// ExtractAlphaParameters: the scales, the reference, the row and column
// terms, and each pixel's term (bits 4-9 of its word).
void pack_alpha_parameters(const CalibrationFit &fit, EepromImage &ee) {
    put(ee[kWordAlphaScales], 12, 4, fit.alphaScale - 30);
    put(ee[kWordAlphaScales], 8, 4, fit.alpha.rowScale);
    put(ee[kWordAlphaScales], 4, 4, fit.alpha.columnScale);
    put(ee[kWordAlphaScales], 0, 4, fit.alpha.remScale);
    put(ee[kWordAlphaRef], 0, 16, fit.alpha.reference);
    put_nibbles(ee, kWordAccRow, fit.alpha.row.data(), kRows);
    put_nibbles(ee, kWordAccColumn, fit.alpha.column.data(), kColumns);
    for (int p = 0; p < kPixels; ++p)
        put(ee[kWordPixels + p], 4, 6, fit.pixels[p].alpha);
}

// ExtractOffsetParameters: as alpha, the pixel's term in bits 10-15.
void pack_offset_parameters(const CalibrationFit &fit, EepromImage &ee) {
    put(ee[kWordOffsetScales], 8, 4, fit.offset.rowScale);
    put(ee[kWordOffsetScales], 4, 4, fit.offset.columnScale);
    put(ee[kWordOffsetScales], 0, 4, fit.offset.remScale);
    put(ee[kWordOffsetRef], 0, 16, fit.offset.reference);
    put_nibbles(ee, kWordOccRow, fit.offset.row.data(), kRows);
    put_nibbles(ee, kWordOccColumn, fit.offset.column.data(), kColumns);
    for (int p = 0; p < kPixels; ++p)
        put(ee[kWordPixels + p], 10, 6, fit.pixels[p].offset);
}

// ExtractKtaPixelParameters: the two scales, the parity values (split_of's
// order: even row even column, even row odd column, odd row even column, odd
// row odd column) and each pixel's term (bits 1-3).
void pack_kta_pixel_parameters(const CalibrationFit &fit, EepromImage &ee) {
    put(ee[kWordScales], 4, 4, fit.ktaScale1 - 8);
    put(ee[kWordScales], 0, 4, fit.ktaScale2);
    put(ee[kWordKtaEvenColumns], 8, 8, fit.ktaParity[0]);
    put(ee[kWordKtaOddColumns], 8, 8, fit.ktaParity[1]);
    put(ee[kWordKtaEvenColumns], 0, 8, fit.ktaParity[2]);
    put(ee[kWordKtaOddColumns], 0, 8, fit.ktaParity[3]);
    for (int p = 0; p < kPixels; ++p)
        put(ee[kWordPixels + p], 1, 3, fit.pixels[p].kta);
}

// ExtractKvPixelParameters: the scale and the parity nibbles, which are not
// in nibble order (even/even in nibble 3, even/odd in 1, odd/even in 2,
// odd/odd in 0).
void pack_kv_pixel_parameters(const CalibrationFit &fit, EepromImage &ee) {
    put(ee[kWordScales], 8, 4, fit.kvScale);
    put(ee[kWordKv], 12, 4, fit.kvParity[0]);
    put(ee[kWordKv], 4, 4, fit.kvParity[1]);
    put(ee[kWordKv], 8, 4, fit.kvParity[2]);
    put(ee[kWordKv], 0, 4, fit.kvParity[3]);
}

// ExtractCPParameters: the compensation pixels. Subpage 0's alpha over
// 2^(alphaScale - 3) and subpage 1's as a ratio to it in 128ths; the offsets
// as subpage 0's and the difference; cpKta and cpKv over the pixel maps'
// scales, which are written again here as the decoder reads them.
void pack_cp_parameters(const PhysicalCalibration &cal, const CalibrationFit &fit, EepromImage &ee) {
    put(ee[kWordAlphaScales], 12, 4, fit.alphaScale - 30);
    put(ee[kWordScales], 4, 4, fit.ktaScale1 - 8);
    put(ee[kWordScales], 8, 4, fit.kvScale);

    const int cpAlphaScale = fit.alphaScale - 3;
    const int cpAlphaRaw = round_clamped(std::ldexp(cal.cpAlpha[0], cpAlphaScale), -512, 511);
    const double cpAlpha0Stored = std::ldexp(static_cast<double>(cpAlphaRaw), -cpAlphaScale);
    const int cpRatioRaw =
        cpAlphaRaw == 0 ? 0 : round_clamped((cal.cpAlpha[1] / cpAlpha0Stored - 1.0) * 128.0, -32, 31);
    put(ee[kWordCpAlpha], 10, 6, cpRatioRaw);
    put(ee[kWordCpAlpha], 0, 10, cpAlphaRaw);

    const int cpOffset0 = round_clamped(cal.cpOffset[0], -512, 511);
    put(ee[kWordCpOffset], 10, 6, round_clamped(cal.cpOffset[1] - cpOffset0, -32, 31));
    put(ee[kWordCpOffset], 0, 10, cpOffset0);

    put(ee[kWordCpKtaKv], 8, 8, round_clamped(std::ldexp(cal.cpKv, fit.kvScale), -128, 127));
    put(ee[kWordCpKtaKv], 0, 8, round_clamped(std::ldexp(cal.cpKta, fit.ktaScale1), -128, 127));
}

// ExtractCILCParameters: bit 11 of the flags set for an interleaved
// calibration; the three corrections in 16ths, halves and eighths.
void pack_cilc_parameters(const PhysicalCalibration &cal, EepromImage &ee) {
    put(ee[kWordFlags], 11, 1, cal.chessPattern ? 0 : 1);
    put(ee[kWordIlChess], 0, 6, round_clamped(cal.ilChessC[0] * 16.0, -32, 31));
    put(ee[kWordIlChess], 6, 5, round_clamped(cal.ilChessC[1] * 2.0, -16, 15));
    put(ee[kWordIlChess], 11, 5, round_clamped(cal.ilChessC[2] * 8.0, -16, 15));
}

// ExtractDeviatingPixels: a broken pixel's word is zero, bit 0 of a working
// one's marks an outlier.
void pack_deviating_pixels(const CalibrationFit &fit, EepromImage &ee) {
    for (int p = 0; p < kPixels; ++p) {
        if (fit.broken[p])
            ee[kWordPixels + p] = 0;
        else
            put(ee[kWordPixels + p], 0, 1, fit.outlier[p] ? 1 : 0);
    }
}

} // namespace

EepromImage pack_eeprom(const PhysicalCalibration &cal) {
    if (cal.resolution < 0 || cal.resolution > 3)
        throw std::out_of_range("resolution code " + std::to_string(cal.resolution) + " is not 0 to 3");
    const CalibrationFit fit = fit_calibration(cal);
    EepromImage ee{};
    pack_eeprom_valid(cal, ee);
    pack_vdd_parameters(cal, ee);
    pack_ptat_parameters(cal, ee);
    pack_gain_parameters(cal, ee);
    pack_tgc_parameters(cal, ee);
    pack_resolution_parameters(cal, ee);
    pack_ks_ta_parameters(cal, ee);
    pack_ks_to_parameters(cal, ee);
    pack_alpha_parameters(fit, ee);
    pack_offset_parameters(fit, ee);
    pack_kta_pixel_parameters(fit, ee);
    pack_kv_pixel_parameters(fit, ee);
    pack_cp_parameters(cal, fit, ee);
    pack_cilc_parameters(cal, ee);
    pack_deviating_pixels(fit, ee);
    return ee;
}

} // namespace qir7311_emu
