// The scene the emulated sensor looks at, and the synthesis of the raw RAM
// words a real QIR7311 would deliver for it.
//
// The synthesis runs the library's measurement backwards: from the object
// temperature of each pixel, the surface's emissivity, the reflected
// temperature, the sensor's own die temperature and its supply voltage, it
// forms the readings (pixel words, compensation pixels, gain, PTAT and its
// reference, supply) that the measurement turns back into those quantities,
// and rounds them to the integers an ADC delivers. Everything is computed
// from the physical truth (die temperature and supply of the scene), so the
// rounding of the PTAT and supply words shows in the temperatures exactly as
// it does on a real part.
#ifndef QIR7311_EMULATOR_SCENE_H
#define QIR7311_EMULATOR_SCENE_H

#include "QIR7311_API.h"

#include <array>
#include <cstdint>
#include <string>

namespace qir7311_emu {

struct Scene {
    // Object temperature in degrees Celsius, indexed by pixel number
    // (row = n / 32, column = n % 32).
    std::array<float, 768> object_c{};
    float emissivity = 1.0f;   // of every surface in the scene
    float reflected_c = 22.0f; // temperature of what the surfaces reflect
    float die_c = 30.0f;       // the sensor's own (ambient) temperature
    float vdd = 3.3f;          // supply voltage in volts
    // Standard deviation of the readout noise, in raw counts at the
    // calibration's resolution; 0 gives exact, rounded readings.
    float noise_counts = 0.0f;
    uint32_t seed = 0; // noise seed; the same seed and measurement repeat the same noise
    // Pixels the calibration lists as broken or as outliers read as such
    // pixels do: a broken one stuck at full scale, an outlier far off.
    bool faulty_pixels = true;
};

// A desk seen from above the monitor: a warm face (about 34 C) with a hand
// beside it, a hot mug (about 60 C) and a cold drink (about 5 C) on a room
// background of about 22 C that warms gently toward the top of the picture.
Scene default_scene();

// Every pixel at t_c, everything else as in a default-constructed Scene.
Scene uniform_scene(float t_c);

// Reads a scene file. The picture is 24 lines of 32 temperatures in degrees
// Celsius (row 0 first), separated by white space and/or commas. '#' starts
// a comment that runs to the end of its line; blank lines are ignored. Lines
// whose first word starts with a letter set the other fields, anywhere in the
// file, as `key = value`, `key: value`, `key,value` or `key value`; keys are
// case-insensitive:
//   emissivity (0 to 1], reflected_c, die_c, vdd (volts), noise_counts,
//   seed (0 to 2^32 - 1), faulty_pixels (0 or 1)
// For example:
//   # warm hand over a desk, seen at 0.98 emissivity
//   emissivity = 0.98
//   die_c = 33.5
//   22.1, 22.1, 22.3, ...      (24 lines of 32 values)
// Fields not named keep the values of a default-constructed Scene. On failure
// it returns false, leaves `out` unchanged and says why (with the line) in
// `error`.
bool load_scene_file(const std::string &path, Scene &out, std::string &error);

// The same parser, from text in memory.
bool parse_scene(const std::string &text, Scene &out, std::string &error);

// Fills all 832 RAM words (768 pixel words, 64 auxiliary words) of one
// measurement of `subpage` made with control register 1 = `control1`
// (readout pattern in bit 12, resolution code in bits 10-11). Every ADC
// reading scales with 2^(resolution - calibration resolution): the library
// corrects the supply reading by that factor and the gain ratio cancels it
// for the pixels; the PTAT ratio is independent of it. Readings saturate at
// the ends of the signed 16-bit range. `measurement_index` selects the noise
// of this measurement. Auxiliary words the measurement does not read are 0.
void synthesize_ram(const paramsQIR7311 &calibration, const Scene &scene, uint16_t control1, int subpage,
                    uint64_t measurement_index, uint16_t ram[832]);

// A synthesis in two steps. Inverting the measurement for every pixel is
// nearly all of its cost and depends only on the calibration, the scene and
// the settings; the readout noise and the faulty pixels are each
// measurement's own. A sensor that measures again and again with the same
// settings prepares once and then only measures, so that a measurement at
// 64 Hz costs the emulator microseconds, well inside the status read that
// sees it complete.
struct Measurement {
    uint16_t control1 = 0;       // the settings it was prepared for
    double scale = 1.0;          // 2^(resolution - calibration resolution)
    uint16_t words[832] = {};    // the auxiliary words; pixels and compensation pixels 0
    double compensation[2] = {}; // compensation pixel readings before noise
    double pixels[768] = {};     // pixel readings before noise, faults and rounding
};

void prepare_measurement(const paramsQIR7311 &calibration, const Scene &scene, uint16_t control1,
                         Measurement &out);

// The RAM words of `prepared`'s measurement number `measurement_index` of
// `subpage`: synthesize_ram's result, to the bit.
void measure(const paramsQIR7311 &calibration, const Scene &scene, const Measurement &prepared, int subpage,
             uint64_t measurement_index, uint16_t ram[832]);

// Whether every pixel of the scene reads within the ADC's signed 16-bit range
// at the calibration's own resolution and pattern; if not, `error` names the
// first pixel that does not (a scene the synthesis cannot represent, such as
// a tiny emissivity, which magnifies the reflected background).
bool scene_fits(const paramsQIR7311 &calibration, const Scene &scene, std::string &error);

// RAM word indices of the auxiliary readings.
constexpr int kPtatReferenceWord = 768;
constexpr int kCompensationPixel0Word = 776;
constexpr int kGainWord = 778;
constexpr int kPtatWord = 800;
constexpr int kCompensationPixel1Word = 808;
constexpr int kSupplyWord = 810;

} // namespace qir7311_emu

#endif
