// Synthesis of the QIR7311's raw readings from a scene.
//
// The measurement of the library is a chain of compensations; each one is
// undone here in reverse order, in double precision, from the physical truth
// of the scene. Only the last step, the ADC, rounds.
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace qir7311_emu {

namespace {

constexpr double kKelvin = 273.15;

// Temperature coefficient of the analogue gain: the gain reading follows it,
// so pixel readings drift with the die and the library's gain ratio takes the
// drift out again.
constexpr double kGainDriftPerC = -3.0e-4;

// The PTAT channel's reference is a base-emitter voltage: it falls by about
// 2 mV/K, here in counts.
constexpr double kPtatReferenceAt25 = 19000.0;
constexpr double kPtatReferencePerC = -36.0;

// How far an outlier pixel reads from the truth, in counts at the
// calibration's resolution; a broken pixel is stuck at full scale.
constexpr double kOutlierError = 240.0;

uint16_t Saturate(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = std::nearbyint(std::clamp(value, -32768.0, 32767.0));
    return static_cast<uint16_t>(static_cast<int16_t>(rounded));
}

// splitmix64: a small, portable generator, so that a seed gives the same
// noise on every platform and standard library.
uint64_t SplitMix(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Uniform(uint64_t &state) {
    // 53 random bits in (0, 1]: the logarithm below never sees 0.
    return (static_cast<double>(SplitMix(state) >> 11) + 1.0) * 0x1.0p-53;
}

class Gaussian {
  public:
    explicit Gaussian(uint64_t seed) : state_(seed) {}
    double Next() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        const double radius = std::sqrt(-2.0 * std::log(Uniform(state_)));
        const double angle = 2.0 * M_PI * Uniform(state_);
        spare_ = radius * std::sin(angle);
        has_spare_ = true;
        return radius * std::cos(angle);
    }

  private:
    uint64_t state_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

int IlPattern(int n) {
    return (n / 32) & 1;
}

int ChessPattern(int n) {
    return ((n / 32) + (n % 32)) & 1;
}

// +-1 on columns 1 and 3 of each group of four, the sign flipped on odd rows.
int ConversionPattern(int n) {
    static constexpr int kByColumn[4] = {0, -1, 0, 1};
    return kByColumn[n % 4] * (1 - 2 * IlPattern(n));
}

bool IsListed(const uint16_t (&list)[5], int n) {
    // After an extraction that found five, a list has no end marker: all five
    // slots are read, and the marker is simply never a pixel number.
    return std::find(std::begin(list), std::end(list), n) != std::end(list);
}

// The part of the measurement that turns a compensated signal into a
// temperature, in double precision: the first estimate with the sensitivity
// slope of range 1, its range, and the range's own correction.
struct ObjectModel {
    double ksTo[4];
    double ct[4];
    double alphaCorrR[4];
    double taTr;

    ObjectModel(const paramsQIR7311 &c, double taTrIn) : taTr(taTrIn) {
        for (int r = 0; r < 4; r++) {
            ksTo[r] = c.ksTo[r];
            ct[r] = c.ct[r];
        }
        alphaCorrR[0] = 1.0 / (1.0 + ksTo[0] * 40.0);
        alphaCorrR[1] = 1.0;
        alphaCorrR[2] = 1.0 + ksTo[2] * ct[2];
        alphaCorrR[3] = (1.0 + ksTo[3] * (ct[3] - ct[2])) * alphaCorrR[2];
    }

    double FirstEstimate(double irData, double alphaCompensated) const {
        const double sx =
            ksTo[1] *
            std::sqrt(std::sqrt(std::pow(alphaCompensated, 3) * (irData + alphaCompensated * taTr)));
        return std::sqrt(std::sqrt(irData / (alphaCompensated * (1.0 - ksTo[1] * kKelvin) + sx) + taTr)) -
               kKelvin;
    }

    int Range(double to) const {
        if (to < ct[1]) {
            return 0;
        }
        if (to < ct[2]) {
            return 1;
        }
        return to < ct[3] ? 2 : 3;
    }

    // The final-value equation solved for the signal. It depends on the
    // first estimate, which depends on the signal, only weakly (through the
    // ksTo slope), so a few rounds of substitution settle it.
    double Signal(double objectC, double alphaCompensated) const {
        const double to4 = std::pow(objectC + kKelvin, 4);
        double estimate = objectC;
        double irData = 0.0;
        for (int round = 0; round < 6; round++) {
            const int r = Range(estimate);
            irData = (to4 - taTr) * alphaCompensated * alphaCorrR[r] * (1.0 + ksTo[r] * (estimate - ct[r]));
            const double next = FirstEstimate(irData, alphaCompensated);
            if (!(std::fabs(next - estimate) > 1e-9)) {
                break;
            }
            estimate = next;
        }
        return irData;
    }
};

} // namespace

void prepare_measurement(const paramsQIR7311 &calibration, const Scene &scene, uint16_t control1,
                         Measurement &out) {
    const paramsQIR7311 &c = calibration;
    const int resolution = (control1 >> 10) & 3;
    const bool chess = (control1 & 0x1000) != 0;
    const uint8_t mode = chess ? 0x80 : 0;
    const bool patternCorrection = mode != c.calibrationModeEE;
    const double scale = std::ldexp(1.0, resolution - c.resolutionEE);
    out.control1 = control1;
    out.scale = scale;

    const double ta = scene.die_c;
    const double vdd = scene.vdd;
    const double taMinus25 = ta - 25.0;
    const double vddMinus33 = vdd - 3.3;

    std::fill(std::begin(out.words), std::end(out.words), uint16_t{0});

    // Supply: the library corrects the reading by 2^(resolutionEE - resolution).
    out.words[kSupplyWord] = Saturate((c.kVdd * vddMinus33 + c.vdd25) * scale);

    // PTAT: pick the reference the die gives, then the PTAT reading whose
    // ratio to it yields the die temperature.
    const double ptatReference = std::nearbyint(kPtatReferenceAt25 + kPtatReferencePerC * taMinus25);
    const double ptatArt = (taMinus25 * c.KtPTAT + c.vPTAT25) * (1.0 + c.KvPTAT * vddMinus33);
    const double ptatDenominator = 262144.0 - ptatArt * c.alphaPTAT;
    const double ptat = ptatDenominator > 0.0 ? ptatArt * ptatReference / ptatDenominator : 32767.0;
    out.words[kPtatReferenceWord] = Saturate(ptatReference);
    out.words[kPtatWord] = Saturate(ptat);

    // Gain: near gainEE, drifting with the die, scaled with the resolution.
    // It is rounded first and used as read, so it brings no error of its own.
    double gainRAM = std::nearbyint(c.gainEE * scale * (1.0 + kGainDriftPerC * taMinus25));
    gainRAM = std::clamp(gainRAM, -32768.0, 32767.0);
    out.words[kGainWord] = Saturate(gainRAM);
    // Readings = compensated signal / gain, with gain = gainEE / gainRAM.
    const double inverseGain = c.gainEE != 0 ? gainRAM / c.gainEE : 0.0;

    // Compensation pixels: blind pixels that see the package at die
    // temperature, so their compensated signal is 0 and the readings are their
    // temperature- and supply-dependent offsets.
    const double cpTemperature = 1.0 + c.cpKta * taMinus25;
    const double cpSupply = 1.0 + c.cpKv * vddMinus33;
    const double cpOffset[2] = {static_cast<double>(c.cpOffset[0]),
                                c.cpOffset[1] + (patternCorrection ? c.ilChessC[0] : 0.0)};
    const double irDataCP[2] = {0.0, 0.0};
    for (int i = 0; i < 2; i++) {
        out.compensation[i] = cpOffset[i] * cpTemperature * cpSupply * inverseGain;
    }

    // Background radiation: what the surfaces reflect, less the sensor's own
    // emission, both seen through the emissivity.
    const double ta4 = std::pow(ta + kKelvin, 4);
    const double tr4 = std::pow(scene.reflected_c + kKelvin, 4);
    const double emissivity = scene.emissivity;
    const ObjectModel model(c, tr4 - (tr4 - ta4) / emissivity);
    const double ksTaFactor = 1.0 + c.KsTa * taMinus25;

    for (int n = 0; n < 768; n++) {
        // Each pixel belongs to a subpage in the frame's pattern; its
        // compensation pixel is that subpage's.
        const int own = chess ? ChessPattern(n) : IlPattern(n);
        const double alphaCompensated = (c.alpha[n] - c.tgc * c.cpAlpha[own]) * ksTaFactor;
        double irData = model.Signal(scene.object_c[n], alphaCompensated);
        irData = (irData + c.tgc * irDataCP[own]) * emissivity;
        if (patternCorrection) {
            irData = irData - (2 * IlPattern(n) - 1) * static_cast<double>(c.ilChessC[2]) +
                     ConversionPattern(n) * static_cast<double>(c.ilChessC[1]);
        }
        irData += c.offset[n] * (1.0 + c.kta[n] * taMinus25) * (1.0 + c.kv[n] * vddMinus33);
        out.pixels[n] = irData * inverseGain;
    }
}

void measure(const paramsQIR7311 &calibration, const Scene &scene, const Measurement &prepared, int subpage,
             uint64_t measurement_index, uint16_t ram[832]) {
    std::copy(std::begin(prepared.words), std::end(prepared.words), ram);

    Gaussian noise(scene.seed ^ (measurement_index * 0xD1B54A32D192ED03ull) ^
                   (static_cast<uint64_t>(subpage & 1) << 63));
    const double noiseCounts = scene.noise_counts * prepared.scale;
    auto noisy = [&](double reading) {
        return noiseCounts > 0.0 ? reading + noiseCounts * noise.Next() : reading;
    };

    ram[kCompensationPixel0Word] = Saturate(noisy(prepared.compensation[0]));
    ram[kCompensationPixel1Word] = Saturate(noisy(prepared.compensation[1]));
    for (int n = 0; n < 768; n++) {
        double reading = noisy(prepared.pixels[n]);
        if (scene.faulty_pixels) {
            if (IsListed(calibration.brokenPixels, n)) {
                reading = 32767.0;
            } else if (IsListed(calibration.outlierPixels, n)) {
                reading += kOutlierError * prepared.scale;
            }
        }
        ram[n] = Saturate(reading);
    }
}

void synthesize_ram(const paramsQIR7311 &calibration, const Scene &scene, uint16_t control1, int subpage,
                    uint64_t measurement_index, uint16_t ram[832]) {
    Measurement prepared;
    prepare_measurement(calibration, scene, control1, prepared);
    measure(calibration, scene, prepared, subpage, measurement_index, ram);
}

bool scene_fits(const paramsQIR7311 &calibration, const Scene &scene, std::string &error) {
    Scene exact = scene;
    exact.noise_counts = 0.0f;
    exact.faulty_pixels = false;
    const uint16_t control1 =
        static_cast<uint16_t>((calibration.calibrationModeEE != 0 ? 0x1000 : 0) | calibration.resolutionEE << 10);
    Measurement prepared;
    prepare_measurement(calibration, exact, control1, prepared);
    for (int n = 0; n < 768; n++) {
        const double reading = prepared.pixels[n];
        if (!(reading >= -32768.0 && reading <= 32767.0)) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "pixel %d (row %d, column %d) at %g C, emissivity %g, would read %g counts, beyond the "
                          "sensor's 16-bit range",
                          n, n / 32, n % 32, static_cast<double>(scene.object_c[n]),
                          static_cast<double>(scene.emissivity), reading);
            error = text;
            return false;
        }
    }
    return true;
}

