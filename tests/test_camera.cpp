// The C++ API against the emulated sensor, its stream in the emulator's
// virtual time: pictures of a known scene with the camera's settings, the
// repair, a stream in a range-for with its counts, stops, the refusals, and
// each failure reaching the caller as the exception of its status.
#include "bus_test_support.h"
#include "virtual_clock.h"
#include "calibration_generator.h"
#include "camera_access.h"
#include "qir7311/camera.hpp"
#include "scene.h"

#include <cerrno>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using qir7311::Camera;
using qir7311::Picture;

using bus_test::VirtualClock;
using qir7311_emu::control;

namespace {

// A uniform 40 C surface of emissivity 0.8 reflecting 22 C, seen by a die at
// 30 C: the camera's default reflected temperature (ambient - 8 C) is right.
constexpr float kObject = 40.0f;
constexpr float kSceneEmissivity = 0.8f;
constexpr float kDie = 30.0f;

class CameraTest : public bus_test::BusTest {
  protected:
    void SetUp() override {
        BusTest::SetUp();
        control().adapter().set_log_limits(0, 0);
        auto scene = qir7311_emu::uniform_scene(kObject);
        scene.emissivity = kSceneEmissivity;
        scene.reflected_c = 22.0f;
        scene.die_c = kDie;
        control().sensor().set_scene(scene);
    }

    Camera open(const Camera::Options &options = Camera::Options()) {
        return qir7311::CameraAccess::open("/dev/i2c-1", bus_test::kAddr, options, &clock);
    }

    // The largest distance of a pixel (but `skip`) from `value`.
    static float spread(const Picture &picture, float value, int skip = -1) {
        float worst = 0;
        for (int i = 0; i < qir7311::kPixels; ++i) {
            if (i != skip) {
                worst = std::max(worst, std::fabs(picture.temperatures[static_cast<size_t>(i)] - value));
            }
        }
        return worst;
    }

