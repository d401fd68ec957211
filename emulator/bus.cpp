// The bus beneath the adapter's requests: messages on the wire one after
// another, each with its start and address byte, their bus time on the
// sensor's clock, the faults of a transfer, and the wire log and trace.
#include "adapter.h"

#include <linux/i2c.h>

#include <cerrno>
#include <cstring>

namespace qir7311_emu {

namespace {

double seconds(picoseconds t) {
    return static_cast<double>(t.count()) * 1e-12;
}

} // namespace

uint64_t transfer_bits(const std::vector<uint64_t> &message_bytes) {
    uint64_t bits = 1;
    for (const uint64_t bytes : message_bytes) {
        bits += 10 + 9 * bytes;
    }
    return bits;
}

picoseconds Adapter::bit_time() const {
    return picoseconds(1'000'000'000'000ull / busHz_);
}

void Adapter::set_log_limits(uint64_t transfers, uint64_t bytes) {
    logTransferLimit_ = transfers;
    logByteLimit_ = bytes;
}

void Adapter::clear_log() {
    log_.clear();
    loggedBytes_ = 0;
    transfers_ = 0;
    busBits_ = 0;
}

bool Adapter::random_fault() {
    if (faults_.randomFraction <= 0.0) {
        return false;
    }
    if (!faultDrawsSeeded_) {
        faultDraws_.seed(faults_.randomSeed);
        faultDrawsSeeded_ = true;
    }
    return std::uniform_real_distribution<double>(0.0, 1.0)(faultDraws_) < faults_.randomFraction;
}

// Messages go out one after another, each with its start condition and
// address byte; a NACK ends the transfer with a stop. A faulted transfer is
// refused at its first address byte; a short one stops before its last message.
int Adapter::transfer(i2c_msg *msgs, uint32_t count) {
    Transfer t;
    t.number = ++transfers_;
    t.start = sensor_.now();
    for (uint32_t i = 0; i < count; i++) {
        Message m{msgs[i].addr, msgs[i].flags, msgs[i].len, {}};
        if (!(m.flags & I2C_M_RD)) {
            m.bytes.assign(msgs[i].buf, msgs[i].buf + m.len);
        }
        t.messages.push_back(std::move(m));
    }

    const picoseconds bit = bit_time();
    picoseconds at = t.start;
    int error = 0;
    uint32_t moved = faults_.shortTransfers.count(t.number) != 0 ? count - 1 : count;
    const bool refused = faults_.failTransfers.count(t.number) != 0 || random_fault();
    if (refused) {
        sensor_.transfer_refused();
    }
    for (uint32_t i = 0; i < moved && error == 0; i++) {
        const i2c_msg &m = msgs[i];
        const bool read = m.flags & I2C_M_RD;
        // The controller's address register holds 7 bits.
        uint64_t bytes = read && faults_.truncatedReads.count(t.number) != 0 ? m.len / 2 : m.len;
        const auto answer = refused ? Sensor::Answer{}
                                    : sensor_.message(static_cast<uint8_t>(m.addr & 0x7F), read, m.buf,
                                                      static_cast<uint16_t>(bytes), at, bit);
        if (!answer.addressAcked) {
            error = EREMOTEIO;
            bytes = 0;
        } else if (!read && answer.bytesAcked < m.len) {
            error = EREMOTEIO;
            bytes = answer.bytesAcked + 1u;
        }
        at += bit * (10 + 9 * bytes);
        sensor_.end_message(at);
    }
    at += bit; // the stop
    sensor_.run_until(at);
    const uint64_t bits = (at - t.start) / bit;
    busBits_ += bits;

    t.end = at;
    t.result = error == 0 ? static_cast<int>(moved) : -1;
    t.error = error;
    if (error == 0) {
        for (uint32_t i = 0; i < moved; i++) {
            if (msgs[i].flags & I2C_M_RD) {
                t.messages[i].bytes.assign(msgs[i].buf, msgs[i].buf + msgs[i].len);
            }
        }
    }
    record(std::move(t));
    return error == 0 ? static_cast<int>(moved) : -error;
}

void Adapter::record(Transfer &&transfer) {
    if (transfer.number > logTransferLimit_) {
        return;
    }
    uint64_t bytes = 0;
    for (const Message &m : transfer.messages) {
        bytes += m.bytes.size();
    }
    if (loggedBytes_ + bytes > logByteLimit_) {
        return;
    }
    loggedBytes_ += bytes;
    if (trace_ != nullptr) {
        std::fprintf(trace_, "%llu %.9f %.9f", static_cast<unsigned long long>(transfer.number),
                     seconds(transfer.start), seconds(transfer.end));
        for (const Message &m : transfer.messages) {
            std::fprintf(trace_, " | addr=0x%02x flags=0x%04x len=%u", m.addr, m.flags, m.len);
            for (uint8_t b : m.bytes) {
                std::fprintf(trace_, " %02x", b);
            }
        }
        if (transfer.result < 0) {
            std::fprintf(trace_, " -> -1 %s\n", std::strerror(transfer.error));
        } else {
            std::fprintf(trace_, " -> %d\n", transfer.result);
        }
    }
    log_.push_back(std::move(transfer));
}

} // namespace qir7311_emu
