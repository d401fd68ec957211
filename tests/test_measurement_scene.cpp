// The emulator's scene synthesis, fed straight into the measurement: the raw
// words it produces must measure back to the scene within what rounding to
// integers allows, in every pattern, subpage and resolution.
#include "calibration_generator.h"
#include "scene.h"
#include "test_measurement_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unistd.h>

using namespace measurement_test;
using qir7311_emu::Scene;

namespace {

// Bit 12 of the control word at 832. It is ORed with the resolution code in bits 10 and 11, so
// chess at code 2 is 0x1000 | 0x0800 = 0x1800; with the bit clear, subpages alternate by row.
constexpr uint16_t kChess = 0x1000;

// EXPECT is used because gtest's ASSERT macros return without a value and cannot appear in a
// function that returns one. A failed extraction is therefore recorded, but the caller still
// receives p and carries on.
paramsQIR7311 FactoryCalibration() {
    auto image = qir7311_emu::default_eeprom();
    paramsQIR7311 p{};
    EXPECT_EQ(QIR7311_ExtractParameters(image.data(), &p), 0);
    return p;
}

// Builds one raw frame. The same control word and subpage go both to the synthesis and into words
// 832 and 833, because the measurement learns the pattern, resolution and subpage from the frame
// alone; if the two disagreed, the wrong pixels would be measured. The index matters only for a
// scene with noise.
Frame Synthesize(const paramsQIR7311 &p, const Scene &scene, uint16_t control1, int subPage,
                 uint64_t index = 0) {
    Frame frame{};
    qir7311_emu::synthesize_ram(p, scene, control1, subPage, index, frame.data());
    frame[832] = control1;
    frame[833] = static_cast<uint16_t>(subPage);
    return frame;
}

// Compares n with every slot and looks for no end marker, since a full list has none. An unused
// slot must hold a value outside 0 to 767, or that pixel would silently go unchecked.
bool Listed(const paramsQIR7311 &p, int n) {
    return std::count(std::begin(p.brokenPixels), std::end(p.brokenPixels), n) +
               std::count(std::begin(p.outlierPixels), std::end(p.outlierPixels), n) >
           0;
}

// The two maxima are kept separately and may come from different pixels, so a printed pair is not
// the margin of one pixel.
struct Worst {
    float error = 0.0f, bound = 0.0f;
};

// Measures the frame and checks every pixel of its subpage (the listed
// deviating ones aside) against the scene within its quantisation bound.
void ExpectWithinBound(const paramsQIR7311 &p, const Scene &scene, const Frame &frame, Worst &worst,
                       const std::string &what) {
    // Pixels of the other subpage keep this 0 and are skipped below, so it is never taken for a
    // measurement.
    std::vector<float> to(768, 0.0f);
    QIR7311_CalculateTo(const_cast<uint16_t *>(frame.data()), &p, scene.emissivity, scene.reflected_c,
                        to.data());
    int failures = 0;
    // Stopping after five failures keeps a broad error from flooding the log; the maxima then
    // cover only the pixels reached.
    for (int n = 0; n < 768 && failures < 5; n++) {
        if (!RefOnSubPage(frame.data(), n) || Listed(p, n)) {
            continue;
        }
        const float error = std::fabs(to[n] - scene.object_c[n]);
        const float bound = QuantisationBound(frame, p, scene.emissivity, scene.reflected_c, n);
        // With a NaN error std::max keeps its first argument, so NaN never shows in the maxima;
        // the check below has to catch it.
        worst.error = std::max(worst.error, error);
        worst.bound = std::max(worst.bound, bound);
        // Written as a negation so that NaN fails: error > bound would be false for NaN and let
        // the pixel pass.
        if (!(error <= bound)) {
            ADD_FAILURE() << what << " pixel " << n << ": measured " << to[n] << ", scene "
                          << scene.object_c[n] << ", bound " << bound;
            failures++;
        }
    }
}

struct Conditions {
    float emissivity, reflected_c, die_c, vdd;
};

// The first row is the neutral case: emissivity 1 at the nominal 3.3 V. The other two move the
// supply 0.1 V to either side and put the die once above the reflected temperature (45 against 5)
// and once below it (10 against 60).
const Conditions kConditions[] = {
    {1.0f, 22.0f, 30.0f, 3.3f},
    {0.9f, 5.0f, 45.0f, 3.2f},
    {0.7f, 60.0f, 10.0f, 3.4f},
};

} // namespace

