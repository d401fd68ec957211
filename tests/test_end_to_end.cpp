// The whole stack against the emulated sensor: the EEPROM read over the bus
// and extracted, frames acquired with the handshake, temperatures computed and
// the listed pixels repaired, with nothing but the library's own calls.
//
// Accuracy: the sensor delivers each reading rounded to an integer, so every
// temperature may be off by the quantisation bound of QuantisationBound()
// (test_measurement_support.h): half a count of each word it depends on,
// times the temperature's slope in that word, plus a small allowance for the
// library's single-precision arithmetic. It is computed per pixel from the
// frame the pixel came from.
#include "calibration_generator.h"
#include "device.h"
#include "test_measurement_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace measurement_test;
using qir7311_emu::control;
using qir7311_emu::Scene;

namespace {

constexpr uint8_t kAddr = qir7311_emu::kDefaultSlaveAddress;

struct Picture {
    std::vector<float> to = std::vector<float>(768, 0.0f);
    std::vector<float> bound = std::vector<float>(768, 0.0f);
    int mode = -1; // what GetCurMode reported
};

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { control().reset(); }

    // Reads the calibration as a host would, through the bus.
    void ReadCalibration(int expectedStatus = 0) {
        uint16_t eeData[832];
        ASSERT_EQ(QIR7311_DumpEE(kAddr, eeData), 0);
        ASSERT_EQ(QIR7311_ExtractParameters(eeData, &params), expectedStatus);
    }

    // Puts the scene in front of the sensor, selects the pattern and
    // resolution, and takes two consecutive frames into one picture. The
    // measurement running when the settings change still uses the old ones,
    // so its frame is passed over.
    Picture Take(const Scene &scene, bool chess, int resolution = 2) {
        Picture picture;
        control().sensor().set_scene(scene);
        EXPECT_EQ(chess ? QIR7311_SetChessMode(kAddr) : QIR7311_SetInterleavedMode(kAddr), 0);
        EXPECT_EQ(QIR7311_SetResolution(kAddr, static_cast<uint8_t>(resolution)), 0);
        Frame frame{};
        EXPECT_GE(QIR7311_GetFrameData(kAddr, frame.data()), 0);
        int previous = -1;
        for (int i = 0; i < 2; i++) {
            const int subPage = QIR7311_GetFrameData(kAddr, frame.data());
            EXPECT_TRUE(subPage == 0 || subPage == 1) << subPage;
            EXPECT_NE(subPage, previous) << "two frames of one subpage in a row";
            previous = subPage;
            EXPECT_EQ((frame[832] >> 12) & 1, chess ? 1 : 0);
            EXPECT_EQ((frame[832] >> 10) & 3, resolution);
            QIR7311_CalculateTo(frame.data(), &params, scene.emissivity, scene.reflected_c,
                                picture.to.data());
            for (int n = 0; n < 768; n++) {
                if (RefOnSubPage(frame.data(), n)) {
                    picture.bound[n] =
                        QuantisationBound(frame, params, scene.emissivity, scene.reflected_c, n);
                }
            }
        }
        picture.mode = QIR7311_GetCurMode(kAddr);
        EXPECT_EQ(picture.mode, chess ? 1 : 0);
        return picture;
    }

    std::vector<int> Listed() const {
        std::vector<int> listed;
        for (const auto *list : {params.brokenPixels, params.outlierPixels}) {
            for (int i = 0; i < 5 && list[i] != 0xFFFF; i++) {
                listed.push_back(list[i]);
            }
        }
        return listed;
    }

    // Every pixel but the listed ones within its bound of the scene.
    void ExpectAccurate(const Picture &picture, const Scene &scene, const std::string &what) {
        const std::vector<int> listed = Listed();
        int failures = 0;
        for (int n = 0; n < 768 && failures < 5; n++) {
            if (std::count(listed.begin(), listed.end(), n)) {
                continue;
            }
            const float error = std::fabs(picture.to[n] - scene.object_c[n]);
            worstError = std::max(worstError, error);
            worstBound = std::max(worstBound, picture.bound[n]);
            if (!(error <= picture.bound[n])) {
                ADD_FAILURE() << what << ": pixel " << n << " measured " << picture.to[n] << ", scene "
                              << scene.object_c[n] << ", bound " << picture.bound[n];
                failures++;
            }
        }
    }

    // The neighbours a repaired value must lie between.
    static std::vector<int> Neighbours(int p, int mode) {
        const int row = p / 32, column = p % 32;
        std::vector<int> out;
        if (mode == 1) {
            for (const int dr : {-1, 1}) {
                for (const int dc : {-1, 1}) {
                    if (row + dr >= 0 && row + dr < 24 && column + dc >= 0 && column + dc < 32) {
                        out.push_back(p + 32 * dr + dc);
                    }
                }
            }
        } else {
            for (const int dc : {-1, 1}) {
                if (column + dc >= 0 && column + dc < 32) {
                    out.push_back(p + dc);
                }
            }
        }
        return out;
    }

