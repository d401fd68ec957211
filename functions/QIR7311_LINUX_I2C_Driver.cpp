// Word transfers through the Linux i2c-dev character device.
//
// Only the few kernel ABI values this transport needs are defined here: the
// combined-transfer request and the two message records it takes.
#include "QIR7311_I2C_Driver.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>

namespace {

constexpr unsigned long I2C_RDWR = 0x0707;
constexpr uint16_t I2C_M_RD = 0x0001;
// No repeated start before the data message: the sensor expects the read to
// follow its address bytes directly.
constexpr uint16_t I2C_M_NOSTART = 0x4000;

struct i2c_msg {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    uint8_t *buf;
};

struct i2c_rdwr_ioctl_data {
    i2c_msg *msgs;
    uint32_t nmsgs;
};

// Opens the adapter on the first transfer. A failed open is kept in i2c_fd
// for good, so later transfers fail at the ioctl and print their message.
bool EnsureOpen() {
    if (i2c_fd == 0) {
        i2c_fd = open(i2c_device, O_RDWR);
        if (i2c_fd < 0) {
            return false;
        }
    }
    return true;
}

} // namespace

int i2c_fd = 0;
const char *i2c_device = "/dev/i2c-1";

void QIR7311_I2CInit(void) {}

void QIR7311_I2CFreqSet(int freq) {
    (void)freq;
}

int QIR7311_I2CRead(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead, uint16_t *data) {
    uint8_t buf[2 * QIR7311_MAX_READ_WORDS];
    // Refused before anything reaches the bus: the answer would not fit.
    if (nMemAddressRead > QIR7311_MAX_READ_WORDS) {
        return -1;
    }
    if (!EnsureOpen()) {
        return -1;
    }

    uint8_t cmd[2] = {static_cast<uint8_t>(startAddress >> 8), static_cast<uint8_t>(startAddress & 0xFF)};
    const uint16_t nBytes = static_cast<uint16_t>(2 * nMemAddressRead);
    i2c_msg i2c_messages[2] = {
        {slaveAddr, 0, 2, cmd},
        {slaveAddr, I2C_M_RD | I2C_M_NOSTART, nBytes, buf},
    };
    i2c_rdwr_ioctl_data i2c_messageset = {i2c_messages, 2};

    for (uint16_t i = 0; i < nBytes; i++) {
        buf[i] = 0;
    }
    if (ioctl(i2c_fd, I2C_RDWR, &i2c_messageset) < 0) {
        std::printf("I2C Read Error!\n");
        return -1;
    }
    for (uint16_t i = 0; i < nMemAddressRead; i++) {
        data[i] = static_cast<uint16_t>(buf[2 * i] * 256 + buf[2 * i + 1]);
    }
    return 0;
}

int QIR7311_I2CWrite(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data) {
    if (!EnsureOpen()) {
        return -1;
    }

    uint8_t cmd[4] = {static_cast<uint8_t>(writeAddress >> 8), static_cast<uint8_t>(writeAddress & 0xFF),
                      static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data & 0xFF)};
    i2c_msg i2c_messages[1] = {{slaveAddr, 0, 4, cmd}};
    i2c_rdwr_ioctl_data i2c_messageset = {i2c_messages, 1};

    if (ioctl(i2c_fd, I2C_RDWR, &i2c_messageset) < 0) {
        std::printf("I2C Write Error!\n");
        return -1;
    }
    return 0;
}