Scene uniform_scene(float t_c) {
    Scene scene;
    scene.object_c.fill(t_c);
    return scene;
}

namespace {

// Fraction of the pixel at (row, column) that a shape covers, from a 4 x 4
// grid of samples: the optics blur every edge over about one pixel.
template <typename Inside> double Coverage(int row, int column, Inside inside) {
    int hits = 0;
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            hits += inside(row + (i + 0.5) / 4.0, column + (j + 0.5) / 4.0) ? 1 : 0;
        }
    }
    return hits / 16.0;
}

bool InEllipse(double y, double x, double cy, double cx, double ry, double rx) {
    const double dy = (y - cy) / ry;
    const double dx = (x - cx) / rx;
    return dy * dy + dx * dx <= 1.0;
}

bool InBox(double y, double x, double top, double left, double bottom, double right) {
    return y >= top && y < bottom && x >= left && x < right;
}

} // namespace

Scene default_scene() {
    Scene scene;
    scene.emissivity = 0.95f; // skin, glazed ceramic and a painted can are all close to it
    scene.reflected_c = 22.0f;
    scene.die_c = 31.0f; // a little above the room: the sensor warms itself
    scene.vdd = 3.3f;

    for (int row = 0; row < 24; row++) {
        for (int column = 0; column < 32; column++) {
            // Room: 22 C, warmer toward the ceiling and a little toward the right.
            double t = 22.0 + 1.2 * (11.5 - row) / 11.5 + 0.3 * (column - 15.5) / 15.5;
            const auto paint = [&](double target, double fraction) { t += (target - t) * fraction; };

            // Shoulders in a shirt, then the neck and the face.
            paint(29.0, Coverage(row, column,
                                 [](double y, double x) { return InEllipse(y, x, 24.5, 9.5, 6.5, 10.0); }));
            paint(33.0, Coverage(row, column,
                                 [](double y, double x) { return InBox(y, x, 14.0, 7.5, 19.0, 12.0); }));
            paint(34.0, Coverage(row, column,
                                 [](double y, double x) { return InEllipse(y, x, 9.0, 9.8, 6.2, 4.8); }));
            // Eyes and nose read a little cooler than the cheeks and forehead.
            paint(32.5, Coverage(row, column,
                                 [](double y, double x) { return InBox(y, x, 10.0, 9.2, 12.0, 10.4); }));
            paint(35.0, Coverage(row, column,
                                 [](double y, double x) { return InEllipse(y, x, 5.0, 9.8, 1.2, 3.0); }));

            // A hand resting on the desk.
            paint(33.5, Coverage(row, column,
                                 [](double y, double x) { return InEllipse(y, x, 20.5, 17.0, 1.6, 2.6); }));

            // A mug of hot coffee, its handle a little cooler than the body.
            paint(60.0, Coverage(row, column,
                                 [](double y, double x) { return InBox(y, x, 12.0, 21.0, 20.0, 26.0); }));
            paint(45.0, Coverage(row, column, [](double y, double x) {
                      return InEllipse(y, x, 16.0, 26.5, 2.0, 1.4) &&
                             !InEllipse(y, x, 16.0, 26.5, 1.0, 0.6) && x >= 26.0;
                  }));

            // A cold drink straight from the fridge.
            paint(5.0, Coverage(row, column,
                                [](double y, double x) { return InBox(y, x, 8.0, 28.5, 20.0, 31.0); }));

            scene.object_c[row * 32 + column] = static_cast<float>(t);
        }
    }
    return scene;
}

} // namespace qir7311_emu
