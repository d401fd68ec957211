// The emulator's scene files, on mutated text.
//
// Input: the text of a scene file.
// Properties: a refused scene leaves the scene as it was and says why (the
// line, or the rows missing); an accepted one holds only values its fields
// allow (temperatures above absolute zero, emissivity in (0, 1], ...), and
// written out again it parses to the same scene, to the bit.
#include "fuzz_support.h"
#include "scene.h"

#include <cmath>
#include <string>

namespace {

using qir7311_emu::Scene;

Scene Marked() {
    Scene scene = qir7311_emu::uniform_scene(-1.5f);
    scene.emissivity = 0.5f;
    scene.seed = 12345;
    return scene;
}

bool Same(const Scene &a, const Scene &b) {
    for (int n = 0; n < 768; n++) {
        if (fuzz::Bits(a.object_c[n]) != fuzz::Bits(b.object_c[n])) {
            return false;
        }
    }
    return fuzz::Bits(a.emissivity) == fuzz::Bits(b.emissivity) &&
           fuzz::Bits(a.reflected_c) == fuzz::Bits(b.reflected_c) && fuzz::Bits(a.die_c) == fuzz::Bits(b.die_c) &&
           fuzz::Bits(a.vdd) == fuzz::Bits(b.vdd) && fuzz::Bits(a.noise_counts) == fuzz::Bits(b.noise_counts) &&
           a.seed == b.seed && a.faulty_pixels == b.faulty_pixels;
}

bool Above(float value, float low) {
    return std::isfinite(value) && value > low;
}

// The scene as a file: every float with enough digits to come back exact.
std::string Text(const Scene &s) {
    char buffer[64];
    std::string text;
    auto field = [&](const char *key, double value) {
        std::snprintf(buffer, sizeof buffer, "%s = %.17g\n", key, value);
        text += buffer;
    };
    field("emissivity", s.emissivity);
    field("reflected_c", s.reflected_c);
    field("die_c", s.die_c);
    field("vdd", s.vdd);
    field("noise_counts", s.noise_counts);
    field("seed", s.seed);
    field("faulty_pixels", s.faulty_pixels ? 1 : 0);
    for (int row = 0; row < 24; row++) {
        for (int column = 0; column < 32; column++) {
            std::snprintf(buffer, sizeof buffer, "%.9g%s", s.object_c[row * 32 + column], column < 31 ? "," : "\n");
            text += buffer;
        }
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    Scene scene = Marked();
    std::string error;
    if (!qir7311_emu::parse_scene(text, scene, error)) {
        FUZZ_CHECK(Same(scene, Marked()));
        FUZZ_CHECK(error.rfind("line ", 0) == 0 || error.rfind("expected 24 rows", 0) == 0);
        return 0;
    }
    for (const float t : scene.object_c) {
        FUZZ_CHECK(Above(t, -273.15f));
    }
    FUZZ_CHECK(Above(scene.emissivity, 0.0f) && scene.emissivity <= 1.0f);
    FUZZ_CHECK(Above(scene.reflected_c, -273.15f) && Above(scene.die_c, -273.15f));
    FUZZ_CHECK(Above(scene.vdd, 0.0f) && std::isfinite(scene.noise_counts) && scene.noise_counts >= 0.0f);

    Scene again = Marked();
    FUZZ_CHECK(qir7311_emu::parse_scene(Text(scene), again, error));
    FUZZ_CHECK(Same(again, scene));
    return 0;
}
