// The emulated sensor itself: which calls it takes and which it passes on,
// what it refuses on the wire, bus time, measurement timing and readout
// patterns, fault injection, the bounded log, configuration, and the launcher.
#include "bus_test_support.h"
#include "calibration_generator.h"
#include "config.h"
#include "eeprom_file.h"
#include <linux/i2c.h>
#include <linux/i2c-dev.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
int open64(const char *path, int flags, ...);
int openat64(int dirfd, const char *path, int flags, ...);
// The names ending in _2 are the entry points glibc's fortified headers call for an open without a
// mode argument, so a host built with fortification may reach the node through them instead of
// through open().
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
}

using bus_test::BusTest;
using bus_test::kAddr;
using bus_test::wire;
using qir7311_emu::control;
namespace emu = qir7311_emu;

namespace {

// The process id keeps test processes that run at the same time from sharing a file. The caller
// has to remove the file itself.
std::string temp_path(const char *name) {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/qir7311_emulator_test_" + std::to_string(getpid()) +
           "_" + name;
}

// The open variants, each with the node or any other path.
struct Opener {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. The
    // wrappers hide the differing signatures, and O_RDWR without O_CREAT needs no mode argument.
    int (*open)(const char *path);
};
const Opener openers[] = {
    {"open", [](const char *p) { return open(p, O_RDWR); }},
    {"open64", [](const char *p) { return open64(p, O_RDWR); }},
    {"__open_2", [](const char *p) { return __open_2(p, O_RDWR); }},
    {"__open64_2", [](const char *p) { return __open64_2(p, O_RDWR); }},
    {"openat", [](const char *p) { return openat(AT_FDCWD, p, O_RDWR); }},
    {"openat64", [](const char *p) { return openat64(AT_FDCWD, p, O_RDWR); }},
    {"__openat_2", [](const char *p) { return __openat_2(AT_FDCWD, p, O_RDWR); }},
    {"__openat64_2", [](const char *p) { return __openat64_2(AT_FDCWD, p, O_RDWR); }},
};

TEST_F(BusTest, EveryOpenVariantTakesTheNodeAndPassesOtherPathsOn) {
    const std::string other = temp_path("other");
    { std::ofstream(other) << "plain file"; }
    for (const Opener &o : openers) {
        SCOPED_TRACE(o.name);
        // Taken before the call so that the checks below look at the increase: one for the node,
        // none for the plain file.
        const uint64_t opens = control().adapter().open_count();
        const int node = o.open("/dev/i2c-1");
        ASSERT_GE(node, 0);
        EXPECT_TRUE(qir7311_emu::device().is_emulated_fd(node));
        EXPECT_EQ(control().adapter().open_count(), opens + 1);

        const int file = o.open(other.c_str());
        ASSERT_GE(file, 0);
        EXPECT_FALSE(qir7311_emu::device().is_emulated_fd(file));
        char text[16] = {};
        // "plain file" is 10 characters; the zeroed buffer supplies the terminator for the string
        // comparison.
        EXPECT_EQ(read(file, text, sizeof text), 10);
        EXPECT_STREQ(text, "plain file");
        EXPECT_EQ(control().adapter().open_count(), opens + 1);

        EXPECT_EQ(close(file), 0);
        EXPECT_EQ(close(node), 0);
        // The kernel hands out closed descriptor numbers again, so a number still marked as
        // emulated would divert the calls on some unrelated file to the sensor.
        EXPECT_FALSE(qir7311_emu::device().is_emulated_fd(node)) << "a closed descriptor stays emulated";
    }
    // Relative to another directory, the same spelling is not the node.
    const int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
    // The name resolves to /tmp/dev/i2c-1, which is expected not to exist. Matching the node by
    // its spelling without regard to the directory would wrongly open it.
    EXPECT_EQ(openat(dir, "dev/i2c-1", O_RDWR), -1);
    close(dir);
    std::remove(other.c_str());
}

TEST_F(BusTest, NodeDescriptorIsRealAndOtherIoctlsPassThrough) {
    const int node = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(node, 0);
    // F_GETFD succeeds only for a descriptor that the kernel itself knows, so the node cannot be
    // an invented number.
    EXPECT_GE(fcntl(node, F_GETFD), 0);
    const int copy = dup(node);
    EXPECT_GE(copy, 0);
    close(copy);
    // When both numbers are equal, dup2() returns the number without closing it. Bookkeeping that
    // treats the target of dup2() as closed has to exempt this case.
    EXPECT_EQ(dup2(node, node), node);
    EXPECT_TRUE(qir7311_emu::device().is_emulated_fd(node)) << "dup2 onto itself forgot the node";

    unsigned long functions = 0;
    EXPECT_EQ(ioctl(node, I2C_FUNCS, &functions), 0);
    EXPECT_EQ(functions, static_cast<unsigned long>(I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL));
    // errno is cleared first because a successful call does not reset it, and a leftover value
    // could pass for the expected one.
    errno = 0;
    EXPECT_EQ(ioctl(node, FIONREAD, &functions), -1) << "not an i2c-dev request";
    EXPECT_EQ(errno, ENOTTY);
    close(node);

    // A pipe shows that ioctl on a foreign descriptor still reaches the kernel: FIONREAD reports
    // the 5 bytes written and not yet read.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(write(pipeEnds[1], "12345", 5), 5);
    int pending = 0;
    EXPECT_EQ(ioctl(pipeEnds[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    // Neither queries nor duplicated descriptors may count as bus transfers.
    EXPECT_EQ(control().adapter().transfer_count(), 0u);
}

// Raw requests as a host could make them, well or badly formed.
struct RawCase {
    const char *what;
    // The messages point into the caller's cmd and data buffers, which therefore have to outlive
    // the ioctl that uses them.
    std::vector<i2c_msg> (*messages)(uint8_t *cmd, uint8_t *data);
    int errnum; // 0: accepted
};

// Builds the two-message register read: the 16-bit register address, high byte first, then the
// data with no new start between them. Address 0x073F goes out as 07 3F. The length is in bytes,
// two to a word, so cases can ask for odd lengths.
std::vector<i2c_msg> read_at(uint8_t *cmd, uint8_t *data, uint16_t address, uint16_t bytes) {
    cmd[0] = static_cast<uint8_t>(address >> 8);
    cmd[1] = static_cast<uint8_t>(address);
    return {{kAddr, 0, 2, cmd}, {kAddr, I2C_M_RD | I2C_M_NOSTART, bytes, data}};
}

// Builds the single four-byte message of a register write, address and then value, both high byte
// first. Cases shorten or lengthen it afterwards through len; cmd has 8 bytes, so a length of 6
// still lies inside it.
std::vector<i2c_msg> write_at(uint8_t *cmd, uint16_t address, uint16_t value) {
    cmd[0] = static_cast<uint8_t>(address >> 8);
    cmd[1] = static_cast<uint8_t>(address);
    cmd[2] = static_cast<uint8_t>(value >> 8);
    cmd[3] = static_cast<uint8_t>(value);
    return {{kAddr, 0, 4, cmd}};
}

// Addresses count words while lengths count bytes. RAM ends at 0x073F, so 2 bytes there are
// accepted, but 4 would reach 0x0740 and are refused. Three bytes at 0x2400 end inside the next
// EEPROM word and pass; at 0x8000 the third byte would belong to 0x8001, where no register is.
const RawCase raw_cases[] = {
    {"last RAM word", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x073F, 2); }, 0},
    {"last EEPROM word", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x273F, 2); }, 0},
    {"I2C configuration register", [](uint8_t *c, uint8_t *) { return write_at(c, 0x800F, 0x0001); }, 0},
    {"another slave address",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x8000, 2);
         // Both messages have to name the same slave, since each carries its own address.
         m[0].addr = m[1].addr = 0x34;
         return m;
     },
     EREMOTEIO},
    {"ten-bit address",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x8000, 2);
         // Addressing and length features that the adapter does not offer end in EOPNOTSUPP,
         // whereas a transfer the sensor does not acknowledge ends in EREMOTEIO.
         m[0].flags = I2C_M_TEN;
         return m;
     },
     EOPNOTSUPP},
    {"read with a repeated start",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x8000, 2);
         // Without I2C_M_NOSTART the read begins with a repeated start and its own address byte,
         // and it is accepted just the same.
         m[1].flags = I2C_M_RD;
         return m;
     },
     0},
    {"odd read length", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x2400, 3); }, 0},
    {"odd read past a register", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x8000, 3); }, EREMOTEIO},
    {"length from the device",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x2400, 2);
         // Added with |= so that the message stays a read; the flag asks for the length to come
         // from the first byte the device sends.
         m[1].flags |= I2C_M_RECV_LEN;
         return m;
     },
     EOPNOTSUPP},
    {"one-byte register address",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x8000, 2);
         // Register addresses are 16 bits wide, so one byte does not select a register and the
         // read that follows is refused.
         m[0].len = 1;
         return m;
     },
     EREMOTEIO},
    {"unmapped word", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x0000, 2); }, EREMOTEIO},
    {"between registers", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x8001, 2); }, EREMOTEIO},
    {"past the end of RAM", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x073F, 4); }, EREMOTEIO},
    {"past the end of EEPROM", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x273F, 4); }, EREMOTEIO},
    {"write to EEPROM", [](uint8_t *c, uint8_t *) { return write_at(c, 0x2400, 0); }, EREMOTEIO},
    {"write to RAM", [](uint8_t *c, uint8_t *) { return write_at(c, 0x0400, 0); }, EREMOTEIO},
    {"register address alone",
     [](uint8_t *c, uint8_t *) {
         auto m = write_at(c, 0x800D, 0x0901);
         // Just the address goes out, with no data behind it. That is accepted for a register that
         // exists, and for the unmapped 0x8001 of the next case the address alone is refused.
         m[0].len = 2;
         return m;
     },
     0},
    {"unmapped register address alone",
     [](uint8_t *c, uint8_t *) {
         auto m = write_at(c, 0x8001, 0x0901);
         m[0].len = 2;
         return m;
     },
     EREMOTEIO},
    {"half a word written",
     [](uint8_t *c, uint8_t *) {
         auto m = write_at(c, 0x800D, 0x0901);
         // Only the high byte of the value follows the address. The bus accepts it, but the
         // register must keep its old value, which the check after the request confirms.
         m[0].len = 3;
         return m;
     },
     0},
    {"two words written",
     [](uint8_t *c, uint8_t *) {
         auto m = write_at(c, 0x800D, 0x0901);
         // The second word would go to 0x800E and is refused. The first word, 0x0901 for the
         // control register, must not take effect either.
         m[0].len = 6;
         return m;
     },
     EREMOTEIO},
    {"write to another slave",
     [](uint8_t *c, uint8_t *) {
         auto m = write_at(c, 0x800D, 0x0901);
         m[0].addr = 0x32;
         return m;
     },
     EREMOTEIO},
    {"a second read runs on past the register",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x8000, 2);
         // A read continues where the one before it stopped, so the repeated message asks for
         // 0x8001. The first word was readable, yet the whole request fails and the caller's
         // buffer stays untouched.
         m.push_back(m[1]);
         return m;
     },
     EREMOTEIO},
    {"a second read runs on in the block",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x2400, 2);
         m.push_back(m[1]);
         // The second read gets the next two bytes of the buffer, so the words from 0x2400 and
         // 0x2401 do not overwrite each other.
         m[2].buf = d + 2;
         return m;
     },
     0},
    {"message longer than i2c-dev takes",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x2400, 2);
         // One byte over the 8192 that i2c-dev takes for a message. The data buffer has 8 bytes,
         // so the length has to be refused before the buffer is used.
         m[1].len = 8193;
         return m;
     },
     EINVAL},
    {"no messages", [](uint8_t *, uint8_t *) { return std::vector<i2c_msg>{}; }, EINVAL},
    {"more messages than the adapter takes",
     [](uint8_t *c, uint8_t *) { return std::vector<i2c_msg>(43, write_at(c, 0x800D, 0x0901)[0]); },
     EINVAL},
};