    VirtualClock clock;
};

TEST_F(CameraTest, PicturesFollowTheSettings) {
    Camera camera = open();
    EXPECT_EQ(camera.emissivity(), qir7311::kDefaultEmissivity);
    EXPECT_FALSE(camera.reflected_temperature());
    EXPECT_TRUE(camera.repair());
    EXPECT_EQ(camera.calibration_status(), 0);

    // At the default emissivity, 0.95, the surface of 0.8 reads too cold.
    const Picture first = camera.read_picture();
    EXPECT_LT(first.at(12, 16), kObject - 1.0f);
    EXPECT_GT(first.at(12, 16), kObject - 5.0f);
    EXPECT_NEAR(first.ambient, kDie, 0.1f);
    const auto age = std::chrono::system_clock::now() - first.time;
    EXPECT_LT(std::chrono::abs(age), std::chrono::seconds(60));

    camera.set_emissivity(kSceneEmissivity);
    const Picture right = camera.read_picture();
    EXPECT_LT(spread(right, kObject), 0.1f);
    EXPECT_GT(right.frame, 0u);

    // A reflected temperature of its own counts for the fifth of the
    // radiation that the surface reflects.
    camera.set_reflected_temperature(0.0f);
    EXPECT_EQ(camera.reflected_temperature(), std::optional<float>(0.0f));
    EXPECT_GT(camera.read_picture().at(12, 16), kObject + 1.0f);
    camera.set_reflected_temperature(std::nullopt);
    EXPECT_LT(spread(camera.read_picture(), kObject), 0.1f);

    // Unrepaired, the calibration's broken pixel reads what a stuck pixel does.
    const int broken = qir7311_emu::default_physical_calibration().brokenPixels.at(0);
    camera.set_repair(false);
    const Picture raw = camera.read_picture();
    EXPECT_GT(std::fabs(raw.temperatures[static_cast<size_t>(broken)] - kObject), 5.0f);
    // Nothing else is repaired than the calibration's broken and outlier pixel.
    int off = 0;
    for (float t : raw.temperatures) {
        off += std::fabs(t - kObject) > 0.1f;
    }
    EXPECT_EQ(off, 2);
}

TEST_F(CameraTest, TheRefreshRateReachesTheSensorEvenMidStream) {
    Camera camera = open();
    EXPECT_EQ(camera.refresh_rate(), QIR7311_GetRefreshRate(bus_test::kAddr));
    camera.set_refresh_rate_hz(8);
    EXPECT_EQ(camera.refresh_rate(), 4);
    EXPECT_EQ(QIR7311_GetRefreshRate(bus_test::kAddr), 4);
    camera.read_picture();

    auto stream = camera.stream();
    Picture picture;
    ASSERT_TRUE(stream.next(picture));
    // 16 Hz: a frame read at the default 400 kHz takes about 37 ms, so 32
    // would overtake every read.
    camera.set_refresh_rate(5);
    EXPECT_EQ(camera.refresh_rate_hz(), 16.0);
    EXPECT_EQ(QIR7311_GetRefreshRate(bus_test::kAddr), 5);
    camera.set_emissivity(kSceneEmissivity);
    // The settings of the moment of taking: pictures dropped meanwhile aside,
    // the next one already has the new emissivity.
    ASSERT_TRUE(stream.next(picture));
    EXPECT_LT(spread(picture, kObject), 0.1f);
}

TEST_F(CameraTest, BadSettingsAreRefusedAndChangeNothing) {
    Camera camera = open();
    const int rate = camera.refresh_rate();
    for (float e : {0.0f, -0.5f, 1.01f, NAN}) {
        EXPECT_THROW(camera.set_emissivity(e), std::invalid_argument) << e;
    }
    for (float tr : {-273.15f, -300.0f, 1000.0f, NAN, INFINITY}) {
        EXPECT_THROW(camera.set_reflected_temperature(tr), std::invalid_argument) << tr;
    }
    for (int code : {-1, 8}) {
        EXPECT_THROW(camera.set_refresh_rate(code), std::invalid_argument) << code;
    }
    for (double hz : {0.0, 3.0, 128.0}) {
        EXPECT_THROW(camera.set_refresh_rate_hz(hz), std::invalid_argument) << hz;
    }
    EXPECT_EQ(camera.emissivity(), qir7311::kDefaultEmissivity);
    EXPECT_FALSE(camera.reflected_temperature());
    EXPECT_EQ(camera.refresh_rate(), rate);
    EXPECT_EQ(QIR7311_GetRefreshRate(bus_test::kAddr), rate);
    camera.set_emissivity(1.0f); // the upper bound is allowed
    EXPECT_EQ(camera.emissivity(), 1.0f);
}

TEST_F(CameraTest, AStreamIteratesInOrderAndCounts) {
    Camera camera = open();
    auto stream = camera.stream();
    std::vector<Picture> pictures;
    for (const Picture &picture : stream) {
        pictures.push_back(picture);
        if (pictures.size() == 10) {
            break;
        }
    }
    ASSERT_EQ(pictures.size(), 10u);
    for (size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_GT(pictures[i].frame, pictures[i - 1].frame + 1) << i; // two frames each
        EXPECT_GE(pictures[i].monotonic, pictures[i - 1].monotonic) << i;
        EXPECT_GE(pictures[i].time, pictures[i - 1].time) << i;
    }
    EXPECT_NEAR(pictures.back().ambient, kDie, 0.1f);
    const auto counts = stream.counts();
    EXPECT_TRUE(counts.running);
    EXPECT_GE(counts.frames, 2 * counts.pictures);
    // Taken, dropped or still queued (four at most): every pair is accounted for.
    EXPECT_GE(counts.pictures, 10 + counts.dropped);
    EXPECT_LE(counts.pictures, 10 + counts.dropped + Camera::Options().queue_size);
    EXPECT_EQ(counts.overtaken, 0u);
    EXPECT_EQ(counts.failed, 0u);

    stream.stop();
    const auto stopped = stream.counts();
    EXPECT_FALSE(stopped.running);
    EXPECT_GE(stopped.pictures, counts.pictures); // this stream's, kept after the stop
    Picture after;
    EXPECT_FALSE(stream.next(after));
    EXPECT_EQ(stream.begin(), stream.end());
    // The camera reads again once its stream has stopped.
    EXPECT_NEAR(camera.read_picture().ambient, kDie, 0.1f);
}

// Transient faults cost frames, not the stream, and each is counted as what it was.
TEST_F(CameraTest, RetriedFaultsAreCountedAsWhatTheyWere) {
    struct Case {
        const char *name;
        bool overtake; // else two transfers fail
        uint64_t overtaken, failed;
    };
    // The library tries five times: ten overtaken RAM reads are two -8s.
    const Case cases[] = {{"overtaken twice", true, 2, 0}, {"two transfers fail", false, 0, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        control().reset();
        control().adapter().set_log_limits(0, 0);
        Camera camera = open();
        const uint64_t next = control().adapter().transfer_count();
        if (c.overtake) {
            control().faults().overtakeReads = 10;
        } else {
            control().faults().failTransfers = {next + 30, next + 60};
        }
        testing::internal::CaptureStdout(); // the library's "I2C Read Error!" lines
        auto stream = camera.stream();
        int taken = 0;
        for (const Picture &picture : stream) {
            (void)picture;
            if (++taken == 20) {
                break;
            }
        }
        stream.stop();
        testing::internal::GetCapturedStdout();
        const auto counts = stream.counts();
        EXPECT_EQ(counts.overtaken, c.overtaken);
        EXPECT_EQ(counts.failed, c.failed);
    }
}

TEST_F(CameraTest, AStopEndsTheIterationFromInsideOrAnotherThread) {
    Camera camera = open();
    {
        auto stream = camera.stream();
        int taken = 0;
        for (const Picture &picture : stream) {
            (void)picture;
            if (++taken == 3) {
                stream.stop(); // the pictures still queued are not delivered
            }
        }
        EXPECT_EQ(taken, 3);
    }
    auto stream = camera.stream();
    int taken = 0;
    std::thread stopper;
    for (const Picture &picture : stream) {
        (void)picture;
        if (++taken == 2) {
            stopper = std::thread([&stream] { stream.stop(); });
            stopper.join();
        }
        ASSERT_LT(taken, 1000);
    }
    EXPECT_EQ(taken, 2);
}

TEST_F(CameraTest, OneReaderAtATime) {
    Camera camera = open();
    auto stream = camera.stream();
    EXPECT_THROW(camera.read_picture(), std::logic_error);
    EXPECT_THROW(camera.stream(), std::logic_error);
    Picture picture;
    EXPECT_TRUE(stream.next(picture)); // the refusals left the stream alone
    // A moved stream is the same stream; the one moved from is empty.
    auto moved = std::move(stream);
    EXPECT_FALSE(stream.next(picture));
    EXPECT_TRUE(moved.next(picture));
    moved.stop();
    EXPECT_NO_THROW(camera.stream());
}

// Faults while reading reach the caller of read_picture() and the stream's
// taker as the exception of the library's status, after the pictures read before.
TEST_F(CameraTest, FailuresWhileReadingThrowTheirStatus) {
    struct Case {
        const char *name;
        void (*inject)(qir7311_emu::Faults &);
        int code;
        const char *words;
        bool (*ofClass)(const qir7311::Error &);
    };
    const Case cases[] = {
        {"every read overtaken",
         [](qir7311_emu::Faults &f) { f.overtakeReads = qir7311_emu::Faults::kForever; },
         QIR7311_ERR_FRAME_OVERTAKEN, "reading a frame (address 0x33 on /dev/i2c-1): no consistent frame",
         [](const qir7311::Error &e) {
             return dynamic_cast<const qir7311::FrameOvertakenError *>(&e) != nullptr;
         }},
        {"the bus dies", [](qir7311_emu::Faults &f) { f.failRegisters = {QIR7311_STATUS_REGISTER}; },
         QIR7311_ERR_I2C,
         "reading a frame: I2C transfer to address 0x33 on /dev/i2c-1 failed (the sensor answered before",
         [](const qir7311::Error &e) { return dynamic_cast<const qir7311::I2CError *>(&e) != nullptr; }},
        {"no measurement completes", [](qir7311_emu::Faults &f) { f.noNewData = true; },
         QIR7311_ERR_NO_NEW_DATA, "no measurement within 5 s",
         [](const qir7311::Error &e) {
             return dynamic_cast<const qir7311::NoNewDataError *>(&e) != nullptr;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool streaming : {false, true}) {
            SCOPED_TRACE(streaming ? "stream" : "read_picture");
            control().reset();
            control().adapter().set_log_limits(0, 0);
            Camera camera = open();
            c.inject(control().faults());
            try {
                testing::internal::CaptureStdout();
                if (streaming) {
                    for (const Picture &picture : camera.stream()) {
                        (void)picture;
                    }
                } else {
                    camera.read_picture();
                }
                testing::internal::GetCapturedStdout();
                ADD_FAILURE() << "no exception";
            } catch (const qir7311::Error &error) {
                testing::internal::GetCapturedStdout();
                EXPECT_EQ(error.code(), c.code);
                EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
                EXPECT_TRUE(c.ofClass(error)) << error.what();
            }
        }
    }
}

TEST_F(CameraTest, OpeningFailuresThrowTheirStatus) {
    auto withPixels = [](int broken) {
        auto cal = qir7311_emu::default_physical_calibration();
        cal.brokenPixels.clear();
        cal.outlierPixels.clear();
        for (int i = 0; i < broken; ++i) {
            cal.brokenPixels.push_back(100 + 40 * i); // none adjacent to another
        }
        return qir7311_emu::pack_eeprom(cal);
    };
    auto invalid = qir7311_emu::default_eeprom();
    invalid[10] |= 0x0040;

    // The calibration's defects: refused when strict, opened otherwise.
    control().sensor().set_eeprom(withPixels(5));
    try {
        open();
        ADD_FAILURE() << "five broken pixels accepted";
    } catch (const qir7311::BrokenPixelsError &error) {
        EXPECT_EQ(error.code(), QIR7311_ERR_BROKEN_PIXELS);
        EXPECT_STREQ(error.what(), "calibration: more than four broken pixels");
    }
    Camera::Options lenient;
    lenient.strict = false;
    EXPECT_EQ(open(lenient).calibration_status(), QIR7311_ERR_BROKEN_PIXELS);
    control().sensor().set_eeprom(invalid);
    EXPECT_THROW(open(lenient), qir7311::EEPROMInvalidError);

    // No sensor at the address.
    control().sensor().set_eeprom(qir7311_emu::default_eeprom());
    try {
        qir7311::CameraAccess::open("/dev/i2c-1", 0x34, Camera::Options(), &clock);
        ADD_FAILURE() << "no sensor at 0x34 went unnoticed";
    } catch (const qir7311::I2CError &error) {
        EXPECT_EQ(error.code(), QIR7311_ERR_I2C);
        EXPECT_STREQ(error.what(), "reading the EEPROM: I2C transfer to address 0x34 on /dev/i2c-1 failed "
                                   "(no sensor at this address?)");
    }
    // One bus per process: the descriptor is open now.
    EXPECT_THROW(Camera(7), std::invalid_argument);
    EXPECT_THROW(Camera(1, 0x80), std::invalid_argument);
}

TEST_F(CameraTest, AMissingAdapterNodeKeepsItsReason) {
    EXPECT_IN_FRESH_PROCESS([](bus_test::Checks &checks) {
        control().faults().nodeMissing = true;
        try {
            Camera camera(1);
            checks.that(false, "a missing node opened");
        } catch (const qir7311::DeviceOpenError &error) {
            checks.equal(error.code(), QIR7311_ERR_I2C, "the code");
            checks.equal(error.reason(), ENOENT, "the reason");
            checks.that(std::string(error.what())
                                .find("cannot open the I2C adapter device /dev/i2c-1: no such node") == 0,
                        "the message");
        }
    });
}

// Each status is its own class, with the words the Python package uses.
TEST(CameraErrors, EachStatusThrowsItsClass) {
    struct Case {
        int code;
        const char *meaning;
        void (*expect)(int);
    };
    const Case cases[] = {
        {-1, "I2C transfer failed, or the I2C adapter device failed to open",
         [](int c) { EXPECT_THROW(qir7311::throw_error(c, "x"), qir7311::I2CError); }},
        {-3, "more than four broken pixels",
         [](int c) { EXPECT_THROW(qir7311::throw_error(c, "x"), qir7311::BrokenPixelsError); }},
        {-4, "more than four outlier pixels",
         [](int c) { EXPECT_THROW(qir7311::throw_error(c, "x"), qir7311::OutlierPixelsError); }},
        {-5, "more than four deviating (broken or outlier) pixels in all",
         [](int c) { EXPECT_THROW(qir7311::throw_error(c, "x"), qir7311::DeviatingPixelsError); }},
        {-6, "two deviating pixels are adjacent",
         [](int c) { EXPECT_THROW(qir7311::throw_error(c, "x"), qir7311::AdjacentPixelsError); }},
        {-7, "EEPROM marked invalid",
         [](int c) { EXPECT_THROW(qir7311::throw_error(c, "x"), qir7311::EEPROMInvalidError); }},
        {-8, "no consistent frame within the allowed tries (each read was overtaken by a newer measurement)",
         [](int c) { EXPECT_THROW(qir7311::throw_error(c, "x"), qir7311::FrameOvertakenError); }},
        {-9, "the sensor answered but produced no measurement within 5 s",
         [](int c) { EXPECT_THROW(qir7311::throw_error(c, "x"), qir7311::NoNewDataError); }},
        {QIR7311_FRAME_DAMAGED, "a frame whose words cannot come from the sensor (a read cut short)",
         [](int c) { EXPECT_THROW(qir7311::throw_error(c, "x"), qir7311::FrameDamagedError); }},
        {-2, "unknown status", [](int c) { EXPECT_THROW(qir7311::throw_error(c, "x"), qir7311::Error); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        c.expect(c.code);
        try {
            qir7311::throw_error(c.code, "reading");
        } catch (const qir7311::Error &error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_STREQ(error.meaning(), c.meaning);
            EXPECT_EQ(std::string(error.what()), std::string("reading: ") + c.meaning);
        }
    }
}

} // namespace