TEST(SceneSynthesis, MeasuresBackWithinQuantisationFromMinus40To300) {
    const float temperatures[] = {-40.0f, -12.5f, 0.0f,   22.0f,  34.0f, 60.0f,
                                  100.0f, 159.9f, 160.0f, 230.0f, 300.0f};
    // Both pairs deduce to the same type, a const char * with a calibration, which the braced list
    // needs in order to be iterated.
    for (const auto &[name, p] :
         {std::pair{"hand", HandCalibration()}, std::pair{"factory", FactoryCalibration()}}) {
        Worst worst;
        for (const Conditions &c : kConditions) {
            for (const float t : temperatures) {
                Scene scene = qir7311_emu::uniform_scene(t);
                scene.emissivity = c.emissivity;
                scene.reflected_c = c.reflected_c;
                scene.die_c = c.die_c;
                scene.vdd = c.vdd;
                for (const uint16_t pattern : {uint16_t{0}, kChess}) {
                    for (int subPage = 0; subPage < 2; subPage++) {
                        // Using the calibration's own resolution makes the supply correction 2^0 =
                        // 1; the other codes are covered by the next test.
                        const uint16_t control1 = static_cast<uint16_t>(pattern | (p.resolutionEE << 10));
                        ExpectWithinBound(p, scene, Synthesize(p, scene, control1, subPage), worst,
                                          std::string(name) + " " + std::to_string(t) + " C, die " +
                                              std::to_string(c.die_c) + ", pattern " +
                                              std::to_string(pattern) + ", subpage " +
                                              std::to_string(subPage));
                    }
                }
            }
        }
        std::printf("%s calibration: worst error %.4f C, worst bound %.4f C\n", name, worst.error,
                    worst.bound);
    }
}

TEST(SceneSynthesis, EveryResolutionAndTheDefaultScene) {
    const paramsQIR7311 p = FactoryCalibration();
    const Scene scene = qir7311_emu::default_scene();
    Worst worst;
    for (int resolution = 0; resolution < 4; resolution++) {
        for (const uint16_t pattern : {uint16_t{0}, kChess}) {
            for (int subPage = 0; subPage < 2; subPage++) {
                const uint16_t control1 = static_cast<uint16_t>(pattern | (resolution << 10));
                const Frame frame = Synthesize(p, scene, control1, subPage);
                // The supply reading follows the resolution code and still
                // measures the scene's supply.
                const float vddBound =
                    0.5f * std::ldexp(1.0f, p.resolutionEE - resolution) / std::abs(p.kVdd) + 1e-6f;
                // Rounding word 810 costs up to half a count, which the correction scales by
                // 2^(resolutionEE - resolution) before the division by kVdd. With resolutionEE 2,
                // code 0 and a kVdd of -3200, that is 0.5 * 4 / 3200 = 0.000625 V. The added 1e-6
                // covers float rounding.
                EXPECT_NEAR(QIR7311_GetVdd(const_cast<uint16_t *>(frame.data()), &p), scene.vdd, vddBound)
                    << resolution;
                ExpectWithinBound(p, scene, frame, worst, "resolution " + std::to_string(resolution));
            }
        }
    }
    std::printf("default scene: worst error %.4f C, worst bound %.4f C\n", worst.error, worst.bound);
}