TEST_F(BusTest, TransfersAreCheckedAsTheSensorAndAdapterWould) {
    const int node = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(node, 0);
    for (const RawCase &c : raw_cases) {
        SCOPED_TRACE(c.what);
        control().reset();
        uint8_t cmd[8] = {};
        // The 0xEE filling shows whether a refused request wrote anything back. The buffer is set
        // up again for each case, as is the sensor by the reset.
        uint8_t data[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        auto messages = c.messages(cmd, data);
        // The count comes from the vector, so the empty case really sends 0 messages; the 43 of
        // the last case are one more than the 42 that I2C_RDWR allows.
        i2c_rdwr_ioctl_data request{messages.data(), static_cast<uint32_t>(messages.size())};
        errno = 0;
        const int result = ioctl(node, I2C_RDWR, &request);
        if (c.errnum == 0) {
            // On success I2C_RDWR returns the number of messages carried out, not 0.
            EXPECT_EQ(result, static_cast<int>(messages.size()));
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, c.errnum);
            EXPECT_EQ(data[0], 0xEE) << "a failed request returned data";
        }
        // The writes aimed at this register carry 0x0901, which differs from the default, so even
        // a refused or shortened write that took effect would show here.
        EXPECT_EQ(control().sensor().control_register(), emu::kDefaultControl1) << "a write landed";
    }
    close(node);
}