    // Repairs the listed pixels in the pattern the sensor reports; each must
    // have read wrong before (the emulated defects are real) and lie between
    // its neighbours after, within their bounds.
    void RepairAndCheck(Picture &picture, const Scene &scene, const std::string &what) {
        const std::vector<int> listed = Listed();
        ASSERT_FALSE(listed.empty());
        for (const int p : listed) {
            EXPECT_FALSE(std::fabs(picture.to[p] - scene.object_c[p]) <= 5 * picture.bound[p])
                << what << ": deviating pixel " << p << " reads right before the repair";
        }
        QIR7311_BadPixelsCorrection(params.brokenPixels, picture.to.data(), picture.mode, &params);
        QIR7311_BadPixelsCorrection(params.outlierPixels, picture.to.data(), picture.mode, &params);
        for (const int p : listed) {
            float lo = INFINITY, hi = -INFINITY, slack = 0.0f;
            for (const int q : Neighbours(p, picture.mode)) {
                lo = std::min(lo, picture.to[q]);
                hi = std::max(hi, picture.to[q]);
                slack = std::max(slack, picture.bound[q]);
            }
            // The gradient rule extends a step, which may carry twice a
            // neighbour's error beyond it.
            EXPECT_GE(picture.to[p], lo - 2 * slack) << what << ": repaired pixel " << p;
            EXPECT_LE(picture.to[p], hi + 2 * slack) << what << ": repaired pixel " << p;
        }
    }

    void TearDown() override {
        if (worstBound > 0.0f) {
            std::printf("worst error %.4f C, worst bound %.4f C\n", worstError, worstBound);
        }
    }

    paramsQIR7311 params{};
    float worstError = 0.0f, worstBound = 0.0f;
};

Scene Uniform(float t, float emissivity, float reflected, float die, float vdd) {
    Scene scene = qir7311_emu::uniform_scene(t);
    scene.emissivity = emissivity;
    scene.reflected_c = reflected;
    scene.die_c = die;
    scene.vdd = vdd;
    return scene;
}

} // namespace

TEST_F(EndToEnd, UniformScenesFromMinus40To300InBothPatterns) {
    ReadCalibration();
    struct {
        float emissivity, reflected, die, vdd;
    } const conditions[] = {{1.0f, 22.0f, 31.0f, 3.3f}, {0.85f, 10.0f, 48.0f, 3.22f}};
    for (const auto &c : conditions) {
        for (const float t : {-40.0f, -20.0f, 0.0f, 25.0f, 37.0f, 60.0f, 120.0f, 200.0f, 300.0f}) {
            const Scene scene = Uniform(t, c.emissivity, c.reflected, c.die, c.vdd);
            for (const bool chess : {false, true}) {
                const std::string what = std::to_string(t) + " C, die " + std::to_string(c.die) +
                                         (chess ? ", chess" : ", interleaved");
                Picture picture = Take(scene, chess);
                ExpectAccurate(picture, scene, what);
                RepairAndCheck(picture, scene, what);
            }
        }
    }
}

TEST_F(EndToEnd, GradientAcrossTheWholeRangeWithDefectsAtTheCorners) {
    // Deviating pixels at two corners, on an edge and inside, none adjacent.
    qir7311_emu::PhysicalCalibration calibration = qir7311_emu::default_physical_calibration();
    calibration.brokenPixels = {0, 767};
    calibration.outlierPixels = {47, 401};
    control().sensor().set_eeprom(qir7311_emu::pack_eeprom(calibration));
    ReadCalibration();
    ASSERT_EQ(Listed().size(), 4u);

    // -40 C in the top left corner to 300 C in the bottom right, linear, so
    // that inside the array the truth at a repaired pixel is what its
    // neighbours give.
    Scene scene;
    for (int n = 0; n < 768; n++) {
        scene.object_c[n] = -40.0f + 340.0f * (0.7f * (n % 32) / 31.0f + 0.3f * (n / 32) / 23.0f);
    }
    scene.emissivity = 0.95f;
    for (const bool chess : {false, true}) {
        const std::string what = chess ? "chess" : "interleaved";
        Picture picture = Take(scene, chess);
        ExpectAccurate(picture, scene, what);
        RepairAndCheck(picture, scene, what);
        // The same repair of the true picture: the measured repair differs
        // from it by at most three times a neighbour's error (a gradient step
        // 2a - b carries 2e + e).
        std::vector<float> truth(scene.object_c.begin(), scene.object_c.end());
        QIR7311_BadPixelsCorrection(params.brokenPixels, truth.data(), picture.mode, &params);
        QIR7311_BadPixelsCorrection(params.outlierPixels, truth.data(), picture.mode, &params);
        for (const int p : Listed()) {
            float slack = 0.0f;
            for (const int q : Neighbours(p, picture.mode)) {
                slack = std::max(slack, picture.bound[q]);
            }
            EXPECT_NEAR(picture.to[p], truth[p], 3 * slack) << what << " repaired pixel " << p;
            const bool inside = p % 32 != 0 && p % 32 != 31 && p / 32 != 0 && p / 32 != 23;
            if (inside) {
                EXPECT_NEAR(picture.to[p], scene.object_c[p], 3 * slack) << what << " repaired pixel " << p;
            }
        }
    }
}

TEST_F(EndToEnd, DefaultSceneAtEveryResolution) {
    ReadCalibration();
    const Scene scene = qir7311_emu::default_scene();
    for (int resolution = 0; resolution < 4; resolution++) {
        for (const bool chess : {false, true}) {
            const std::string what = "resolution " + std::to_string(resolution) + (chess ? ", chess" : "");
            Picture picture = Take(scene, chess, resolution);
            ExpectAccurate(picture, scene, what);
            RepairAndCheck(picture, scene, what);
        }
    }
}
