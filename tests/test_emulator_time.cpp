// The emulator's time: the bus time of every transfer, measurements at the
// refresh rate in the readout pattern in force and to the bit of their
// synthesis from the EEPROM's calibration, and real-time pacing (polls held,
// transfers lasting their bus time on the wall clock).
#include "emulator_test_support.h"

#include "calibration_generator.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using bus_test::kAddr;
using qir7311_emu::control;
namespace emu = qir7311_emu;

namespace {

class EmulatorTime : public bus_test::BusTest {};

// Bits on the wire: a start (or repeated start) and the address byte for each
// message, 9 per register or data byte, the stop; at the configured clock.
TEST_F(EmulatorTime, EveryTransferCostsItsBusTime) {
    struct Case {
        uint32_t hz;
        uint16_t readWords; // 0xFFFF: a write
        uint64_t bits;
    };
    for (const Case c : {Case{100000, 1, 57}, Case{400000, 0xFFFF, 47}, Case{400000, 0, 39},
                         Case{1000000, 832, 15015}, Case{3400000, 2, 75}}) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz, " + std::to_string(c.bits) + " bits");
        control().reset();
        control().adapter().set_bus_clock(c.hz);
        std::vector<uint16_t> data(832);
        if (c.readWords == 0xFFFF) {
            ASSERT_EQ(QIR7311_I2CWrite(kAddr, 0x800F, 0), 0);
        } else {
            ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x2400, c.readWords, data.data()), 0);
        }
        EXPECT_EQ(control().adapter().bus_bits(), c.bits);
        const auto &t = control().adapter().log().at(0);
        EXPECT_EQ((t.end - t.start).count(), c.bits * (1'000'000'000'000ull / c.hz));
        EXPECT_EQ(control().sensor().now(), t.end);
    }
}

TEST_F(EmulatorTime, MeasurementsCompleteAtTheRefreshRate) {
    for (int code = 0; code <= 7; code++) {
        SCOPED_TRACE(code);
        control().reset();
        control().sensor().set_control_register(static_cast<uint16_t>(0x1801 | code << 7));
        control().sensor().complete_measurement();
        const auto first = control().sensor().now();
        control().sensor().complete_measurement();
        const double seconds = static_cast<double>((control().sensor().now() - first).count()) * 1e-12;
        EXPECT_DOUBLE_EQ(seconds, 2.0 * std::pow(2.0, -code));
        EXPECT_EQ(control().sensor().measurements(), 2u);
    }
}