TEST_F(BusTest, SlaveAddressIsConfigurable) {
    control().sensor().set_slave_address(0x40);
    uint16_t word = 0;
    EXPECT_EQ(QIR7311_I2CRead(0x40, 0x800D, 1, &word), 0);
    EXPECT_EQ(word, emu::kDefaultControl1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(QIR7311_I2CRead(kAddr, 0x800D, 1, &word), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "I2C Read Error!\n");
    // The library reports a plain -1; the cause, an address that no device acknowledges, can be
    // seen in the adapter's log.
    EXPECT_EQ(control().adapter().log().back().error, EREMOTEIO);
}

// Bits on the wire: a start (or repeated start) and the address byte for each
// message, 9 per register or data byte, the stop; at the configured clock.
TEST_F(BusTest, EveryTransferCostsItsBusTime) {
    // A one-word read takes 1 + 9 + 18 = 28 bits for the address message, 28 more for the data
    // message and 1 for the stop: 57. A write is one message of four bytes, 1 + 9 + 36 + 1 = 47. A
    // read of no words still pays for its address byte: 28 + 10 + 1 = 39.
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
            // 832 words starting at 0x2400 fill the EEPROM block exactly, so the longest case
            // stays inside it.
            ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x2400, c.readWords, data.data()), 0);
        }
        EXPECT_EQ(control().adapter().bus_bits(), c.bits);
        const auto &t = control().adapter().log().at(0);
        // Time is counted in whole picoseconds, with the length of a bit rounded down before it is
        // multiplied: at 3.4 MHz a bit is 294117 ps, so 75 bits are 22058775 ps.
        EXPECT_EQ((t.end - t.start).count(), c.bits * (1'000'000'000'000ull / c.hz));
        // The sensor's clock has to stand exactly at the end of the transfer, since bus time is
        // what moves it on here.
        EXPECT_EQ(control().sensor().now(), t.end);
    }
}

TEST_F(BusTest, MeasurementsCompleteAtTheRefreshRate) {
    for (int code = 0; code <= 7; code++) {
        SCOPED_TRACE(code);
        control().reset();
        // 0x1801 has the refresh field clear, so the code can be set with an OR; code 3 gives
        // 0x1981.
        control().sensor().set_control_register(static_cast<uint16_t>(0x1801 | code << 7));
        control().sensor().complete_measurement();
        // The period is measured between two completions, because a new refresh code may count
        // only from the measurement after the one under way.
        const auto first = control().sensor().now();
        control().sensor().complete_measurement();
        const double seconds = static_cast<double>((control().sensor().now() - first).count()) * 1e-12;
        // Code 0 stands for 2 s and each further code halves it, down to 2 / 128 = 0.015625 s for
        // code 7.
        EXPECT_DOUBLE_EQ(seconds, 2.0 * std::pow(2.0, -code));
        EXPECT_EQ(control().sensor().measurements(), 2u);
    }
}

