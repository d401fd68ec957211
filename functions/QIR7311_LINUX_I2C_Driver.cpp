// Word transfers through the Linux i2c-dev character device, with the
// kernel's own records and request numbers.
#include "QIR7311_I2C_Driver.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/i2c.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Opens the adapter on the first transfer. A failed open is kept in i2c_fd
// for good, so later transfers fail at the ioctl and print their message.
// 0 means "not opened", so a descriptor among 0 to 2 (a host that closed its
// standard streams) is moved above them before it is kept: stored as 0, it
// would be opened again on every transfer and leak.
bool EnsureOpen() {
    if (i2c_fd == 0) {
        int fd = open(i2c_device, O_RDWR);
        if (fd >= 0 && fd <= STDERR_FILENO) {
            const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
            close(fd);
            fd = moved;
        }
        i2c_fd = fd;
        if (i2c_fd < 0) {
            return false;
        }
    }
    return true;
}

// An adapter may move fewer messages than asked; only all of them is success.
bool Transfer(i2c_msg *messages, uint32_t count) {
    i2c_rdwr_ioctl_data i2c_messageset = {messages, count};
    return ioctl(i2c_fd, I2C_RDWR, &i2c_messageset) == static_cast<int>(count);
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
    // A combined transfer: the address, then the data read after a repeated
    // start. NOSTART is the sensor's documented form; adapters that do not
    // offer it (a Raspberry Pi's) send the repeated start, which the sensor
    // answers alike.
    i2c_msg i2c_messages[2] = {
        {slaveAddr, 0, 2, cmd},
        {slaveAddr, I2C_M_RD | I2C_M_NOSTART, nBytes, buf},
    };

    for (uint16_t i = 0; i < nBytes; i++) {
        buf[i] = 0;
    }
    if (!Transfer(i2c_messages, 2)) {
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

    if (!Transfer(i2c_messages, 1)) {
        std::printf("I2C Write Error!\n");
        return -1;
    }
    return 0;
}
