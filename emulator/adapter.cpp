/*
 * Answers a host's file calls on an I2C bus node the way i2c-dev would, but carries them out on an
 * emulated sensor in virtual time. Opening the node yields a real descriptor tied to a client
 * record that holds the slave address and packet-check setting. The ioctl, read and write paths
 * validate the request, build i2c_msg records over private buffers and hand them to transfer,
 * which applies faults, advances the sensor's clock and logs the result. It returns a message
 * count or a negative errno, which the entry points turn into -1 with errno set. When pacing is
 * on, begin_request brings virtual time up to the wall clock and release_time gives the moment at
 * which the host may go on.
 */
#include "adapter.h"

#include "libc_next.h"

// The kernel's own records and request numbers.
#include <linux/i2c.h>
#include <linux/i2c-dev.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>

namespace qir7311_emu {

namespace {

// i2c-dev's limits on one I2C_RDWR request, and on one read or write.
constexpr uint32_t kMaxMessageBytes = 8192;

// Longest a paced status poll that found no new data keeps the host waiting.
constexpr std::chrono::microseconds kIdlePollWait{2000};

// What the board's controller offers: plain I2C, and SMBus through the
// kernel's emulation. No 10-bit addresses, no repeated-start suppression, no
// receive-length reads.
constexpr unsigned long kFunctionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

double seconds(picoseconds t) {
    return static_cast<double>(t.count()) * 1e-12;
}

// SMBus packet error code: CRC-8, polynomial x^8 + x^2 + x + 1, over the
// address byte (with its direction bit) and the bytes of each message.
uint8_t crc8(uint8_t crc, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; b++) {
            // The shift is done in int, so the cast is what drops the ninth bit. Starting from 0,
            // the byte 0x01 shifts up to 0x80 in seven steps and the eighth gives 0x07.
            crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

uint8_t message_pec(uint8_t crc, const i2c_msg &m) {
    const uint8_t address = static_cast<uint8_t>(m.addr << 1 | (m.flags & I2C_M_RD));
    return crc8(crc8(crc, &address, 1), m.buf, m.len);
}

int fail(int errnum) {
    errno = errnum;
    return -1;
}

} // namespace

// One bit for the final stop, and per message a start bit plus nine bits for the address byte,
// then nine per data byte with its acknowledge. Two messages of 2 bytes take 1 + 28 + 28 = 57
// bits. This has to agree with the way transfer advances its time.
uint64_t transfer_bits(const std::vector<uint64_t> &message_bytes) {
    uint64_t bits = 1;
    for (const uint64_t bytes : message_bytes) {
        bits += 10 + 9 * bytes;
    }
    return bits;
}

Adapter::Adapter(Sensor &sensor, Faults &faults) : sensor_(sensor), faults_(faults) {
    reset();
}

// Open descriptors keep their client records, with address and packet-check setting, across a
// reset. The trace stream is only forgotten here, not closed. Clearing faultDrawsSeeded_ makes the
// next random draw start the sequence again from the seed.
void Adapter::reset() {
    path_ = kDefaultDevicePath;
    busHz_ = kDefaultBusHz;
    paced_ = false;
    trace_ = nullptr;
    faultDrawsSeeded_ = false;
    opens_ = 0;
    lastOpenFlags_ = 0;
    clear_log();
    logTransferLimit_ = 100000;
    logByteLimit_ = 64ull << 20;
}

// The origin is the wall-clock moment at which virtual time would have been zero: with 3 s of
// virtual time at wall time 10 s it is 7 s, so the elapsed time starts out equal to the sensor's.
void Adapter::set_pace_to_real_time(bool on) {
    paced_ = on;
    // Virtual time carries on from where it is.
    wallOrigin_ = std::chrono::steady_clock::now() -
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(sensor_.now());
}

void Adapter::set_log_limits(uint64_t transfers, uint64_t bytes) {
    logTransferLimit_ = transfers;
    logByteLimit_ = bytes;
}

void Adapter::clear_log() {
    log_.clear();
    loggedBytes_ = 0;
    // Numbering starts again at 1, so faults listed by transfer number then refer to transfers
    // counted from here.
    transfers_ = 0;
    busBits_ = 0;
}

int Adapter::open_node(int flags) {
    opens_++;
    lastOpenFlags_ = flags;
    if (faults_.nodeMissing) {
        return fail(ENOENT);
    }
    // Opening /dev/null reserves a genuine descriptor number that the kernel will not hand out
    // again while it is open. Only the access mode and close-on-exec flag are passed on. An
    // attempt is counted above even when the node is missing.
    const int fd = libc_open("/dev/null", (flags & O_ACCMODE) | (flags & O_CLOEXEC), 0);
    if (fd >= 0) {
        clients_[fd] = std::make_shared<Client>();
    }
    return fd;
}

// Both descriptors point at the same client record, as duplicates share one open file in the
// kernel: an address set through one holds for the other. A failed duplication or an unknown
// original changes nothing.
void Adapter::adopt_duplicate(int original, int copy) {
    const auto found = clients_.find(original);
    if (copy >= 0 && found != clients_.end()) {
        clients_[copy] = found->second;
    }
}

// A descriptor closed by another thread since the caller looked is gone.
Adapter::Client *Adapter::client_of(int fd) {
    const auto found = clients_.find(fd);
    return found == clients_.end() ? nullptr : found->second.get();
}

picoseconds Adapter::bit_time() const {
    // At 400000 Hz a bit lasts 2,500,000 ps, that is 2.5 microseconds. The division drops any
    // fraction of a picosecond.
    return picoseconds(1'000'000'000'000ull / busHz_);
}

void Adapter::begin_request() {
    if (paced_) {
        sync_to_wall_clock();
    }
}

void Adapter::sync_to_wall_clock() {
    const auto elapsed = std::chrono::steady_clock::now() - wallOrigin_;
    // Lets the sensor live through the time the host spent elsewhere, so that the coming request
    // meets its state as of now rather than as of the last transfer.
    sensor_.run_until(std::chrono::duration_cast<picoseconds>(elapsed));
}

std::optional<std::chrono::steady_clock::time_point> Adapter::release_time() const {
    if (!paced_) {
        return std::nullopt;
    }
    picoseconds until = sensor_.now();
    if (sensor_.idle_status_poll()) {
        // The inner min keeps the remainder at zero when the measurement is already due. With 5 ms
        // to go the host waits the full 2 ms, with 0.7 ms to go just 0.7 ms, so an idle poll does
        // not sleep past new data.
        const picoseconds remaining = sensor_.next_measurement() - std::min(sensor_.next_measurement(), until);
        until += std::min<picoseconds>(kIdlePollWait, remaining);
    }
    return wallOrigin_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(until);
}

int Adapter::ioctl(int fd, unsigned long request, void *argument) {
    Client *const found = client_of(fd);
    if (found == nullptr) {
        return fail(EBADF);
    }
    Client &client = *found;
    // Depending on the request the argument is a plain number or a pointer, so both readings are
    // kept at hand.
    const unsigned long value = reinterpret_cast<unsigned long>(argument);
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        // No kernel driver holds an address on this bus, so I2C_SLAVE never
        // meets EBUSY.
        if (value > 0x7F) {
            return fail(EINVAL);
        }
        client.address = static_cast<uint16_t>(value);
        return 0;
    case I2C_TENBIT:
        // Switching 10-bit addressing off succeeds because it is off anyway; switching it on is
        // refused, in line with the functionality bits.
        return value != 0 ? fail(EOPNOTSUPP) : 0;
    case I2C_PEC:
        client.pec = value != 0;
        return 0;
    case I2C_RETRIES:
        // Accepted without effect, as is a timeout within int range: nothing here retries or times
        // out.
        return 0;
    case I2C_TIMEOUT:
        return value > INT_MAX ? fail(EINVAL) : 0;
    case I2C_FUNCS:
        if (argument == nullptr) {
            return fail(EFAULT);
        }
        // The kernel stores an unsigned long wherever the caller points,
        // aligned or not (some Python bindings pass a 4-byte buffer).
        std::memcpy(argument, &kFunctionality, sizeof kFunctionality);
        return 0;
    case I2C_RDWR:
        // The client record is not passed because each message carries its own address; what
        // I2C_SLAVE set has no bearing on this request.
        return rdwr(argument);
    case I2C_SMBUS:
        if (argument == nullptr) {
            return fail(EFAULT);
        }
        return smbus(client, argument);
    default:
        return fail(ENOTTY);
    }
}

// Checked as i2c-dev checks it, then moved through kernel copies of the
// buffers: read data reaches the host only when the request succeeds.
// The host's records are copied in and out byte-wise, as the kernel's
// copy_from_user does: they need not be aligned (Python's fcntl.ioctl hands
// over a copy in a plain byte buffer).
int Adapter::rdwr(void *argument) {
    if (argument == nullptr) {
        return fail(EFAULT);
    }
    i2c_rdwr_ioctl_data request;
    std::memcpy(&request, argument, sizeof request);
    // The message count is checked before it sizes any vector or copy below.
    if (request.msgs == nullptr || request.nmsgs == 0 || request.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        return fail(EINVAL);
    }
    std::vector<i2c_msg> msgs(request.nmsgs);
    std::memcpy(msgs.data(), request.msgs, msgs.size() * sizeof(i2c_msg));
    std::vector<uint8_t *> hostBuffers(msgs.size());
    std::vector<std::vector<uint8_t>> buffers(msgs.size());
    for (size_t i = 0; i < msgs.size(); i++) {
        if (msgs[i].len > kMaxMessageBytes) {
            return fail(EINVAL);
        }
        if (msgs[i].len > 0 && msgs[i].buf == nullptr) {
            return fail(EFAULT);
        }
        if (msgs[i].flags & (I2C_M_TEN | I2C_M_RECV_LEN)) {
            return fail(EOPNOTSUPP);
        }
        // Read buffers also start with the host's present bytes, so whatever a shortened transfer
        // does not fill goes back to the host unchanged.
        buffers[i].assign(msgs[i].buf, msgs[i].buf + msgs[i].len);
        hostBuffers[i] = msgs[i].buf;
        msgs[i].buf = buffers[i].data();
    }
    const int moved = transfer(msgs.data(), static_cast<uint32_t>(msgs.size()));
    if (moved < 0) {
        return fail(-moved);
    }
    for (size_t i = 0; i < msgs.size(); i++) {
        if (msgs[i].flags & I2C_M_RD) {
            std::copy(buffers[i].begin(), buffers[i].end(), hostBuffers[i]);
        }
    }
    return moved;
}

ssize_t Adapter::read(int fd, void *buffer, size_t count) {
    const Client *const client = client_of(fd);
    if (client == nullptr) {
        return fail(EBADF);
    }
    // A longer read is cut to 8192 bytes, which also keeps the length within the 16-bit field. The
    // buffer starts as zeros, so bytes a truncated read never delivers reach the host as 0.
    std::vector<uint8_t> data(std::min<size_t>(count, kMaxMessageBytes), 0);
    i2c_msg m{client->address, I2C_M_RD, static_cast<uint16_t>(data.size()), data.data()};
    const int moved = transfer(&m, 1);
    if (moved < 0) {
        return fail(-moved);
    }
    std::copy(data.begin(), data.end(), static_cast<uint8_t *>(buffer));
    // A single message moved means all its bytes were, so the byte count is returned. A short
    // transfer moves none, and its 0 is passed on.
    return moved == 1 ? static_cast<ssize_t>(data.size()) : moved;
}

ssize_t Adapter::write(int fd, const void *buffer, size_t count) {
    const Client *const client = client_of(fd);
    if (client == nullptr) {
        return fail(EBADF);
    }
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // A write of 10000 bytes sends 8192 and returns that number, from which the host can tell that
    // the rest is still to go.
    std::vector<uint8_t> data(bytes, bytes + std::min<size_t>(count, kMaxMessageBytes));
    i2c_msg m{client->address, 0, static_cast<uint16_t>(data.size()), data.data()};
    const int moved = transfer(&m, 1);
    if (moved < 0) {
        return fail(-moved);
    }
    return moved == 1 ? static_cast<ssize_t>(data.size()) : moved;
}

// The kernel's SMBus-over-I2C emulation: one or two messages per command, as
// i2c_smbus_xfer_emulated builds them, with the packet error code appended
// and checked when the client asked for it.
int Adapter::smbus(const Client &client, const void *argument) {
    i2c_smbus_ioctl_data request;
    std::memcpy(&request, argument, sizeof request);
    const uint32_t size = request.size;
    const bool read = request.read_write == I2C_SMBUS_READ;
    if (size > I2C_SMBUS_I2C_BLOCK_DATA ||
        (request.read_write != I2C_SMBUS_READ && request.read_write != I2C_SMBUS_WRITE)) {
        return fail(EINVAL);
    }
    // A quick command and a byte write carry everything in the direction bit or the command byte,
    // so for them a null data pointer is fine.
    const bool usesData = !(size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !read));
    if (usesData && request.data == nullptr) {
        return fail(EINVAL);
    }
    i2c_smbus_data data{};
    if (usesData) {
        std::memcpy(&data, request.data, sizeof data);
    }
    uint32_t kind = size;
    // The older form of the block read has no length from the caller, so it is fixed at the
    // maximum; after that both forms share one path.
    if (kind == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        kind = I2C_SMBUS_I2C_BLOCK_DATA;
        if (read) {
            data.block[0] = I2C_SMBUS_BLOCK_MAX;
        }
    }