// A measurement rewrites exactly the pixels of its subpage in the readout
// pattern in force, and the auxiliary words; status names the subpage.
TEST_F(BusTest, MeasurementsRewriteTheirSubpageOfThePattern) {
    struct Case {
        const char *name;
        uint16_t control;
        bool (*onSubpage)(int n, int subpage);
    };
    // The predicates work out a pixel's subpage from its index, with 32 pixels to a row. Pixel 33
    // is row 1, column 1: in the chess pattern the sum 2 is even, so it belongs to subpage 0;
    // interleaved goes by the row alone, so it belongs to subpage 1.
    const Case cases[] = {
        {"chess", 0x1901, [](int n, int s) { return (n / 32 + n % 32) % 2 == s; }},
        {"interleaved", 0x0901, [](int n, int s) { return (n / 32) % 2 == s; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        control().reset();
        control().sensor().set_control_register(c.control);
        // Two measurements fill both subpages in the pattern under test while the old scene is
        // still in force. They also bring the sequence round, so that the next measurement is of
        // subpage 0, as the loop below expects.
        control().sensor().complete_measurement();
        control().sensor().complete_measurement();
        emu::Scene scene = emu::uniform_scene(45.0f);
        // A faulty pixel might read the same in both scenes and spoil the exact count of changed
        // pixels. The new die temperature and supply voltage make the auxiliary words change as
        // well.
        scene.faulty_pixels = false;
        scene.die_c = 38.0f;
        scene.vdd = 3.25f;
        control().sensor().set_scene(scene);

        for (const int subpage : {0, 1}) {
            // The plain auto takes a copy of the RAM, which has to survive the measurement that
            // follows.
            const auto before = control().sensor().ram();
            control().sensor().complete_measurement();
            // Bit 3 announces new data and bit 0 names the subpage, so the masked value is 0x0008
            // for subpage 0 and 0x0009 for subpage 1.
            EXPECT_EQ(control().sensor().status_register() & 0x0009, 0x0008 | subpage);
            int changed = 0, strays = 0;
            for (int n = 0; n < 768; n++) {
                const bool differs = control().sensor().ram()[n] != before[n];
                changed += differs && c.onSubpage(n, subpage);
                strays += differs && !c.onSubpage(n, subpage);
            }
            // Half of the 768 pixels. Together with zero strays this means that the measurement
            // touched its whole subpage and nothing of the other one.
            EXPECT_EQ(changed, 384) << "subpage " << subpage;
            EXPECT_EQ(strays, 0) << "subpage " << subpage;
            // Subpage 0 is the first measurement of the new scene, so its auxiliary words differ
            // from those of the old one. By subpage 1 they already reflect the new scene, and no
            // difference can be demanded.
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
TEST_F(BusTest, MeasurementsAreTheSynthesisToTheBit) {
    emu::Scene noisy = emu::default_scene();
    noisy.noise_counts = 3.0f;
    noisy.seed = 7;
    // The repeated first setting exercises a measurement whose settings did not change. The later
    // steps change resolution, pattern or scene, after which nothing kept from the earlier
    // settings may be used; the last step returns to the first setting with the noisy scene.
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
        // Computed independently from the same inputs. It has to happen after
        // complete_measurement(), because the subpage and the number describe the measurement just
        // finished: after the first one measurements() is 1 and the number passed is 2.
        emu::RamImage expected{};
        // Two syntheses fill the RAM at power-on; measurement k is number k + 1.
        emu::synthesize_ram(control().sensor().calibration(), control().sensor().scene(), step.control, control().sensor().last_subpage(),
                            control().sensor().measurements() + 1, expected.data());
        const bool chess = step.control & 0x1000;
        int differing = 0;
        for (int n = 0; n < 832; n++) {
            // Words from 768 on are rewritten by both subpages and are always compared. Among the
            // pixels only those of the last subpage count; the others still hold an earlier
            // measurement with its own noise.
            const bool own = n >= 768 || (chess ? (n / 32 + n % 32) % 2 : (n / 32) % 2) == control().sensor().last_subpage();
            differing += own && control().sensor().ram()[n] != expected[n];
        }
        EXPECT_EQ(differing, 0);
    }
}

// The EEPROM is served as set; measurements come from its decoded record, or
// from the built-in image's when the image is marked invalid.
TEST_F(BusTest, MeasurementsUseTheEepromsCalibration) {
    // A copy, not a reference, because set_eeprom() replaces the record it is compared with later.
    const paramsQIR7311 builtIn = control().sensor().calibration();
    auto image = emu::default_eeprom();
    image[48] = static_cast<uint16_t>(image[48] + 300); // another gain reference
    control().sensor().set_eeprom(image);
    EXPECT_NE(control().sensor().calibration().gainEE, builtIn.gainEE);

    // The changed gain word stays in the image. If the sensor still decoded this image, the gain
    // would differ from the built-in one, so the equality below shows that the fallback was taken.
    image[10] |= 0x0040; // marked invalid
    control().sensor().set_eeprom(image);
    EXPECT_EQ(std::memcmp(&control().sensor().calibration(), &builtIn, sizeof builtIn), 0);
    emu::EepromImage eeData{};
    ASSERT_EQ(QIR7311_DumpEE(kAddr, eeData.data()), 0);
    // The dump has to return the image with both changes: the fallback affects the calibration
    // used, not the EEPROM content that the host reads.
    EXPECT_EQ(eeData, image);
}

TEST_F(BusTest, InjectedFaultsHitOnlyWhatTheyName) {
    std::vector<uint16_t> data(832);
    // Names the word at offset 500. A read of 832 words crosses it and fails; a read of 500 words
    // covers offsets 0 to 499, stops just short of it and succeeds.
    control().faults().failRegisters = {0x0400 + 500};
    testing::internal::CaptureStdout();
    EXPECT_EQ(QIR7311_I2CRead(kAddr, 0x0400, 832, data.data()), -1);
    EXPECT_EQ(QIR7311_I2CRead(kAddr, 0x0400, 500, data.data()), 0);
    EXPECT_EQ(QIR7311_I2CRead(kAddr, 0x8000, 1, data.data()), 0);

    control().reset();
    // The reset starts the count again, so the second and fourth of the five reads below are hit,
    // whatever was transferred before.
    control().faults().failTransfers = {2, 4};
    std::vector<int> results;
    for (int i = 0; i < 5; i++) {
        results.push_back(QIR7311_I2CRead(kAddr, 0x8000, 1, data.data()));
    }
    EXPECT_EQ(results, (std::vector<int>{0, -1, 0, -1, 0}));
    // The capture began before the first injected fault, so this is one line for the named
    // register and two for the numbered transfers.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "I2C Read Error!\nI2C Read Error!\nI2C Read Error!\n");

    control().reset();
    control().faults().noNewData = true;
    control().sensor().complete_measurement();
    // Ten seconds would be 20 periods at the default refresh rate, so a sensor that still measured
    // would have counted by now.
    control().sensor().advance(std::chrono::seconds(10));
    EXPECT_EQ(control().sensor().measurements(), 0u);
    EXPECT_EQ(control().sensor().status_register() & 0x0008, 0);
    // Clearing the flag has to work without a reset: the next completion counts again.
    control().faults().noNewData = false;
    control().sensor().complete_measurement();
    EXPECT_EQ(control().sensor().measurements(), 1u);
}

// A random fraction of the transfers fails; a seed repeats the same choice.
TEST_F(BusTest, RandomFaultsFailAFractionReproducibly) {
    // Returns the numbers of the failed reads. The reset makes each run begin at transfer 1, so
    // runs with the same fraction and seed can be compared number by number.
    const auto failures = [&](double fraction, uint64_t seed) {
        control().reset();
        control().faults().randomFraction = fraction;
        control().faults().randomSeed = seed;
        std::vector<int> failed;
        uint16_t word = 0;
        // Swallows the library's error lines, of which a run can produce up to 2000.
        testing::internal::CaptureStdout();
        for (int i = 1; i <= 2000; i++) {
            if (QIR7311_I2CRead(kAddr, 0x8000, 1, &word) != 0) {
                failed.push_back(i);
            }
        }
        testing::internal::GetCapturedStdout();
        return failed;
    };
    const std::vector<int> first = failures(0.1, 7);
    EXPECT_EQ(failures(0.1, 7), first);
    EXPECT_NE(failures(0.1, 8), first);
    // A tenth of 2000 transfers is 200, with a standard deviation of about 13, so the bounds leave
    // nearly four deviations on either side. The seed is fixed, so the outcome does not vary from
    // run to run.
    EXPECT_GT(first.size(), 150u);
    EXPECT_LT(first.size(), 250u);
    EXPECT_TRUE(failures(0.0, 7).empty());
    EXPECT_EQ(failures(1.0, 7).size(), 2000u);
    // The run with fraction 1.0 came last, so the newest log entry is one of its failures.
    EXPECT_EQ(control().adapter().log().back().error, EREMOTEIO);
}

TEST_F(BusTest, LogKeepsTheFirstTransfersAndCountsTheRest) {
    std::vector<uint16_t> data(832);
    // The first limit is a number of transfers, the second a number of bytes. Here the byte limit
    // is wide enough that the count alone takes effect.
    control().adapter().set_log_limits(10, 1u << 20);
    for (int i = 0; i < 25; i++) {
        ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x8000, 1, data.data()), 0);
    }
    EXPECT_EQ(control().adapter().log().size(), 10u);
    EXPECT_EQ(control().adapter().log().back().number, 10u);
    EXPECT_EQ(control().adapter().transfer_count(), 25u);
    // Reads beyond the tenth leave no entry but still add their 57 bits each, so the totals stay
    // right when the log is full.
    EXPECT_EQ(control().adapter().bus_bits(), 25u * 57u);

    // Also sets the transfer count back, so the two reads below bring it to 2 and not to 27.
    control().adapter().clear_log();
    // An 832-word read carries 1664 data bytes. One fits into 2000, but two would need 3328, so
    // the second is counted without being stored.
    control().adapter().set_log_limits(100, 2000);
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x0400, 832, data.data()), 0);
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x0400, 832, data.data()), 0);
    EXPECT_EQ(control().adapter().log().size(), 1u) << "the byte bound was not kept";
    EXPECT_EQ(control().adapter().transfer_count(), 2u);
}

