// The kernel's SMBus-over-I2C emulation, as i2c-dev runs it for a controller
// without SMBus of its own (the board's): each command becomes one or two I2C
// messages as i2c_smbus_xfer_emulated builds them, with the packet error code
// appended and checked when the client asked for it, and the data copied back
// to the host only when the transfer succeeded.
#include "adapter.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qir7311_emu {

namespace {

// One command on its way to the wire: the host's request and data (copied in,
// as the kernel does), and the messages built from them over the kernel's
// own buffers. The messages point into the command, so it stays where it was
// made.
struct SmbusCommand {
    i2c_smbus_ioctl_data request{};
    uint32_t kind = 0; // the request's size, the broken I2C block read taken as the plain one
    bool read = false;
    bool readBack = false; // data returns to the host
    bool pec = false;
    uint8_t partialPec = 0; // of the write before a read
    i2c_smbus_data data{};
    uint8_t out[I2C_SMBUS_BLOCK_MAX + 3] = {};
    uint8_t in[I2C_SMBUS_BLOCK_MAX + 2] = {};
    i2c_msg msgs[2] = {};
    uint32_t count = 0;

    SmbusCommand() = default;
    SmbusCommand(const SmbusCommand &) = delete;
    SmbusCommand &operator=(const SmbusCommand &) = delete;
};

// SMBus packet error code: CRC-8, polynomial x^8 + x^2 + x + 1, over the
// address byte (with its direction bit) and the bytes of each message.
uint8_t crc8(uint8_t crc, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; b++) {
            crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

uint8_t message_pec(uint8_t crc, const i2c_msg &m) {
    const uint8_t address = static_cast<uint8_t>(m.addr << 1 | (m.flags & I2C_M_RD));
    return crc8(crc8(crc, &address, 1), m.buf, m.len);
}

// Copies the request in and refuses what i2c-dev refuses before the bus: a
// size or direction out of range, no data where the command needs it.
// Returns 0 or an errno.
int take_request(const void *argument, SmbusCommand &c) {
    std::memcpy(&c.request, argument, sizeof c.request);
    c.read = c.request.read_write == I2C_SMBUS_READ;
    if (c.request.size > I2C_SMBUS_I2C_BLOCK_DATA ||
        (c.request.read_write != I2C_SMBUS_READ && c.request.read_write != I2C_SMBUS_WRITE)) {
        return EINVAL;
    }
    const bool usesData =
        !(c.request.size == I2C_SMBUS_QUICK || (c.request.size == I2C_SMBUS_BYTE && !c.read));
    if (usesData && c.request.data == nullptr) {
        return EINVAL;
    }
    if (usesData) {
        std::memcpy(&c.data, c.request.data, sizeof c.data);
    }
    c.kind = c.request.size;
    if (c.kind == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        c.kind = I2C_SMBUS_I2C_BLOCK_DATA;
        if (c.read) {
            c.data.block[0] = I2C_SMBUS_BLOCK_MAX;
        }
    }
    return 0;
}

// The command's messages (c = command byte): quick: an empty message; receive
// byte: a 1-byte read; send byte: [c]; byte data: [c, d] or [c] then a 1-byte
// read; word data: [c, low, high] or [c] then a 2-byte read; process call:
// [c, low, high] then a 2-byte read; block write: [c, count, data...]; I2C
// block: [c, data...] or [c] then a read of the length asked. Returns 0 or an
// errno.
int build_messages(uint16_t address, SmbusCommand &c) {
    c.out[0] = c.request.command;
    c.msgs[0] = {address, 0, 1, c.out};
    c.msgs[1] = {address, I2C_M_RD, 0, c.in};
    c.count = c.read ? 2 : 1;
    c.readBack = c.read;
    switch (c.kind) {
    case I2C_SMBUS_QUICK:
        c.msgs[0].len = 0;
        c.msgs[0].flags = c.read ? I2C_M_RD : 0;
        c.count = 1;
        return 0;
    case I2C_SMBUS_BYTE:
        if (c.read) {
            c.msgs[0] = {address, I2C_M_RD, 1, c.in};
            c.count = 1;
        }
        return 0;
    case I2C_SMBUS_BYTE_DATA:
        if (c.read) {
            c.msgs[1].len = 1;
        } else {
            c.msgs[0].len = 2;
            c.out[1] = c.data.byte;
        }
        return 0;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        if (c.read && c.kind == I2C_SMBUS_WORD_DATA) {
            c.msgs[1].len = 2;
            return 0;
        }
        c.msgs[0].len = 3;
        c.out[1] = static_cast<uint8_t>(c.data.word & 0xFF);
        c.out[2] = static_cast<uint8_t>(c.data.word >> 8);
        if (c.kind == I2C_SMBUS_PROC_CALL) {
            c.msgs[1].len = 2;
            c.count = 2;
            c.readBack = true;
        }
        return 0;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
        // The length would come from the device (I2C_M_RECV_LEN), which the
        // board's controller cannot take.
        if (c.read || c.kind == I2C_SMBUS_BLOCK_PROC_CALL) {
            return EOPNOTSUPP;
        }
        if (c.data.block[0] > I2C_SMBUS_BLOCK_MAX) {
            return EINVAL;
        }
        c.msgs[0].len = static_cast<uint16_t>(c.data.block[0] + 2);
        std::copy(c.data.block, c.data.block + c.data.block[0] + 1, c.out + 1);
        return 0;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (c.data.block[0] > I2C_SMBUS_BLOCK_MAX) {
            return EINVAL;
        }
        if (c.read) {
            c.msgs[1].len = c.data.block[0];
        } else {
            c.msgs[0].len = static_cast<uint16_t>(c.data.block[0] + 1);
            std::copy(c.data.block + 1, c.data.block + 1 + c.data.block[0], c.out + 1);
        }
        return 0;
    default:
        return EINVAL;
    }
}

// With PEC on (no quick command, no I2C block) a lone write carries its
// code as a last byte; the write before a read leaves its part of the code
// for the read's check, and the read takes one byte more.
void add_pec(bool clientPec, SmbusCommand &c) {
    c.pec = clientPec && c.kind != I2C_SMBUS_QUICK && c.kind != I2C_SMBUS_I2C_BLOCK_DATA;
    if (!c.pec) {
        return;
    }
    if (!(c.msgs[0].flags & I2C_M_RD)) {
        if (c.count == 1) {
            c.out[c.msgs[0].len] = message_pec(0, c.msgs[0]);
            c.msgs[0].len++;
        } else {
            c.partialPec = message_pec(0, c.msgs[0]);
        }
    }
    if (c.msgs[c.count - 1].flags & I2C_M_RD) {
        c.msgs[c.count - 1].len++;
    }
}

// Whether the code a read ended with is the one its bytes give; the byte is
// taken off the read.
bool pec_matches(SmbusCommand &c) {
    i2c_msg &last = c.msgs[c.count - 1];
    if (!c.pec || !(last.flags & I2C_M_RD)) {
        return true;
    }
    const uint8_t received = last.buf[--last.len];
    return received == message_pec(c.partialPec, last);
}

// The data read, into the host's record, as much of it as the kernel copies
// back for the command.
void return_data(SmbusCommand &c) {
    size_t returned = sizeof c.data.block;
    switch (c.kind) {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
        c.data.byte = c.in[0];
        returned = sizeof c.data.byte;
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        c.data.word = static_cast<uint16_t>(c.in[0] | c.in[1] << 8);
        returned = sizeof c.data.word;
        break;
    default: // I2C block
        std::copy(c.in, c.in + c.data.block[0], c.data.block + 1);
        break;
    }
    std::memcpy(c.request.data, &c.data, returned);
}

} // namespace

int Adapter::smbus(const Client &client, const void *argument) {
    SmbusCommand command;
    int refused = take_request(argument, command);
    if (refused == 0) {
        refused = build_messages(client.address, command);
    }
    if (refused != 0) {
        return -refused;
    }
    add_pec(client.pec, command);
    const int moved = transfer(command.msgs, command.count);
    if (moved < 0) {
        return moved;
    }
    if (moved != static_cast<int>(command.count)) {
        return -EIO;
    }
    if (!pec_matches(command)) {
        return -EBADMSG;
    }
    if (command.readBack) {
        return_data(command);
    }
    return 0;
}

} // namespace qir7311_emu