// Three rounded words feed the ambient temperature: 768, 800 and 810. The bound adds up what half
// a count in each can do, as if all three errors pushed the same way.
TEST(SceneSynthesis, AmbientTemperatureReadsBackWithinHalfACount) {
    const paramsQIR7311 p = FactoryCalibration();
    for (const float die : {-20.0f, 0.0f, 25.0f, 31.0f, 60.0f, 85.0f}) {
        Scene scene = qir7311_emu::uniform_scene(30.0f);
        scene.die_c = die;
        Frame frame = Synthesize(p, scene, static_cast<uint16_t>(p.resolutionEE << 10), 0);
        // Starts above zero to leave room for float rounding, which the count steps do not
        // measure.
        double bound = 1e-4;
        for (const int w : {800, 768, 810}) {
            Frame up = frame, down = frame;
            up[w]++;
            down[w]--;
            // The up and down readings lie two counts apart, so half a count is a quarter of their
            // difference: a gap of 0.04 C adds 0.01 C.
            bound += 0.25 * std::fabs(RefTa(up.data(), p) - RefTa(down.data(), p));
        }
        EXPECT_NEAR(QIR7311_GetTa(frame.data(), &p), die, bound) << die;
    }
}

TEST(SceneSynthesis, NoiseIsSeededPerMeasurementWithTheRequestedSpread) {
    const paramsQIR7311 p = HandCalibration();
    Scene quiet = qir7311_emu::uniform_scene(40.0f);
    // Set before the copy below, so neither scene has pixel faults and the frames differ by noise
    // alone.
    quiet.faulty_pixels = false;
    Scene noisy = quiet;
    noisy.noise_counts = 4.0f;
    noisy.seed = 99;
    const uint16_t control1 = static_cast<uint16_t>(kChess | (p.resolutionEE << 10));

    // Without noise the index must change nothing. With noise, the same seed and index repeat the
    // frame exactly, while changing either one gives another.
    EXPECT_EQ(Synthesize(p, quiet, control1, 0, 1), Synthesize(p, quiet, control1, 0, 2));
    EXPECT_EQ(Synthesize(p, noisy, control1, 0, 5), Synthesize(p, noisy, control1, 0, 5));
    EXPECT_NE(Synthesize(p, noisy, control1, 0, 5), Synthesize(p, noisy, control1, 0, 6));
    Scene reseeded = noisy;
    reseeded.seed = 100;
    EXPECT_NE(Synthesize(p, noisy, control1, 0, 5), Synthesize(p, reseeded, control1, 0, 5));

    const Frame clean = Synthesize(p, quiet, control1, 0);
    const Frame rough = Synthesize(p, noisy, control1, 0, 7);
    double sum = 0.0, squares = 0.0;
    for (int n = 0; n < 768; n++) {
        // The words are signed counts, so they are cast before subtracting: -1 is stored as 0xFFFF
        // and would otherwise count as 65535. All 768 pixels are compared, so noise on one subpage
        // only would give a spread near 2.8 and fail.
        const double d = static_cast<int16_t>(rough[n]) - static_cast<int16_t>(clean[n]);
        sum += d;
        squares += d * d;
    }
    const double mean = sum / 768, spread = std::sqrt(squares / 768 - mean * mean);
    // The mean of 768 samples with spread 4 itself scatters by about 4 / sqrt(768) = 0.14, and the
    // spread by about 0.10, so both tolerances are between three and four times the expected
    // scatter. The fixed seed makes the outcome repeatable.
    EXPECT_NEAR(mean, 0.0, 0.5);
    EXPECT_NEAR(spread, 4.0, 0.4);
}