// In real time the emulator holds a status poll that finds no new data, so a
// polling host does not spin; a single status read (the handshake's after the
// RAM) is no poll and returns at its bus time, as on a real bus. The wire face
// tells them apart.
TEST(SensorWire, OnlyRepeatedIdleStatusReadsArePolls) {
    // Declared before the sensor that is built on it, so that it is destroyed after the sensor.
    emu::Faults faults;
    emu::Sensor chip(faults);
    // One microsecond per bit is a 1 MHz clock; the test plays the part of the adapter and has to
    // tell the sensor the time of each message.
    const emu::picoseconds bit = std::chrono::microseconds(1);
    emu::picoseconds at = chip.now();
    // One transfer: the two address bytes, then a read of `words` words, or a
    // write of `value`; the status read's word is sampled 38 bits in.
    const auto transfer = [&](uint16_t address, uint16_t words, int value = -1) {
        uint8_t bytes[1664] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
                               static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
        // A negative value means a read: just the two address bytes are sent, and the 0xFF bytes
        // that -1 leaves behind them are not.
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
        // Lets the sensor carry out the measurements due by the end of the transfer, after which
        // the question about an idle poll can be put.
        chip.run_until(at);
        // A read fills the buffer from its start, so this is its first word, high byte first.
        // After a write it is merely the register address, and the caller ignores it.
        return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    };
    constexpr uint16_t kStatus = QIR7311_STATUS_REGISTER;

    transfer(kStatus, 1);
    EXPECT_FALSE(chip.idle_status_poll()) << "a first status read";
    transfer(kStatus, 1);
    EXPECT_TRUE(chip.idle_status_poll()) << "the second in a row";
    // A read of another address breaks the run of status reads, so the next status read counts as
    // a first one again.
    transfer(QIR7311_RAM_ADDRESS, 832);
    transfer(kStatus, 1);
    EXPECT_FALSE(chip.idle_status_poll()) << "the status read after the RAM";
    transfer(kStatus, 1);
    EXPECT_TRUE(chip.idle_status_poll());
    transfer(kStatus, 0, 0x0030);
    transfer(kStatus, 1);
    EXPECT_FALSE(chip.idle_status_poll()) << "after a write";

    // A poll whose word is sampled just before a measurement completes, and
    // that ends after it: it saw nothing, but the next poll will.
    at = chip.next_measurement() - bit * 97;
    transfer(kStatus, 1);
    EXPECT_EQ(transfer(kStatus, 1) & emu::kStatusNewData, 0);
    // Holding the host at this point would be wrong although the word it read showed no new data:
    // the data is there by now, and the next read finds it.
    EXPECT_FALSE(chip.idle_status_poll()) << "a measurement completed during the poll";
    EXPECT_NE(transfer(kStatus, 1) & emu::kStatusNewData, 0);
}