// A measurement rewrites exactly the pixels of its subpage in the readout
// pattern in force, and the auxiliary words; status names the subpage.
TEST_F(EmulatorTime, MeasurementsRewriteTheirSubpageOfThePattern) {
    struct Case {
        const char *name;
        uint16_t control;
        bool (*onSubpage)(int n, int subpage);
    };
    const Case cases[] = {
        {"chess", 0x1901, [](int n, int s) { return (n / 32 + n % 32) % 2 == s; }},
        {"interleaved", 0x0901, [](int n, int s) { return (n / 32) % 2 == s; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        control().reset();
        control().sensor().set_control_register(c.control);
        control().sensor().complete_measurement();
        control().sensor().complete_measurement();
        emu::Scene scene = emu::uniform_scene(45.0f);
        scene.faulty_pixels = false;
        scene.die_c = 38.0f;
        scene.vdd = 3.25f;
        control().sensor().set_scene(scene);

        for (const int subpage : {0, 1}) {
            const auto before = control().sensor().ram();
            control().sensor().complete_measurement();
            EXPECT_EQ(control().sensor().status_register() & 0x0009, 0x0008 | subpage);
            int changed = 0, strays = 0;
            for (int n = 0; n < 768; n++) {
                const bool differs = control().sensor().ram()[n] != before[n];
                changed += differs && c.onSubpage(n, subpage);
                strays += differs && !c.onSubpage(n, subpage);
            }
            EXPECT_EQ(changed, 384) << "subpage " << subpage;
            EXPECT_EQ(strays, 0) << "subpage " << subpage;
            if (subpage == 0) {
                EXPECT_NE(control().sensor().ram()[800], before[800]) << "PTAT word not rewritten";
                EXPECT_NE(control().sensor().ram()[810], before[810]) << "supply word not rewritten";
            }
        }
    }
}

// A sensor that measures with the same settings again and again computes
// only the noise of each measurement: its RAM is still the synthesis of that
// measurement to the bit, through changes of resolution, pattern and scene.
TEST_F(EmulatorTime, MeasurementsAreTheSynthesisToTheBit) {
    emu::Scene noisy = emu::default_scene();
    noisy.noise_counts = 3.0f;
    noisy.seed = 7;
    const struct {
        uint16_t control;
        bool newScene;
    } steps[] = {{0x1901, false}, {0x1901, false}, {0x1101, false}, {0x0901, false},
                 {0x0901, true},  {0x1D01, false}, {0x1901, false}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.control);
        if (step.newScene) {
            control().sensor().set_scene(noisy);
        }
        control().sensor().set_control_register(step.control);
        control().sensor().complete_measurement();
        emu::RamImage expected{};
        // Two syntheses fill the RAM at power-on; measurement k is number k + 1.
        emu::synthesize_ram(control().sensor().calibration(), control().sensor().scene(), step.control,
                            control().sensor().last_subpage(), control().sensor().measurements() + 1,
                            expected.data());
        const bool chess = step.control & 0x1000;
        int differing = 0;
        for (int n = 0; n < 832; n++) {
            const bool own = n >= 768 || (chess ? (n / 32 + n % 32) % 2 : (n / 32) % 2) ==
                                             control().sensor().last_subpage();
            differing += own && control().sensor().ram()[n] != expected[n];
        }
        EXPECT_EQ(differing, 0);
    }
}

// The EEPROM is served as set; measurements come from its decoded record, or
// from the built-in image's when the image is marked invalid.
TEST_F(EmulatorTime, MeasurementsUseTheEepromsCalibration) {
    const paramsQIR7311 builtIn = control().sensor().calibration();
    auto image = emu::default_eeprom();
    image[48] = static_cast<uint16_t>(image[48] + 300); // another gain reference
    control().sensor().set_eeprom(image);
    EXPECT_NE(control().sensor().calibration().gainEE, builtIn.gainEE);

    image[10] |= 0x0040; // marked invalid
    control().sensor().set_eeprom(image);
    EXPECT_EQ(std::memcmp(&control().sensor().calibration(), &builtIn, sizeof builtIn), 0);
    emu::EepromImage eeData{};
    ASSERT_EQ(QIR7311_DumpEE(kAddr, eeData.data()), 0);
    EXPECT_EQ(eeData, image);
}

// In real time the emulator holds a status poll that finds no new data, so a
// polling host does not spin; a single status read (the handshake's after the
// RAM) is no poll and returns at its bus time, as on a real bus. The wire face
// tells them apart.
TEST(SensorWire, OnlyRepeatedIdleStatusReadsArePolls) {
    emu::Faults faults;
    emu::Sensor chip(faults);
    const emu::picoseconds bit = std::chrono::microseconds(1);
    emu::picoseconds at = chip.now();
    // One transfer: the two address bytes, then a read of `words` words, or a
    // write of `value`; the status read's word is sampled 38 bits in.
    const auto transfer = [&](uint16_t address, uint16_t words, int value = -1) {
        uint8_t bytes[1664] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
                               static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
        const uint16_t written = value < 0 ? 2 : 4;
        chip.message(emu::kDefaultSlaveAddress, false, bytes, written, at, bit);
        at += bit * (10 + 9 * written);
        chip.end_message(at);
        if (value < 0) {
            chip.message(emu::kDefaultSlaveAddress, true, bytes, static_cast<uint16_t>(2 * words), at, bit);
            at += bit * (10 + 18 * words);
            chip.end_message(at);
        }
        at += bit;
        chip.run_until(at);
        return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    };
    constexpr uint16_t kStatus = QIR7311_STATUS_REGISTER;

    transfer(kStatus, 1);
    EXPECT_FALSE(chip.idle_status_poll()) << "a first status read";
    transfer(kStatus, 1);
    EXPECT_TRUE(chip.idle_status_poll()) << "the second in a row";
    transfer(QIR7311_RAM_ADDRESS, 832);
    transfer(kStatus, 1);
    EXPECT_FALSE(chip.idle_status_poll()) << "the status read after the RAM";
    transfer(kStatus, 1);
    EXPECT_TRUE(chip.idle_status_poll());
    transfer(kStatus, 0, 0x0030);
    transfer(kStatus, 1);
    EXPECT_FALSE(chip.idle_status_poll()) << "after a write";
    transfer(kStatus, 1);
    EXPECT_TRUE(chip.idle_status_poll());
    chip.transfer_refused(); // the host sent something that a fault kept from the sensor
    transfer(kStatus, 1);
    EXPECT_FALSE(chip.idle_status_poll()) << "after a refused transfer";

    // A poll whose word is sampled just before a measurement completes, and
    // that ends after it: it saw nothing, but the next poll will.
    at = chip.next_measurement() - bit * 97;
    transfer(kStatus, 1);
    EXPECT_EQ(transfer(kStatus, 1) & emu::kStatusNewData, 0);
    EXPECT_FALSE(chip.idle_status_poll()) << "a measurement completed during the poll";
    EXPECT_NE(transfer(kStatus, 1) & emu::kStatusNewData, 0);
}

TEST_F(EmulatorTime, PacedTimeFollowsTheWallClock) {
    control().adapter().set_pace_to_real_time(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    uint16_t word = 0;
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x8000, 1, &word), 0);
    EXPECT_GE(control().sensor().now(), std::chrono::milliseconds(60));
    EXPECT_EQ(control().sensor().measurements(), 0u) << "500 ms have not passed";
}

// Paced, a transfer returns no earlier on the wall clock than its bus time
// ends: an 832-word read at 100 kHz is 15015 bits.
TEST_F(EmulatorTime, PacedTransfersLastTheirBusTime) {
    control().adapter().set_bus_clock(100000);
    control().adapter().set_pace_to_real_time(true);
    std::vector<uint16_t> words(832);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x2400, 832, words.data()), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(150150));
}

} // namespace