TEST(SceneSynthesis, ListedPixelsMisbehaveOnlyWhenAsked) {
    paramsQIR7311 p = HandCalibration();
    p.brokenPixels[0] = 300;
    p.outlierPixels[0] = 500;
    // After an extraction that stopped at five, a list has no end marker.
    for (int i = 0; i < 5; i++) {
        // Fills the slots with 500, 503, 506, 509 and 512, spaced so that healthy pixels lie
        // between the outliers and a spill onto a neighbour would show.
        p.outlierPixels[i] = static_cast<uint16_t>(500 + 3 * i);
    }
    Scene scene = qir7311_emu::uniform_scene(25.0f);
    const uint16_t control1 = static_cast<uint16_t>(p.resolutionEE << 10);
    // Relies on faulty_pixels being on by default; it is switched off only for the second frame.
    const Frame faulty = Synthesize(p, scene, control1, 0);
    scene.faulty_pixels = false;
    const Frame healthy = Synthesize(p, scene, control1, 0);
    // A broken pixel reads the largest positive count, 32767, whatever the scene; an outlier
    // instead keeps following the scene, 240 counts too high.
    EXPECT_EQ(faulty[300], 0x7FFF);
    for (int i = 0; i < 5; i++) {
        const int n = 500 + 3 * i;
        EXPECT_EQ(static_cast<int16_t>(faulty[n]) - static_cast<int16_t>(healthy[n]), 240) << n;
    }
    // Runs to 832 rather than 768 so that the auxiliary words are compared too: a fault there
    // would shift every pixel.
    for (int n = 0; n < 832; n++) {
        if (n != 300 && (n < 500 || n > 512 || (n - 500) % 3 != 0)) {
            ASSERT_EQ(faulty[n], healthy[n]) << n;
        }
    }
}

TEST(SceneSynthesis, DefaultSceneShowsFaceMugAndColdDrink) {
    const Scene scene = qir7311_emu::default_scene();
    auto at = [&](int row, int column) { return scene.object_c[row * 32 + column]; };
    EXPECT_NEAR(at(9, 8), 34.0f, 1.0f);   // cheek
    EXPECT_NEAR(at(16, 23), 60.0f, 0.5f); // mug
    EXPECT_NEAR(at(14, 29), 5.0f, 0.5f);  // drink
    EXPECT_NEAR(at(2, 20), 23.0f, 1.0f);  // room
    // Searching the whole image shows that nothing is colder than the drink or hotter than the
    // mug, which the single points above cannot.
    const auto [coldest, hottest] = std::minmax_element(scene.object_c.begin(), scene.object_c.end());
    EXPECT_NEAR(*coldest, 5.0f, 0.5f);
    EXPECT_NEAR(*hottest, 60.0f, 0.5f);
    // The room warms toward the top.
    EXPECT_GT(at(0, 18), at(23, 31) + 1.0f);
}

// ---- Scene files -------------------------------------------------------------------

namespace {

// Each cell is row + column / 2, so its value tells its position: row 23, column 31 holds 38.5.
// Halves are exact in binary and in the printed decimals, so the tests can compare with EXPECT_EQ.
// The last column ends in a newline with no separator before it.
std::string Grid(const std::string &separator, int rows = 24, int columns = 32) {
    std::string text;
    for (int row = 0; row < rows; row++) {
        for (int column = 0; column < columns; column++) {
            text += std::to_string(row + column * 0.5) + (column + 1 < columns ? separator : "\n");
        }
    }
    return text;
}

} // namespace

TEST(SceneFile, ParsesPlainTextAndCsvWithCommentsAndKeys) {
    struct {
        const char *what;
        std::string text;
    } const cases[] = {
        {"whitespace", Grid(" ")},
        {"tabs", Grid("\t")},
        {"csv", Grid(",")},
        {"csv with spaces, comments and CRLF",
         "# a test scene\r\n\r\n" + Grid(", ") + "# trailing comment\n"},
    };
    for (const auto &c : cases) {
        Scene scene;
        // No grid cell is negative, so a cell the parser failed to write would stand out, even the
        // first, whose proper value is 0.
        scene.object_c.fill(-1.0f);
        std::string error;
        ASSERT_TRUE(qir7311_emu::parse_scene(c.text, scene, error)) << c.what << ": " << error;
        EXPECT_EQ(scene.object_c[0], 0.0f) << c.what;
        EXPECT_EQ(scene.object_c[31], 15.5f) << c.what;
        EXPECT_EQ(scene.object_c[767], 23.0f + 15.5f) << c.what;
        EXPECT_EQ(scene.emissivity, Scene{}.emissivity) << c.what;
    }

    Scene scene;
    std::string error;
    // Covers each accepted separator (equals sign, colon, comma, blank), an upper-case key, a
    // comment after a value, and keys both before and after the grid.
    const std::string text = "emissivity = 0.93\nreflected_c: 18.5\ndie_c,41\nVDD 3.25  # volts\n" +
                             Grid(" ") + "noise_counts=2.5\nseed = 12\nfaulty_pixels = 0\n";
    ASSERT_TRUE(qir7311_emu::parse_scene(text, scene, error)) << error;
    EXPECT_EQ(scene.emissivity, 0.93f);
    EXPECT_EQ(scene.reflected_c, 18.5f);
    EXPECT_EQ(scene.die_c, 41.0f);
    EXPECT_EQ(scene.vdd, 3.25f);
    EXPECT_EQ(scene.noise_counts, 2.5f);
    EXPECT_EQ(scene.seed, 12u);
    EXPECT_FALSE(scene.faulty_pixels);
}