TEST_F(BusTest, PacedTimeFollowsTheWallClock) {
    control().adapter().set_pace_to_real_time(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    uint16_t word = 0;
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x8000, 1, &word), 0);
    // The bus time of one read is far below a millisecond, so 60 ms can be reached only if the
    // time spent asleep counts.
    EXPECT_GE(control().sensor().now(), std::chrono::milliseconds(60));
    EXPECT_EQ(control().sensor().measurements(), 0u) << "500 ms have not passed";
}

// Paced, a transfer returns no earlier on the wall clock than its bus time
// ends: an 832-word read at 100 kHz is 15015 bits.
TEST_F(BusTest, PacedTransfersLastTheirBusTime) {
    control().adapter().set_bus_clock(100000);
    control().adapter().set_pace_to_real_time(true);
    std::vector<uint16_t> words(832);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x2400, 832, words.data()), 0);
    // At 100 kHz a bit lasts 10 microseconds, so 15015 bits last 150150. Only a lower bound is
    // tested, since a busy machine can always add to the time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(150150));
}

TEST_F(BusTest, SettingsConfigureTheDevice) {
    struct Good {
        const char *name;
        const char *value;
        // Reads the setting back from the device, so a setting that is accepted but ignored does
        // not pass.
        bool (*holds)(const emu::Control &);
    };
    // In the fault list a comma separates faults, with or without a space after it, but it also
    // separates the two numbers of "random". In "random=0.25,42, no-new-data" the 42 must be taken
    // as the seed and the last part as a fault of its own.
    const Good good[] = {
        {"device", "/dev/i2c-3",
         [](const emu::Control &c) { return c.adapter().is_node("/dev/i2c-3") && !c.adapter().is_node("/dev/i2c-1"); }},
        {"address", "0x40", [](const emu::Control &c) { return c.sensor().slave_address() == 0x40; }},
        {"bus-hz", "1000000", [](const emu::Control &c) { return c.adapter().bus_clock() == 1000000u; }},
        {"control", "0x0B81", [](const emu::Control &c) { return c.sensor().control_register() == 0x0B81; }},
        {"realtime", "1", [](const emu::Control &c) { return c.adapter().paced(); }},
        {"noise", "2.5", [](const emu::Control &c) { return c.sensor().scene().noise_counts == 2.5f; }},
        {"fault", "missing-node, fail-transfer=3,fail-register=0x800D,no-new-data,overtake=2",
         [](const emu::Control &c) {
             const emu::Faults &f = c.faults();
             return f.nodeMissing && f.failTransfers == std::set<uint64_t>{3} &&
                    f.failRegisters == std::set<uint16_t>{0x800D} && f.noNewData && f.overtakeReads == 2;
         }},
        {"fault", "overtake",
         [](const emu::Control &c) { return c.faults().overtakeReads == emu::Faults::kForever; }},
        {"fault", "random=0.25,42, no-new-data",
         [](const emu::Control &c) {
             return c.faults().randomFraction == 0.25 && c.faults().randomSeed == 42 && c.faults().noNewData;
         }},
    };
    for (const Good &g : good) {
        SCOPED_TRACE(std::string(g.name) + " = " + g.value);
        // Settings stay on the device, so without the reset a case could pass on what an earlier
        // one had set.
        control().reset();
        std::string error;
        emu::Control emulator = control();
        EXPECT_TRUE(emu::apply_setting(emulator, g.name, g.value, error)) << error;
        EXPECT_TRUE(g.holds(emulator));
    }

    // Several values lie just outside a limit: 0x80 needs an eighth address bit, 0x10000 a
    // seventeenth register bit, and 3400001 exceeds 3.4 MHz by one. Transfer 0 is refused because
    // transfers are numbered from 1, and a random fraction of 1.5 is more than the whole.
    const std::pair<const char *, const char *> bad[] = {
        {"address", "0x80"},
        {"address", "-1"},
        {"bus-hz", "fast"},
        {"bus-hz", "0"},
        {"bus-hz", "1"},
        {"bus-hz", "3400001"},
        {"control", "0x10000"},
        {"fault", "sometimes"},
        {"fault", "fail-transfer=0"},
        {"fault", "random=1.5"},
        {"fault", "random=0.1,seed"},
        {"realtime", "yes"},
        {"noise", "-1"},
        {"noise", "loud"},
        {"colour", "red"},
        {"eeprom", "/nonexistent/eeprom.hex"},
        {"scene", "/nonexistent/scene.txt"},
    };
    for (const auto &[name, value] : bad) {
        SCOPED_TRACE(std::string(name) + " = " + value);
        control().reset();
        std::string error;
        emu::Control emulator = control();
        EXPECT_FALSE(emu::apply_setting(emulator, name, value, error));
        EXPECT_FALSE(error.empty());
        // Applying a setting to the Control object reaches the same device that control() returns,
        // so this shows that a refused address left the old one in force.
        EXPECT_EQ(control().sensor().slave_address(), emu::kDefaultSlaveAddress);
    }
}

