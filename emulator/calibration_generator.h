// Factory calibration of the emulated QIR7311: physical calibration values,
// and their packing into the sensor's 832-word EEPROM image.
//
// pack_eeprom() (eeprom_packing.cpp) is the inverse of the library's
// decoders, one step for each. It chooses every scale, reference and row,
// column and pixel term itself (calibration_fit.h), as a calibration station
// would, so each decoded value lies within one quantisation step of the
// physical value asked for (values outside a field's range are clamped).
#ifndef QIR7311_EMU_CALIBRATION_GENERATOR_H
#define QIR7311_EMU_CALIBRATION_GENERATOR_H

#include "images.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qir7311_emu {

constexpr int kPixels = QIR7311_PIXELS;
constexpr int kRows = 24;
constexpr int kColumns = 32;

using PixelMap = std::array<float, kPixels>;

// The scalar members start at typical values; the per-pixel maps start empty,
// so begin from default_physical_calibration() and change what matters.
struct PhysicalCalibration {
    // Supply voltage: raw supply counts per volt, and the raw reading at 3.3 V.
    float kVdd = -3200.0f;
    float vdd25 = -13000.0f;

    // Ambient temperature from the PTAT (proportional-to-absolute-temperature) sensor.
    float KvPTAT = 0.0022f;   // per volt away from 3.3 V
    float KtPTAT = 42.0f;     // slope of the supply-corrected PTAT ratio, per degree C
    float vPTAT25 = 12200.0f; // that ratio at 25 degrees C
    float alphaPTAT = 9.0f;   // weight of the PTAT reading in the ratio (8 to 11.75)

    float gainEE = 5500.0f; // reference gain reading
    float tgc = 1.0f;       // weight of the compensation pixel
    float KsTa = -0.002f;   // sensitivity change per degree C of ambient

    // Object-temperature ranges: ct2 and ct3 are the lower bounds (degrees C)
    // of the third and fourth range (the first two start at -40 and 0), and
    // ksTo holds the sensitivity coefficient of each range.
    std::array<float, 4> ksTo{-0.0008f, -0.0008f, -0.0008f, -0.0008f};
    int ct2 = 160;
    int ct3 = 320;

    int resolution = 2;         // ADC resolution code 0 to 3 at calibration
    bool chessPattern = true;   // readout pattern at calibration (false: interleaved)
    bool eepromInvalid = false; // set the EEPROM-invalid flag

    // Per-pixel maps, indexed by pixel number (row * 32 + column). The EEPROM
    // holds kv only per row and column parity: each parity's mean is stored.
    PixelMap alpha{};  // sensitivity
    PixelMap offset{}; // raw counts
    PixelMap kta{};    // offset change per degree C of ambient
    PixelMap kv{};     // offset change per volt of supply

    // The two compensation pixels, subpage 0 and subpage 1.
    std::array<float, 2> cpAlpha{4.5e-9f, 4.6e-9f};
    std::array<float, 2> cpOffset{-60.0f, -57.0f};
    float cpKta = 0.004f;
    float cpKv = 0.375f;

    // Corrections for a readout pattern other than the calibration's.
    std::array<float, 3> ilChessC{0.25f, 2.5f, 0.375f};

    // Deviating pixels by number. A broken pixel's EEPROM word is zero, so its
    // map entries are not stored and play no part in fitting the tables.
    std::vector<int> brokenPixels;
    std::vector<int> outlierPixels;
};

// A believable sensor, the same for the same seed on every platform: smooth
// vignetted sensitivities, offsets around -70 counts, one broken and one
// outlier pixel, neither adjacent to the other nor at the border.
PhysicalCalibration default_physical_calibration(uint32_t seed = 7311);

// Packs the calibration into an EEPROM image. Throws std::out_of_range for a
// deviating pixel number outside 0..767 or a resolution outside 0..3.
EepromImage pack_eeprom(const PhysicalCalibration &cal);

// pack_eeprom(default_physical_calibration()).
EepromImage default_eeprom();

} // namespace qir7311_emu

#endif
