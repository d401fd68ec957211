// The emulated adapter as i2c-dev presents it: the address ioctls, plain
// read() and write() on the descriptor, the kernel's SMBus emulation with its
// packet error codes, and the errnos of each, against the messages each
// request puts on the wire.
#include "bus_test_support.h"

#include <linux/i2c.h>
#include <linux/i2c-dev.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

using bus_test::BusTest;
using bus_test::kAddr;
using qir7311_emu::control;

namespace {

// The messages of the last transfer: "w 80 0d" for a write, "r2 19 01" for
// a read of two bytes and what came back.
std::string last_wire() {
    std::string text;
    for (const auto &m : control().adapter().log().back().messages) {
        text += text.empty() ? "" : " | ";
        text += (m.flags & I2C_M_RD) ? "r" + std::to_string(m.len) : "w";
        for (const uint8_t b : m.bytes) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", b);
            text += hex;
        }
    }
    return text;
}

class NodeTest : public BusTest {
  protected:
    void SetUp() override {
        BusTest::SetUp();
        fd = open("/dev/i2c-1", O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { close(fd); }

    // An I2C_SMBUS request; returns its result and leaves errno.
    int smbus(uint8_t readWrite, uint8_t command, uint32_t size, i2c_smbus_data *data) {
        i2c_smbus_ioctl_data request{readWrite, command, size, data};
        errno = 0;
        return ioctl(fd, I2C_SMBUS, &request);
    }

    int fd = -1;
};

TEST_F(NodeTest, AddressRequestsAreCheckedAsI2cDevChecksThem) {
    struct Case {
        unsigned long request;
        unsigned long argument;
        int errnum; // 0: accepted
    };
    for (const Case c : {Case{I2C_SLAVE, 0x33, 0}, Case{I2C_SLAVE_FORCE, 0x7F, 0}, Case{I2C_SLAVE, 0x80, EINVAL},
                         Case{I2C_SLAVE_FORCE, 0x3FF, EINVAL}, Case{I2C_TENBIT, 0, 0},
                         Case{I2C_TENBIT, 1, EOPNOTSUPP}, Case{I2C_PEC, 1, 0}, Case{I2C_RETRIES, 3, 0},
                         Case{I2C_TIMEOUT, 10, 0}, Case{0x0709, 0, ENOTTY}}) {
        SCOPED_TRACE(std::to_string(c.request) + " " + std::to_string(c.argument));
        errno = 0;
        EXPECT_EQ(ioctl(fd, c.request, c.argument), c.errnum == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.errnum);
    }
    EXPECT_EQ(control().adapter().transfer_count(), 0u);
}

// read() and write() are one message each to the address of I2C_SLAVE, which
// copies of the descriptor share; the sensor keeps its register address
// between transfers and streams bytes from it.
TEST_F(NodeTest, PlainReadsAndWritesGoToTheChosenAddress) {
    uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    errno = 0;
    EXPECT_EQ(read(fd, bytes, 2), -1) << "no address chosen yet: 0 is nobody";
    EXPECT_EQ(errno, EREMOTEIO);

    auto image = control().sensor().eeprom();
    image[0] = 0x1234;
    image[1] = 0x5678;
    control().sensor().set_eeprom(image);
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, kAddr), 0);
    const uint8_t eepromStart[] = {0x24, 0x00};
    EXPECT_EQ(write(fd, eepromStart, 2), 2);
    EXPECT_EQ(read(fd, bytes, 3), 3);
    EXPECT_EQ(last_wire(), "r3 12 34 56");
    EXPECT_EQ(read(fd, bytes, 1), 1);
    EXPECT_EQ(last_wire(), "r1 56") << "a read that ends mid-word leaves the address on that word";

    const uint8_t controlRegister[] = {0x80, 0x0D};

    const int copy = fcntl(fd, F_DUPFD, 10);
    ASSERT_GE(copy, 10);
    const uint8_t set[] = {0x80, 0x0D, 0x09, 0x01};
    EXPECT_EQ(write(copy, set, 4), 4);
    EXPECT_EQ(control().sensor().control_register(), 0x0901);
    const int second = dup(copy);
    EXPECT_EQ(write(second, controlRegister, 2), 2);
    EXPECT_EQ(read(second, bytes, 2), 2);
    EXPECT_EQ(last_wire(), "r2 09 01");
    close(second);
    close(copy);
    EXPECT_FALSE(qir7311_emu::device().is_emulated_fd(copy));

