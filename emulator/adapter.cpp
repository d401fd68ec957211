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

int fail(int errnum) {
    errno = errnum;
    return -1;
}

} // namespace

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
        return value != 0 ? fail(EOPNOTSUPP) : 0;
    case I2C_PEC:
        client.pec = value != 0;
        return 0;
    case I2C_RETRIES:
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
        return rdwr(argument);
    case I2C_SMBUS:
        if (argument == nullptr) {
            return fail(EFAULT);
        }
        if (const int result = smbus(client, argument); result < 0) {
            return fail(-result);
        }
        return 0;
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

} // namespace qir7311_emu
