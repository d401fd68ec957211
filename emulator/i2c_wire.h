// The few Linux i2c-dev definitions the emulated adapter needs: the combined
// transfer request and its two records, laid out as the kernel's user ABI
// lays them out.
#ifndef QIR7311_EMU_I2C_WIRE_H
#define QIR7311_EMU_I2C_WIRE_H

#include <cstdint>

namespace qir7311_emu::wire {

constexpr unsigned long I2C_RDWR = 0x0707;

constexpr uint16_t I2C_M_RD = 0x0001;
constexpr uint16_t I2C_M_TEN = 0x0010;
constexpr uint16_t I2C_M_NOSTART = 0x4000;

// The kernel refuses more messages than this in one request, and longer messages.
constexpr uint32_t I2C_RDWR_IOCTL_MAX_MSGS = 42;
constexpr uint16_t MAX_MESSAGE_BYTES = 8192;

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

} // namespace qir7311_emu::wire

#endif