// Malformed rows still hold 32 entries where the count is not the point: "12 x " plus 30 cells
// leaves only the x to complain about.
TEST(SceneFile, RejectsMalformedFilesAndKeepsTheScene) {
    struct {
        std::string text, message;
    } const cases[] = {
        {Grid(" ", 23), "expected 24 rows of temperatures, found 23"},
        {Grid(" ", 25), "line 25: more than 24 rows"},
        {Grid(" ", 1, 31) + Grid(" ", 23), "line 1: expected 32 temperatures, found 31"},
        {"12 x " + Grid(" ", 1, 30) + Grid(" ", 23), "line 1: 'x' is not a temperature"},
        {"-300 " + Grid(" ", 1, 31) + Grid(" ", 23),
         "line 1: '-300' is not a temperature above absolute zero"},
        // Finite as a double, infinite as the float the scene keeps.
        {"1e39 " + Grid(" ", 1, 31) + Grid(" ", 23), "line 1: '1e39' is not a temperature"},
        {"vdd = 1e300\n" + Grid(" "), "line 1: 'vdd' needs a number"},
        {"emissivity = 1.5\n" + Grid(" "), "line 1: emissivity must lie in (0, 1]"},
        {"colour = red\n" + Grid(" "), "line 1: 'colour' needs a number"},
        {"colour = 3\n" + Grid(" "), "line 1: unknown key 'colour'"},
        {"seed = 1.5\n" + Grid(" "), "line 1: seed must be an integer"},
        {"vdd\n" + Grid(" "), "line 1: 'vdd' has no value"},
    };
    for (const auto &c : cases) {
        // The 23-row case is only known to be short at the end of the text. Had its rows been
        // stored as they were read, cell 5 would hold 2.5 instead of 12.
        Scene scene = qir7311_emu::uniform_scene(12.0f);
        std::string error;
        EXPECT_FALSE(qir7311_emu::parse_scene(c.text, scene, error)) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << "got: " << error;
        EXPECT_EQ(scene.object_c[5], 12.0f);
    }
}

TEST(SceneFile, LoadsFromDiskAndNamesTheFileOnFailure) {
    // A writable array, because mkstemp replaces the X characters in place. The descriptor is
    // closed at once since the file is reopened by name; each stream below is a temporary, so its
    // text is flushed before the load.
    char path[] = "/tmp/qir7311-scene-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    { std::ofstream(path) << "die_c = 28\n" << Grid(","); }
    Scene scene;
    std::string error;
    EXPECT_TRUE(qir7311_emu::load_scene_file(path, scene, error)) << error;
    EXPECT_EQ(scene.die_c, 28.0f);
    EXPECT_EQ(scene.object_c[33], 1.5f);
    { std::ofstream(path) << Grid(",", 3); }
    EXPECT_FALSE(qir7311_emu::load_scene_file(path, scene, error));
    // rfind with position 0 can match only at the start, so this requires the message to begin
    // with the path.
    EXPECT_EQ(error.rfind(path, 0), 0u) << error;
    // Cleans up and also sets up the last case, a path that no longer exists.
    unlink(path);
    EXPECT_FALSE(qir7311_emu::load_scene_file(path, scene, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}
