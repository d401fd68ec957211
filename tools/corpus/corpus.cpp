// Cross-architecture corpus: runs a deterministic set of EEPROM images and
// frames through extraction, supply voltage, ambient temperature, object
// temperature, image and repair, and prints every result as its bit pattern,
// one value a line. The same program built for x86-64 and for ARM must print
// the same text; tools/corpus/compare_corpus.py runs both and compares.
//
// Every input is made here from the seed: images from the emulator's
// calibration generator and raw random words, frames from the emulator's
// scene synthesis and raw random words, plus hand-made extremes. A digest of
// each input is printed before its results, so that a difference in the
// inputs themselves is told apart from one in the library's results.
//
// Values are printed as hexadecimal bit patterns, except that every NaN is
// printed as "nan": x86-64 and ARM produce different NaN payloads and signs,
// and IEEE-754 leaves them open; any other difference is a real one.
//
//   qir7311_corpus [--seed N]
#include "QIR7311_API.h"
#include "calibration_generator.h"
#include "scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Image = std::array<uint16_t, QIR7311_EEPROM_WORDS>;
using Frame = std::array<uint16_t, QIR7311_FRAME_WORDS>;
using Result = std::array<float, QIR7311_PIXELS>;

// Untouched result entries are compared too: they must keep this value.
constexpr uint32_t kResultSentinelBits = 0xC479C000; // -999.0f
// The record is filled with this byte before extraction, so that an image
// marked invalid shows the record untouched, and padding is the same on every
// target.
constexpr unsigned char kRecordFill = 0xA5;

uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float bits_float(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t fnv1a(const void *data, size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; i++) {
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
}

// NaN payloads and signs differ between targets: digests see one NaN.
float canonical(float value) {
    return std::isnan(value) ? bits_float(0x7FC00000) : value;
}

template <size_t N> void canonicalize(float (&values)[N]) {
    for (float &value : values) {
        value = canonical(value);
    }
}

paramsQIR7311 canonical(paramsQIR7311 p) {
    for (float *field : {&p.KvPTAT, &p.KtPTAT, &p.alphaPTAT, &p.tgc, &p.cpKv, &p.cpKta, &p.KsTa}) {
        *field = canonical(*field);
    }
    canonicalize(p.ksTo);
    canonicalize(p.alpha);
    canonicalize(p.kta);
    canonicalize(p.kv);
    canonicalize(p.cpAlpha);
    canonicalize(p.ilChessC);
    return p;
}

class Printer {
  public:
    explicit Printer(std::string prefix) : prefix_(std::move(prefix)) {}

    void f(const char *name, float value) const {
        if (std::isnan(value)) {
            std::printf("%s %s nan\n", prefix_.c_str(), name);
        } else {
            std::printf("%s %s %08x\n", prefix_.c_str(), name, static_cast<unsigned>(float_bits(value)));
        }
    }
    void f(const char *name, int index, float value) const {
        char key[64];
        std::snprintf(key, sizeof key, "%s[%d]", name, index);
        f(key, value);
    }
    void i(const char *name, long value) const { std::printf("%s %s %ld\n", prefix_.c_str(), name, value); }
    void i(const char *name, int index, long value) const {
        std::printf("%s %s[%d] %ld\n", prefix_.c_str(), name, index, value);
    }
    void digest(const char *name, const void *data, size_t size) const {
        std::printf("%s %s %08x\n", prefix_.c_str(), name, static_cast<unsigned>(fnv1a(data, size)));
    }

  private:
    std::string prefix_;
};

void print_record(const Printer &out, const paramsQIR7311 &p) {
    out.i("kVdd", p.kVdd);
    out.i("vdd25", p.vdd25);
    out.f("KvPTAT", p.KvPTAT);
    out.f("KtPTAT", p.KtPTAT);
    out.i("vPTAT25", p.vPTAT25);
    out.f("alphaPTAT", p.alphaPTAT);
    out.i("gainEE", p.gainEE);
    out.f("tgc", p.tgc);
    out.f("cpKv", p.cpKv);
    out.f("cpKta", p.cpKta);
    out.i("resolutionEE", p.resolutionEE);
    out.i("calibrationModeEE", p.calibrationModeEE);
    out.f("KsTa", p.KsTa);
    for (int k = 0; k < 4; k++) {
        out.f("ksTo", k, p.ksTo[k]);
        out.i("ct", k, p.ct[k]);
    }
    for (int n = 0; n < QIR7311_PIXELS; n++) {
        out.f("alpha", n, p.alpha[n]);
        out.i("offset", n, p.offset[n]);
        out.f("kta", n, p.kta[n]);
        out.f("kv", n, p.kv[n]);
    }
    for (int s = 0; s < 2; s++) {
        out.f("cpAlpha", s, p.cpAlpha[s]);
        out.i("cpOffset", s, p.cpOffset[s]);
    }
    for (int k = 0; k < 3; k++) {
        out.f("ilChessC", k, p.ilChessC[k]);
    }
    for (int k = 0; k < 5; k++) {
        out.i("brokenPixels", k, p.brokenPixels[k]);
        out.i("outlierPixels", k, p.outlierPixels[k]);
    }
    // The bytes no field covers keep the fill: the record is the same object
    // on every target.
    const paramsQIR7311 bytes = canonical(p);
    out.digest("bytes", &bytes, sizeof bytes);
}

// ---------------------------------------------------------------------------
// EEPROM images

struct ImageCase {
    std::string id;
    Image words;
    // A calibration a factory could write: frames are synthesized from scenes.
    // The others get raw frames (the synthesis has no meaning for them).
    bool plausible;
};

Image packed(const qir7311_emu::PhysicalCalibration &cal) {
    const qir7311_emu::EepromImage packed = qir7311_emu::pack_eeprom(cal);
    Image image{};
    std::copy(packed.begin(), packed.end(), image.begin());
    return image;
}

// A valid image (word 10 bit 6 clear) of random words whose pixel words are
// neither broken nor outliers, except `deviating` pixels at random positions
// that are never adjacent (so the extraction succeeds when there are at most
// four).
Image random_image(std::mt19937 &rng, int deviating) {
    Image image{};
    for (auto &word : image) {
        word = static_cast<uint16_t>(rng());
    }
    image[10] &= static_cast<uint16_t>(~0x0040);
    for (int n = 0; n < QIR7311_PIXELS; n++) {
        uint16_t &word = image[64 + n];
        word &= 0xFFFE;
        if (word == 0) {
            word = 0x0002;
        }
    }
    std::vector<int> chosen;
    while (static_cast<int>(chosen.size()) < deviating) {
        const int p = static_cast<int>(rng() % QIR7311_PIXELS);
        bool clear = true;
        for (int q : chosen) {
            clear = clear && CheckAdjacentPixels(static_cast<uint16_t>(p), static_cast<uint16_t>(q)) == 0 &&
                    std::abs(p - q) > 2;
        }
        if (!clear) {
            continue;
        }
        chosen.push_back(p);
        // Alternate broken (word 0) and outlier (bit 0 set).
        image[64 + p] = (chosen.size() % 2) ? 0 : static_cast<uint16_t>(image[64 + p] | 1);
    }
    return image;
}

std::vector<ImageCase> make_images(std::mt19937 &rng) {
    std::vector<ImageCase> cases;
    char id[32];

    // Physically plausible calibrations, in both calibration patterns and at
    // every resolution code, some with deviating pixels.
    const qir7311_emu::PhysicalCalibration base = qir7311_emu::default_physical_calibration();
    cases.push_back({"gen-default", packed(base), true});
    for (int resolution = 0; resolution < 4; resolution++) {
        for (int chess = 0; chess < 2; chess++) {
            qir7311_emu::PhysicalCalibration cal =
                qir7311_emu::default_physical_calibration(static_cast<uint32_t>(rng()));
            cal.resolution = resolution;
            cal.chessPattern = chess != 0;
            std::snprintf(id, sizeof id, "gen-res%d-%s", resolution, chess ? "chess" : "il");
            cases.push_back({id, packed(cal), true});
        }
    }
    {
        qir7311_emu::PhysicalCalibration cal = base;
        cal.brokenPixels = {0, 100, 767};
        cal.outlierPixels = {300};
        cases.push_back({"gen-deviating", packed(cal), true});
        cal.brokenPixels = {0, 31, 736, 767, 400};
        cal.outlierPixels = {};
        cases.push_back({"gen-5-broken", packed(cal), true});
        cal.brokenPixels = {200};
        cal.outlierPixels = {233};
        cases.push_back({"gen-adjacent", packed(cal), true});
        // Coefficients at the far ends of their fields (clamped by the packer).
        cal = base;
        cal.brokenPixels = {};
        cal.outlierPixels = {};
        cal.ksTo = {-0.02f, 0.0f, 0.01f, -0.03f};
        cal.ct2 = 0;
        cal.ct3 = 900;
        cal.KsTa = 0.03f;
        cal.tgc = -2.0f;
        cal.ilChessC = {-3.0f, 7.0f, -4.0f};
        cases.push_back({"gen-extreme-coefficients", packed(cal), true});
    }

    // Raw random words: every bit field takes values no factory would write.
    for (int k = 0; k < 8; k++) {
        std::snprintf(id, sizeof id, "random-%d", k);
        cases.push_back({id, random_image(rng, k % 6), false});
    }
    for (int k = 0; k < 2; k++) {
        Image image{};
        for (auto &word : image) {
            word = static_cast<uint16_t>(rng());
        }
        image[10] &= static_cast<uint16_t>(~0x0040);
        std::snprintf(id, sizeof id, "random-raw-%d", k);
        cases.push_back({id, image, false});
    }

    // Extremes: every field at the ends of its range.
    Image ones{};
    ones.fill(0xFFFF);
    ones[10] &= static_cast<uint16_t>(~0x0040);
    cases.push_back({"all-ones", ones, false});
    Image zeros{};
    cases.push_back({"all-zeros", zeros, false});
    Image half{};
    for (size_t i = 0; i < half.size(); i++) {
        half[i] = (i % 2) ? 0x8000 : 0x7FFE;
    }
    half[10] = 0x8000;
    cases.push_back({"alternating", half, false});
    Image sign{};
    sign.fill(0x8888);
    sign[10] = 0x0888 & ~0x0040;
    cases.push_back({"sign-bits", sign, false});
    qir7311_emu::PhysicalCalibration invalid = base;
    invalid.eepromInvalid = true;
    cases.push_back({"invalid", packed(invalid), true});
    return cases;
}

// ---------------------------------------------------------------------------
// Frames

struct FrameCase {
    std::string id;
    Frame words;
    float emissivity;
    float tr;
};

const float kEmissivity[] = {1.0f, 0.95f, 0.5f, 0.1f};
const float kReflected[] = {25.0f, -40.0f, 100.0f, 22.5f};

uint16_t control_register(int resolution, bool chess, int refresh) {
    return static_cast<uint16_t>((chess ? 0x1000 : 0) | (resolution << 10) | (refresh << 7) | 0x0001);
}

// Synthesized scenes: both patterns, both subpages, every resolution code,
// cycling through emissivities, reflected and die temperatures.
void append_scene_frames(const paramsQIR7311 &cal, std::mt19937 &rng, std::vector<FrameCase> &cases) {
    char id[48];
    int k = 0;
    for (int resolution = 0; resolution < 4; resolution++) {
        for (int chess = 0; chess < 2; chess++) {
            for (int subpage = 0; subpage < 2; subpage++, k++) {
                qir7311_emu::Scene scene = (k % 3 == 2) ? qir7311_emu::uniform_scene(-20.0f + 40.0f * (k % 5))
                                                        : qir7311_emu::default_scene();
                scene.emissivity = kEmissivity[k % 4];
                scene.reflected_c = kReflected[(k / 4) % 4];
                scene.die_c = 10.0f + 7.5f * (k % 6);
                scene.vdd = 3.2f + 0.05f * (k % 5);
                scene.noise_counts = (k % 2) ? 3.0f : 0.0f;
                scene.seed = static_cast<uint32_t>(rng());
                FrameCase frame{"", {}, scene.emissivity, scene.reflected_c};
                const uint16_t control1 = control_register(resolution, chess != 0, k % 8);
                qir7311_emu::synthesize_ram(cal, scene, control1, subpage, static_cast<uint64_t>(k),
                                            frame.words.data());
                frame.words[832] = control1;
                frame.words[833] = static_cast<uint16_t>(subpage);
                std::snprintf(id, sizeof id, "scene-r%d-%s-sp%d", resolution, chess ? "chess" : "il",
                              subpage);
                frame.id = id;
                cases.push_back(frame);
            }
        }
    }
    // A hot scene past the upper temperature ranges.
    {
        qir7311_emu::Scene scene = qir7311_emu::uniform_scene(350.0f);
        FrameCase frame{"scene-hot", {}, 1.0f, 25.0f};
        const uint16_t control1 = control_register(2, true, 3);
        qir7311_emu::synthesize_ram(cal, scene, control1, 0, 99, frame.words.data());
        frame.words[832] = control1;
        frame.words[833] = 0;
        cases.push_back(frame);
    }
}

// Pixel words scattered around each pixel's offset, the auxiliary words at
// random, under every pattern and resolution code: the readings a sensor with
// this (implausible) calibration might give in the dark.
void append_near_offset_frames(const paramsQIR7311 &cal, std::mt19937 &rng, std::vector<FrameCase> &cases) {
    char id[48];
    std::uniform_int_distribution<int> scatter(-400, 400);
    for (int k = 0; k < 8; k++) {
        FrameCase frame{"", {}, kEmissivity[k % 4], kReflected[(k / 2) % 4]};
        for (int n = 0; n < QIR7311_PIXELS; n++) {
            frame.words[n] = static_cast<uint16_t>(cal.offset[n] + scatter(rng));
        }
        for (int n = QIR7311_PIXELS; n < 832; n++) {
            frame.words[n] = static_cast<uint16_t>(rng());
        }
        frame.words[832] = control_register(k % 4, (k / 4) % 2 == 1, k % 8);
        frame.words[833] = static_cast<uint16_t>(k % 2);
        std::snprintf(id, sizeof id, "near-offset-%d", k);
        frame.id = id;
        cases.push_back(frame);
    }
}

std::vector<FrameCase> make_frames(const paramsQIR7311 &cal, bool plausible, std::mt19937 &rng) {
    std::vector<FrameCase> cases;
    char id[48];

    if (plausible) {
        append_scene_frames(cal, rng, cases);
    } else {
        append_near_offset_frames(cal, rng, cases);
    }

    // Raw random words in every position.
    for (int r = 0; r < 3; r++) {
        FrameCase frame{"", {}, kEmissivity[(r + 1) % 4], kReflected[r % 4]};
        for (auto &word : frame.words) {
            word = static_cast<uint16_t>(rng());
        }
        frame.words[833] = static_cast<uint16_t>(r % 2);
        std::snprintf(id, sizeof id, "random-%d", r);
        frame.id = id;
        cases.push_back(frame);
    }

    // Extremes: readings at the ends of the signed range, a zero gain reading
    // (infinite gain), a zero PTAT denominator, a zero emissivity, and a
    // subpage word that matches no pixel.
    static const uint16_t kFill[] = {0x8000, 0x7FFF, 0x0000, 0xFFFF};
    for (int e = 0; e < 4; e++) {
        FrameCase frame{"", {}, 1.0f, 25.0f};
        frame.words.fill(kFill[e]);
        frame.words[832] = control_register(e, e % 2 == 1, 0);
        frame.words[833] = static_cast<uint16_t>(e % 2);
        std::snprintf(id, sizeof id, "fill-%04x", kFill[e]);
        frame.id = id;
        cases.push_back(frame);
    }
    {
        FrameCase frame = cases.front();
        frame.id = "zero-emissivity";
        frame.emissivity = 0.0f;
        cases.push_back(frame);
        frame.id = "tiny-emissivity";
        frame.emissivity = bits_float(0x00000001); // smallest subnormal
        cases.push_back(frame);
        frame.id = "subpage-2";
        frame.emissivity = 1.0f;
        frame.words[833] = 2;
        cases.push_back(frame);
    }
    return cases;
}

// ---------------------------------------------------------------------------
// Running the library

void run_repair(const Printer &out, const char *name, uint16_t *pixels, const Result &to, int mode,
                paramsQIR7311 &params) {
    Result repaired = to;
    QIR7311_BadPixelsCorrection(pixels, repaired.data(), mode, &params);
    for (int k = 0; k < 256 && pixels[k] != 0xFFFF; k++) {
        char key[48];
        std::snprintf(key, sizeof key, "%s-mode%d", name, mode);
        out.f(key, pixels[k], repaired[pixels[k]]);
    }
    // Nothing but the listed pixels may change.
    for (float &value : repaired) {
        value = canonical(value);
    }
    out.digest("repair-all", repaired.data(), sizeof repaired);
}

bool list_terminated(const uint16_t list[5]) {
    for (int k = 0; k < 5; k++) {
        if (list[k] == 0xFFFF) {
            return true;
        }
    }
    return false;
}

void run_frame(const std::string &image_id, const FrameCase &frame, paramsQIR7311 &params,
               std::mt19937 &rng) {
    const Printer out(image_id + " " + frame.id);
    Frame words = frame.words;
    out.digest("input", words.data(), sizeof words);
    out.f("emissivity", frame.emissivity);
    out.f("tr", frame.tr);
    out.i("subpage", QIR7311_GetSubPageNumber(words.data()));
    out.f("vdd", QIR7311_GetVdd(words.data(), &params));
    out.f("ta", QIR7311_GetTa(words.data(), &params));

    Result to;
    to.fill(bits_float(kResultSentinelBits));
    QIR7311_CalculateTo(words.data(), &params, frame.emissivity, frame.tr, to.data());
    for (int n = 0; n < QIR7311_PIXELS; n++) {
        out.f("to", n, to[n]);
    }
    Result image;
    image.fill(bits_float(kResultSentinelBits));
    QIR7311_GetImage(words.data(), &params, image.data());
    for (int n = 0; n < QIR7311_PIXELS; n++) {
        out.f("image", n, image[n]);
    }

    // Repair the record's lists (when they are valid input) and a list of our
    // own with corners, edges and interior pixels, by both rules.
    for (int mode = 0; mode < 2; mode++) {
        if (list_terminated(params.brokenPixels)) {
            run_repair(out, "broken", params.brokenPixels, to, mode, params);
        }
        if (list_terminated(params.outlierPixels)) {
            run_repair(out, "outlier", params.outlierPixels, to, mode, params);
        }
    }
    std::vector<uint16_t> own = {0, 31, 64, 95, 100, 354, 736, 767};
    own.push_back(static_cast<uint16_t>(130 + rng() % 500));
    own.push_back(0xFFFF);
    for (int mode = 0; mode < 3; mode++) {
        run_repair(out, "own", own.data(), to, mode, params);
    }
}

void run_medians(std::mt19937 &rng) {
    const Printer out("median");
    std::uniform_real_distribution<float> value(-300.0f, 300.0f);
    for (int n = 1; n <= 6; n++) {
        for (int r = 0; r < 4; r++) {
            float values[6];
            for (int k = 0; k < n; k++) {
                values[k] = (r == 3) ? static_cast<float>(k % 2) : value(rng);
            }
            char key[32];
            std::snprintf(key, sizeof key, "n%d-r%d", n, r);
            out.f(key, GetMedian(values, n));
            for (int k = 0; k < n; k++) {
                out.f(key, k, values[k]);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    unsigned long seed = 7311;
    for (int a = 1; a < argc; a++) {
        if (std::strcmp(argv[a], "--seed") == 0 && a + 1 < argc) {
            seed = std::strtoul(argv[++a], nullptr, 0);
        } else {
            std::fprintf(stderr, "usage: %s [--seed N]\n", argv[0]);
            return 2;
        }
    }
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    std::printf("corpus seed %lu record-size %zu\n", seed, sizeof(paramsQIR7311));

    for (const ImageCase &image : make_images(rng)) {
        const Printer out(image.id);
        Image words = image.words;
        out.digest("input", words.data(), sizeof words);
        paramsQIR7311 params;
        std::memset(&params, kRecordFill, sizeof params);
        const int status = QIR7311_ExtractParameters(words.data(), &params);
        out.i("status", status);
        print_record(out, params);
        if (status == QIR7311_ERR_EEPROM_INVALID) {
            continue;
        }
        for (const FrameCase &frame : make_frames(params, image.plausible, rng)) {
            run_frame(image.id, frame, params, rng);
        }
    }
    run_medians(rng);
    return 0;
}