// Scenes are refused with the reason: a row that is not temperatures, or
// readings the sensor's ADC cannot hold (a vanishing emissivity magnifies
// the background; a furnace outshines the range).
TEST_F(BusTest, SceneSettingsTheSensorCannotShowAreRefused) {
    struct Case {
        const char *header;
        const char *temperature;
        const char *message; // empty: accepted
    };
    const Case cases[] = {
        {"emissivity = 0.05", "300", ""},
        {"", "nan", "line 1: 'nan' is not a temperature above absolute zero"},
        {"", "-inf", "line 1: '-inf' is not a temperature above absolute zero"},
        {"emissivity = 1e-30", "300", "emissivity 1e-30, would read"},
        {"", "1000", "pixel 0 (row 0, column 0) at 1000 C, emissivity 1, would read"},
    };
    const std::string path = temp_path("scene");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.header) + " " + c.temperature);
        {
            std::ofstream file(path);
            for (int row = 0; row < 24; row++) {
                for (int column = 0; column < 32; column++) {
                    file << c.temperature << (column < 31 ? " " : "\n");
                }
            }
            file << c.header << "\n";
        }
        control().reset();
        std::string error;
        emu::Control emulator = control();
        const bool accepted = emu::apply_setting(emulator, "scene", path, error);
        EXPECT_EQ(accepted, *c.message == '\0') << error;
        // Searching for the empty message of an accepted case finds it at position 0, so this
        // check holds for both outcomes.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // An accepted scene shows its first pixel's temperature, a refused one leaves the default
        // scene. The conditional converts the text only when it was accepted.
        EXPECT_EQ(control().sensor().scene().object_c[0], accepted ? std::stof(c.temperature) : emu::default_scene().object_c[0]);
    }
    std::remove(path.c_str());
}

TEST_F(BusTest, ConfigFileAndEnvironmentConfigureTheDevice) {
    const std::string path = temp_path("config");
    {
        // The lines vary the spacing around the equals sign and include a comment line, a trailing
        // comment and a blank line. The stream is a temporary, closed before the file is read.
        std::ofstream(path) << "# emulated bench\n"
                               "bus-hz = 100000\n"
                               "address=0x41   # a second sensor\n\n"
                               "control = 0x0901\n";
    }
    std::string error;
    emu::Control emulator = control();
    ASSERT_TRUE(emu::apply_config_file(emulator, path, error)) << error;
    EXPECT_EQ(control().adapter().bus_clock(), 100000u);
    EXPECT_EQ(control().sensor().slave_address(), 0x41);
    EXPECT_EQ(control().sensor().control_register(), 0x0901);

    // Single variables override the file.
    control().reset();
    setenv("QIR7311_EMU_CONFIG", path.c_str(), 1);
    setenv("QIR7311_EMU_BUS_HZ", "1000000", 1);
    EXPECT_TRUE(emu::apply_environment(emulator, error)) << error;
    EXPECT_EQ(control().adapter().bus_clock(), 1000000u);
    // The address appears only in the file, so this value shows that the file was still read
    // although a variable replaced its bus clock.
    EXPECT_EQ(control().sensor().slave_address(), 0x41);

    setenv("QIR7311_EMU_BUS_HZ", "fast", 1);
    EXPECT_FALSE(emu::apply_environment(emulator, error));
    EXPECT_NE(error.find("QIR7311_EMU_BUS_HZ"), std::string::npos) << error;
    // The environment belongs to the whole process and is inherited by the programs that run()
    // starts, so leftovers would configure later tests.
    unsetenv("QIR7311_EMU_CONFIG");
    unsetenv("QIR7311_EMU_BUS_HZ");

    { std::ofstream(path) << "bus-hz\n"; }
    // A line without an equals sign is an error, and the message has to name its number, here 1.
    EXPECT_FALSE(emu::apply_config_file(emulator, path, error));
    EXPECT_NE(error.find(":1:"), std::string::npos) << error;
    std::remove(path.c_str());
}

// The preloaded form under an unchanged host: a Python program that loads the
// library with ctypes and reads through it.
struct Outcome {
    // The exit status of the command, or -1 if it could not be started or did not exit normally,
    // for instance when a signal ended it.
    int status;
    std::string output;
};

// In the sanitizer build a program not built here (the shell, Python) needs
// the sanitizer runtime preloaded, and its leak check off.
#ifndef QIR7311_FOREIGN_PROGRAM_ENV
#define QIR7311_FOREIGN_PROGRAM_ENV ""
#endif

