// The emulator's wire: what the adapter and the sensor accept and refuse of
// a host's raw I2C_RDWR requests, as i2c-dev, the board's controller and a
// device with 16-bit register addresses would, and the sensor's address.
#include "emulator_test_support.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

using bus_test::kAddr;
using qir7311_emu::control;
namespace emu = qir7311_emu;

namespace {

class EmulatorWire : public bus_test::BusTest {};

// Raw requests as a host could make them, well or badly formed.
struct RawCase {
    const char *what;
    // Builds the messages around the caller's buffers. An i2c_msg holds only a pointer to its
    // bytes, so both buffers must outlive the ioctl.
    std::vector<i2c_msg> (*messages)(uint8_t *cmd, uint8_t *data);
    int errnum; // 0: accepted
};

// The register address goes out high byte first: 0x073F becomes 0x07, 0x3F. The length is in
// bytes, not words, so that a case can ask for half a word.
std::vector<i2c_msg> read_at(uint8_t *cmd, uint8_t *data, uint16_t address, uint16_t bytes) {
    cmd[0] = static_cast<uint8_t>(address >> 8);
    cmd[1] = static_cast<uint8_t>(address);
    return {{kAddr, 0, 2, cmd}, {kAddr, I2C_M_RD | I2C_M_NOSTART, bytes, data}};
}

// All four bytes form one message, address first and then value. Cases change len afterwards to
// cut the value short or to run on into the rest of cmd.
std::vector<i2c_msg> write_at(uint8_t *cmd, uint16_t address, uint16_t value) {
    cmd[0] = static_cast<uint8_t>(address >> 8);
    cmd[1] = static_cast<uint8_t>(address);
    cmd[2] = static_cast<uint8_t>(value >> 8);
    cmd[3] = static_cast<uint8_t>(value);
    return {{kAddr, 0, 4, cmd}};
}

// RAM and EEPROM hold 832 words each, so their last words are 0x0400 + 831 = 0x073F and 0x2400 +
// 831 = 0x273F, and four bytes from there reach one word too far. EOPNOTSUPP goes with message
// flags that are not supported, EREMOTEIO with what no device acknowledges, and EINVAL with
// requests beyond the limits on message length and count.
const RawCase raw_cases[] = {
    {"last RAM word", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x073F, 2); }, 0},
    {"last EEPROM word", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x273F, 2); }, 0},
    {"I2C configuration register", [](uint8_t *c, uint8_t *) { return write_at(c, 0x800F, 0x0001); }, 0},
    {"another slave address",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x8000, 2);
         m[0].addr = m[1].addr = 0x34;
         return m;
     },
     EREMOTEIO},
    {"ten-bit address",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x8000, 2);
         m[0].flags = I2C_M_TEN;
         return m;
     },
     EOPNOTSUPP},
    {"read with a repeated start",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x8000, 2);
         m[1].flags = I2C_M_RD;
         return m;
     },
     0},
    {"odd read length", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x2400, 3); }, 0},
    {"odd read past a register", [](uint8_t *c, uint8_t *d) { return read_at(c, d, 0x8000, 3); }, EREMOTEIO},
    {"length from the device",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x2400, 2);
         m[1].flags |= I2C_M_RECV_LEN;
         return m;
     },
     EOPNOTSUPP},
    {"one-byte register address",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x8000, 2);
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
         // Only the address 0x800D is sent. The value stays behind in the buffer, and the register
         // must not change.
         auto m = write_at(c, 0x800D, 0x0901);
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
         // Sends 0x80, 0x0D, 0x09. The transfer is accepted, but a word of which only the high
         // byte arrived must not be stored.
         auto m = write_at(c, 0x800D, 0x0901);
         m[0].len = 3;
         return m;
     },
     0},
    {"two words written",
     [](uint8_t *c, uint8_t *) {
         // The two extra bytes are the zeros in cmd[4] and cmd[5]. The first word is complete, yet
         // it must not land either once the request is refused.
         auto m = write_at(c, 0x800D, 0x0901);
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
         // The copied message carries I2C_M_NOSTART and no new register address, so it goes on at
         // 0x8001, which is not mapped.
         auto m = read_at(c, d, 0x8000, 2);
         m.push_back(m[1]);
         return m;
     },
     EREMOTEIO},
    {"a second read runs on in the block",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x2400, 2);
         m.push_back(m[1]);
         // This read goes on at 0x2401, still inside the EEPROM, and gets its own two bytes of the
         // data buffer.
         m[2].buf = d + 2;
         return m;
     },
     0},
    {"message longer than i2c-dev takes",
     [](uint8_t *c, uint8_t *d) {
         auto m = read_at(c, d, 0x2400, 2);
         // One more than the 8192 bytes i2c-dev allows. The buffer has only 8, so the length must
         // be refused before any data is copied.
         m[1].len = 8193;
         return m;
     },
     EINVAL},
    {"no messages", [](uint8_t *, uint8_t *) { return std::vector<i2c_msg>{}; }, EINVAL},
    {"more messages than the adapter takes",
     [](uint8_t *c, uint8_t *) { return std::vector<i2c_msg>(43, write_at(c, 0x800D, 0x0901)[0]); }, EINVAL},
};

TEST_F(EmulatorWire, TransfersAreCheckedAsTheSensorAndAdapterWould) {
    const int node = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(node, 0);
    for (const RawCase &c : raw_cases) {
        SCOPED_TRACE(c.what);
        // The node is opened once, before the loop, so its descriptor has to stay usable across
        // reset().
        control().reset();
        uint8_t cmd[8] = {};
        uint8_t data[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        auto messages = c.messages(cmd, data);
        i2c_rdwr_ioctl_data request{messages.data(), static_cast<uint32_t>(messages.size())};
        errno = 0;
        const int result = ioctl(node, I2C_RDWR, &request);
        if (c.errnum == 0) {
            // I2C_RDWR returns the number of messages done: 1 for a write, 2 for a plain read, 3
            // for the read that runs on.
            EXPECT_EQ(result, static_cast<int>(messages.size()));
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, c.errnum);
            EXPECT_EQ(data[0], 0xEE) << "a failed request returned data";
        }
        // Checked after accepted cases too, since a register address alone and half a word both
        // succeed without storing anything.
        EXPECT_EQ(control().sensor().control_register(), emu::kDefaultControl1) << "a write landed";
    }
    close(node);
}

TEST_F(EmulatorWire, SlaveAddressIsConfigurable) {
    control().sensor().set_slave_address(0x40);
    uint16_t word = 0;
    EXPECT_EQ(QIR7311_I2CRead(0x40, 0x800D, 1, &word), 0);
    EXPECT_EQ(word, emu::kDefaultControl1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(QIR7311_I2CRead(kAddr, 0x800D, 1, &word), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "I2C Read Error!\n");
    // The sensor has moved to 0x40, so nothing acknowledges the old address and the log records
    // the same error as for any absent device.
    EXPECT_EQ(control().adapter().log().back().error, EREMOTEIO);
}

} // namespace