    // Room for the command, a length byte, a full block and the check byte. The messages below
    // start out as the common shape: a command write, followed by a read if one is wanted.
    uint8_t out[I2C_SMBUS_BLOCK_MAX + 3] = {request.command};
    uint8_t in[I2C_SMBUS_BLOCK_MAX + 2] = {};
    i2c_msg msgs[2] = {{client.address, 0, 1, out}, {client.address, I2C_M_RD, 0, in}};
    uint32_t count = read ? 2 : 1;
    // Kept apart from `read` because a process call is requested as a write and still returns a
    // word.
    bool readBack = read;
    switch (kind) {
    case I2C_SMBUS_QUICK:
        msgs[0].len = 0;
        msgs[0].flags = read ? I2C_M_RD : 0;
        count = 1;
        break;
    case I2C_SMBUS_BYTE:
        if (read) {
            // A plain byte read sends no command first, so the read replaces the command write as
            // the only message.
            msgs[0] = {client.address, I2C_M_RD, 1, in};
            count = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read) {
            msgs[1].len = 1;
        } else {
            msgs[0].len = 2;
            out[1] = data.byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        if (read && kind == I2C_SMBUS_WORD_DATA) {
            msgs[1].len = 2;
        } else {
            msgs[0].len = 3;
            // Words travel low byte first: 0x1234 goes out as 0x34, 0x12.
            out[1] = static_cast<uint8_t>(data.word & 0xFF);
            out[2] = static_cast<uint8_t>(data.word >> 8);
            if (kind == I2C_SMBUS_PROC_CALL) {
                msgs[1].len = 2;
                count = 2;
                readBack = true;
            }
        }
        break;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
        // The length would come from the device (I2C_M_RECV_LEN), which the
        // board's controller cannot take.
        if (read || kind == I2C_SMBUS_BLOCK_PROC_CALL) {
            return fail(EOPNOTSUPP);
        }
        if (data.block[0] > I2C_SMBUS_BLOCK_MAX) {
            return fail(EINVAL);
        }
        // The length byte is sent along with the data, so three data bytes make a message of five:
        // command, length, data.
        msgs[0].len = static_cast<uint16_t>(data.block[0] + 2);
        std::copy(data.block, data.block + data.block[0] + 1, out + 1);
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (data.block[0] > I2C_SMBUS_BLOCK_MAX) {
            return fail(EINVAL);
        }
        if (read) {
            msgs[1].len = data.block[0];
        } else {
            // Here the length is not sent, so three data bytes make a message of four.
            msgs[0].len = static_cast<uint16_t>(data.block[0] + 1);
            std::copy(data.block + 1, data.block + 1 + data.block[0], out + 1);
        }
        break;
    default:
        return fail(EINVAL);
    }

    const bool pec = client.pec && kind != I2C_SMBUS_QUICK && kind != I2C_SMBUS_I2C_BLOCK_DATA;
    uint8_t partialPec = 0;
    if (pec) {
        // A lone write gets its code appended. When a read follows, the code of the command write
        // is kept instead and carried on over the read's bytes. A read in last place is lengthened
        // by one byte to fetch the device's code.
        if (!(msgs[0].flags & I2C_M_RD)) {
            if (count == 1) {
                out[msgs[0].len] = message_pec(0, msgs[0]);
                msgs[0].len++;
            } else {
                partialPec = message_pec(0, msgs[0]);
            }
        }
        if (msgs[count - 1].flags & I2C_M_RD) {
            msgs[count - 1].len++;
        }
    }
    const int moved = transfer(msgs, count);
    if (moved < 0) {
        return fail(-moved);
    }
    if (moved != static_cast<int>(count)) {
        return fail(EIO);
    }
    if (pec && (msgs[count - 1].flags & I2C_M_RD)) {
        i2c_msg &last = msgs[count - 1];
        // The length is reduced before the code is computed, so that it covers the data without
        // the received check byte.
        const uint8_t received = last.buf[--last.len];
        if (received != message_pec(partialPec, last)) {
            return fail(EBADMSG);
        }
    }
    if (!readBack) {
        return 0;
    }
    // Only the bytes that belong to the command are written back: one, two, or the whole block
    // array. For a block, block[0] still holds the requested length.
    size_t returned = sizeof data.block; // what the kernel copies back
    switch (kind) {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
        data.byte = in[0];
        returned = sizeof data.byte;
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        data.word = static_cast<uint16_t>(in[0] | in[1] << 8);
        returned = sizeof data.word;
        break;
    default: // I2C block
        std::copy(in, in + data.block[0], data.block + 1);
        break;
    }
    std::memcpy(request.data, &data, returned);
    return 0;
}

bool Adapter::random_fault() {
    if (faults_.randomFraction <= 0.0) {
        return false;
    }
    // Seeding waits for the first draw, so a seed set after a reset still counts. A fraction of
    // zero returns before any draw; a fraction of 1 hits every time, since draws stay below 1.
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
    // Numbers start at 1 and refused transfers use one too, so the fault lists address transfers
    // by their order since the log was cleared.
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
    // A short transfer leaves out its last message; with a single message nothing goes out and the
    // result is a successful 0.
    uint32_t moved = faults_.shortTransfers.count(t.number) != 0 ? count - 1 : count;
    // A transfer listed as failing does not use up a random draw, because the second operand is
    // then not evaluated.
    const bool refused = faults_.failTransfers.count(t.number) != 0 || random_fault();
    for (uint32_t i = 0; i < moved && error == 0; i++) {
        const i2c_msg &m = msgs[i];
        const bool read = m.flags & I2C_M_RD;
        // The controller's address register holds 7 bits.
        uint64_t bytes = read && faults_.truncatedReads.count(t.number) != 0 ? m.len / 2 : m.len;
        // A truncated read asks the sensor for half the bytes, 832 of 1664, and takes
        // correspondingly less bus time, yet is reported as a success.
        const auto answer =
            refused ? Sensor::Answer{}
                    : sensor_.message(static_cast<uint8_t>(m.addr & 0x7F), read, m.buf, static_cast<uint16_t>(bytes),
                                      at, bit);
        if (!answer.addressAcked) {
            error = EREMOTEIO;
            bytes = 0;
        } else if (!read && answer.bytesAcked < m.len) {
            error = EREMOTEIO;
            // The refused byte also occupied the bus, hence the extra one: a 4-byte write with two
            // bytes acknowledged takes 10 + 27 = 37 bit times. A refused address takes just 10.
            bytes = answer.bytesAcked + 1u;
        }
        at += bit * (10 + 9 * bytes);
        sensor_.end_message(at);
    }
    at += bit; // the stop
    // The sensor is brought to the end of the stop before the transfer is logged, so the next one
    // starts from that time.
    sensor_.run_until(at);
    const uint64_t bits = (at - t.start) / bit;
    busBits_ += bits;

    t.end = at;
    t.result = error == 0 ? static_cast<int>(moved) : -1;
    t.error = error;
    // Read data enters the log only on success; written bytes were copied before the transfer and
    // are logged either way.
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
    // The limit goes by transfer number, not by the size of the log. A transfer over either limit
    // is left out of the trace as well. After one that is too big for the byte limit, a smaller
    // one can still be recorded.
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
    // The move comes last because the trace output above still reads the transfer.
    log_.push_back(std::move(transfer));
}

} // namespace qir7311_emu