// Runs a shell command and collects standard output and standard error together in one string. It
// returns after the command has ended, so files written by the command are complete by then.
Outcome run(const std::string &command) {
    Outcome r{-1, ""};
    std::FILE *pipe = popen((QIR7311_FOREIGN_PROGRAM_ENV + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    char buffer[4096];
    size_t n;
    // Reads to the end before pclose(): a child with more output than the pipe holds would
    // otherwise have nobody to take it.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        r.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Repeated lines are kept, so a comparison also checks how often a line was printed.
std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The body is placed between double quotes in a shell command, so it has to keep to single quotes
// and avoid characters that the shell expands there. It can use lib, the 832-word array ee and the
// 834-word array frame.
std::string python_host(const char *body) {
    return std::string(QIR7311_PYTHON " -c \"import ctypes; lib = ctypes.CDLL('" QIR7311_LIBRARY_PATH "'); "
                       "ee = (ctypes.c_uint16 * 832)(); frame = (ctypes.c_uint16 * 834)(); ") +
           body + "\"";
}

TEST(Launcher, RunsAnUnchangedHostAgainstTheEmulator) {
    if (std::string(QIR7311_PYTHON).empty()) {
        GTEST_SKIP() << "no Python for this machine (an ARM build's comes from scripts/setup-arm-python)";
    }
    const std::string trace = temp_path("trace");
    const std::string eeprom = temp_path("eeprom.hex");
    auto image = emu::default_eeprom();
    // A recognisable first word: seeing it in the host's output shows that the image came from the
    // file given to the launcher.
    image[0] = 0x1234;
    std::string error;
    ASSERT_TRUE(emu::save_eeprom_file(eeprom, image, error)) << error;
    const Outcome ok = run(std::string(QIR7311_LAUNCHER " --bus-hz 1000000 --eeprom ") + eeprom +
                           " --trace " + trace + " -- " +
                           python_host("print(lib.DumpEE(0x33, ee), lib.GetFrameData(0x33, frame), "
                                       "lib.GetFrameData(0x33, frame), frame[832], hex(ee[0]))"));
    EXPECT_EQ(ok.status, 0) << ok.output;
    // DumpEE succeeds with 0, the two frames return their subpages 0 and 1, and frame[832] holds
    // the control register, 6401 = 0x1901, the default value.
    EXPECT_EQ(ok.output, "0 0 1 6401 0x1234\n");
    std::remove(eeprom.c_str());

    std::ifstream in(trace);
    std::stringstream lines;
    lines << in.rdbuf();
    // Flags 0x4001 are I2C_M_NOSTART together with I2C_M_RD, and 1664 bytes are 832 words, the
    // length of a whole EEPROM or RAM block.
    EXPECT_NE(lines.str().find("addr=0x33 flags=0x4001 len=1664"), std::string::npos);
    EXPECT_NE(lines.str().find("# transfers "), std::string::npos) << "no summary at exit";
    std::remove(trace.c_str());

    // The library's console line and Python's own output reach the pipe in
    // either order: compare the lines as a set.
    const Outcome missing = run(std::string(QIR7311_LAUNCHER " --fault missing-node -- ") +
                                python_host("print(lib.DumpEE(0x33, ee), lib.GetCurMode(0x33))"));
    // Both calls return -1, yet a single error line is expected. The numbers come first because
    // '-' sorts before 'I'.
    EXPECT_EQ(sorted_lines(missing.output), (std::vector<std::string>{"-1 -1", "I2C Read Error!"}));

    const Outcome elsewhere = run(std::string(QIR7311_LAUNCHER " --address 0x40 --control 0x0901 -- ") +
                                  python_host("print(lib.GetCurMode(0x40), lib.GetCurMode(0x33))"));
    // The sensor answers at 0x40 with mode 0, as 0x0901 has bit 12 clear; the old address 0x33
    // gets no answer, hence -1 and the error line.
    EXPECT_EQ(sorted_lines(elsewhere.output), (std::vector<std::string>{"0 -1", "I2C Read Error!"}));

    const Outcome bad = run(std::string(QIR7311_LAUNCHER " --bus-hz fast -- " QIR7311_PYTHON " -c pass"));
    // The host program would have ended with 0, so 2 shows that the bad setting stopped the run.
    EXPECT_EQ(bad.status, 2);
    // Named by the option given, not by the variable the launcher set from it.
    EXPECT_NE(bad.output.find("qir7311 emulator: --bus-hz: "), std::string::npos) << bad.output;
}

// A host that closed its standard input gets the adapter on descriptor 0 from
// open: the library keeps it above 2, so it opens the node once and leaks nothing.
TEST(Launcher, AHostWithoutStandardInputOpensTheNodeOnce) {
    if (std::string(QIR7311_PYTHON).empty()) {
        GTEST_SKIP() << "no Python for this machine (an ARM build's comes from scripts/setup-arm-python)";
    }
    // The trailing "<&-" closes standard input, which makes 0 the lowest free descriptor. The
    // script counts descriptors that lead to /dev/null, where the emulated node's descriptor
    // really points, before and after three reads.
    const Outcome closed = run(
        std::string(QIR7311_LAUNCHER " -- ") +
        python_host("import os; word = (ctypes.c_uint16 * 1)(); "
                    "nodes = lambda: sum(os.path.realpath('/proc/self/fd/' + f) == '/dev/null' "
                    "for f in os.listdir('/proc/self/fd')); "
                    "before = nodes(); results = [lib.I2CRead(0x33, 0x800D, 1, word) for _ in range(3)]; "
                    "fd = ctypes.c_int.in_dll(lib, 'i2c_fd').value; opened = nodes() - before; "
                    "print(results, fd > 2, opened, os.fstat(0) if os.path.exists('/dev/fd/0') else 'closed')") +
        " <&-");
    // Three reads succeed, the library's descriptor is above 2, the count of such descriptors grew
    // by one, and descriptor 0 is closed again.
    EXPECT_EQ(closed.output, "[0, 0, 0] True 1 closed\n");
}

} // namespace