    errno = 0;
    const uint8_t eeprom[] = {0x24, 0x00, 0x12, 0x34};
    EXPECT_EQ(write(fd, eeprom, 4), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    EXPECT_EQ(last_wire(), "w 24 00 12 34");
}

// Each SMBus command becomes the messages of the kernel's emulation; the
// sensor answers them by its wire rules, so those that carry a one-byte
// register address cannot read, and an I2C block write of the address and a
// word is a register write.
TEST_F(NodeTest, SmbusCommandsBecomeTheKernelsMessages) {
    struct Case {
        const char *what;
        uint8_t readWrite;
        uint8_t command;
        uint32_t size;
        std::vector<uint8_t> block; // data in: block, or byte / word in the first bytes
        int errnum;
        const char *wire;
        uint16_t answer; // byte or word read back
    };
    const Case cases[] = {
        {"quick write", I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, {}, 0, "w", 0},
        {"quick read", I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, {}, 0, "r0", 0},
        {"receive byte: status high byte", I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, {}, 0, "r1 00", 0x00},
        {"send byte", I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_BYTE, {}, 0, "w 80", 0},
        {"write byte data sets the address", I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_BYTE_DATA, {0x0D}, 0, "w 80 0d", 0},
        {"read byte data", I2C_SMBUS_READ, 0x80, I2C_SMBUS_BYTE_DATA, {}, EREMOTEIO, "w 80 | r1", 0},
        {"write word data: half a word", I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_WORD_DATA, {0x0D, 0x09}, 0,
         "w 80 0d 09", 0},
        {"read word data", I2C_SMBUS_READ, 0x80, I2C_SMBUS_WORD_DATA, {}, EREMOTEIO, "w 80 | r2", 0},
        {"process call: the address, half a word, the word read", I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_PROC_CALL,
         {0x0D, 0x09}, 0, "w 80 0d 09 | r2 19 01", 0x0119},
        {"block write: its count is the low address byte", I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_BLOCK_DATA,
         {2, 0x09, 0x01}, EREMOTEIO, "w 80 02 09 01", 0},
        {"block read needs the length from the device", I2C_SMBUS_READ, 0x80, I2C_SMBUS_BLOCK_DATA, {}, EOPNOTSUPP,
         nullptr, 0},
        {"I2C block write of a register", I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_I2C_BLOCK_DATA, {3, 0x0D, 0x09, 0x01},
         0, "w 80 0d 09 01", 0},
        {"I2C block read", I2C_SMBUS_READ, 0x80, I2C_SMBUS_I2C_BLOCK_DATA, {2}, EREMOTEIO, "w 80 | r2", 0},
        {"block over 32 bytes", I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_I2C_BLOCK_DATA, {33}, EINVAL, nullptr, 0},
        {"unknown size", I2C_SMBUS_READ, 0x80, 9, {}, EINVAL, nullptr, 0},
        {"unknown direction", 2, 0x80, I2C_SMBUS_BYTE, {}, EINVAL, nullptr, 0},
    };
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, kAddr), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        control().reset();
        i2c_smbus_data data{};
        std::copy(c.block.begin(), c.block.end(), data.block);
        EXPECT_EQ(smbus(c.readWrite, c.command, c.size, &data), c.errnum == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.errnum);
        if (c.wire == nullptr) {
            EXPECT_EQ(control().adapter().transfer_count(), 0u) << "refused before the bus";
        } else {
            EXPECT_EQ(last_wire(), c.wire);
        }
        const bool readsBack = c.readWrite == I2C_SMBUS_READ || c.size == I2C_SMBUS_PROC_CALL;
        if (c.errnum == 0 && readsBack && c.size != I2C_SMBUS_QUICK) {
            EXPECT_EQ(c.size == I2C_SMBUS_BYTE ? data.byte : data.word, c.answer);
        }
        const bool writesRegister = c.size == I2C_SMBUS_I2C_BLOCK_DATA && c.errnum == 0;
        EXPECT_EQ(control().sensor().control_register(), writesRegister ? 0x0901 : 0x1901);
    }

    // The address a write set is the one a later receive byte reads.
    control().reset();
    i2c_smbus_data data{};
    data.byte = 0x0D;
    ASSERT_EQ(smbus(I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_BYTE_DATA, &data), 0);
    ASSERT_EQ(smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), 0);
    EXPECT_EQ(data.byte, 0x19);

    errno = 0;
    EXPECT_EQ(smbus(I2C_SMBUS_READ, 0x80, I2C_SMBUS_BYTE_DATA, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    control().faults().shortTransfers = {control().adapter().transfer_count() + 1};
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_BYTE_DATA, &data), -1);
    EXPECT_EQ(errno, EIO) << "an SMBus command cut short";
}

// With I2C_PEC the kernel appends the packet error code to writes and reads
// one more byte to check: the sensor has none, so its next byte fails the check.
TEST_F(NodeTest, PacketErrorCodesAreAddedAndChecked) {
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, kAddr), 0);
    ASSERT_EQ(ioctl(fd, I2C_PEC, 1), 0);
    i2c_smbus_data data{};
    data.byte = 0x0D;
    // CRC-8 of 0x66 (address 0x33, write), 0x80, 0x0D.
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, 0x80, I2C_SMBUS_BYTE_DATA, &data), 0);
    EXPECT_EQ(last_wire(), "w 80 0d 2d");
    EXPECT_EQ(smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(last_wire(), "r2 19 01");
    EXPECT_EQ(smbus(I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), 0);
    EXPECT_EQ(last_wire(), "w") << "a quick command has no PEC";
}

} // namespace
