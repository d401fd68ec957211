// The I2C adapter the emulated sensor sits on, as i2c-dev and a Raspberry
// Pi's controller present it: every request on a node descriptor (I2C_RDWR,
// read and write, I2C_SMBUS through the kernel's SMBus-over-I2C emulation)
// becomes the wire messages the kernel would send; each message goes to the
// sensor with its own start condition and address byte, whatever flags it
// carries (the board's controller ignores I2C_M_NOSTART and the protocol
// mangling flags), and its bus time passes on the sensor's clock. Errors are
// i2c-dev's: EREMOTEIO for a NACK, EINVAL for a request the kernel refuses
// before the bus, EFAULT for a missing buffer, EOPNOTSUPP for what the
// controller cannot do (10-bit addresses, receive-length reads), ENOTTY for
// unknown requests, EIO for an SMBus transfer cut short, EBADMSG for a bad PEC.
#ifndef QIR7311_EMU_ADAPTER_H
#define QIR7311_EMU_ADAPTER_H

#include "faults.h"
#include "sensor.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <sys/types.h>
#include <vector>

struct i2c_msg;
struct i2c_smbus_ioctl_data;

namespace qir7311_emu {

constexpr uint32_t kDefaultBusHz = 400000;
constexpr const char *kDefaultDevicePath = "/dev/i2c-1";

// Bits on the wire of a transfer whose messages carry these data byte
// counts: a start (or repeated start) and the address byte for each message,
// 9 bits (8 and the acknowledge) for each byte, and the stop.
uint64_t transfer_bits(const std::vector<uint64_t> &message_bytes);

struct Message {
    uint16_t addr = 0;
    uint16_t flags = 0;
    uint16_t len = 0;
    // Written messages: the bytes sent. Read messages: the bytes returned
    // (empty when the transfer failed or did not reach the message).
    std::vector<uint8_t> bytes;
};

struct Transfer {
    uint64_t number = 0; // 1 for the first transfer since reset()
    picoseconds start{0};
    picoseconds end{0};
    std::vector<Message> messages; // as the kernel puts them on the bus
    int result = 0; // messages moved, or -1
    int error = 0;  // errno when result is -1
};

class Adapter {
  public:
    Adapter(Sensor &sensor, Faults &faults);
    // Default configuration, empty log. Open descriptors stay valid.
    void reset();

    // --- control face ------------------------------------------------------
    void set_device_path(const std::string &path) { path_ = path; }
    const std::string &device_path() const { return path_; }
    void set_bus_clock(uint32_t hz) { busHz_ = hz == 0 ? 1 : hz; }
    uint32_t bus_clock() const { return busHz_; }
    // Virtual time follows the wall clock: transfers take their bus time in
    // real time, and an idle status poll waits briefly.
    void set_pace_to_real_time(bool on);
    bool paced() const { return paced_; }
    // Every transfer is also written as one text line to this stream (not owned).
    void set_trace(std::FILE *stream) { trace_ = stream; }
    std::FILE *trace() const { return trace_; }
    // The first `transfers` transfers, up to `bytes` of message data, are
    // recorded in full; later ones are only counted.
    void set_log_limits(uint64_t transfers, uint64_t bytes);
    void clear_log();

    const std::vector<Transfer> &log() const { return log_; }
    uint64_t transfer_count() const { return transfers_; } // including those not recorded
    uint64_t bus_bits() const { return busBits_; }
    uint64_t open_count() const { return opens_; }         // opens of the node since reset()
    int last_open_flags() const { return lastOpenFlags_; } // as the opener passed them

  private:
    // --- wire face: the node's system calls, the device's alone, since it
    // paces each request and holds the lock around it (device.h) ----------
    friend class Device;
    bool is_node(const char *path) const { return path != nullptr && path_ == path; }
    // A real descriptor (of /dev/null) stands for the adapter, so close, dup
    // and poll behave; -1 with errno set when the node is missing.
    int open_node(int flags);
    bool is_emulated_fd(int fd) const { return clients_.count(fd) != 0; }
    void adopt_duplicate(int original, int copy);
    void forget_fd(int fd) { clients_.erase(fd); }
    // Each returns what the system call returns, with errno set on failure.
    int ioctl(int fd, unsigned long request, void *argument);
    ssize_t read(int fd, void *buffer, size_t count);
    ssize_t write(int fd, const void *buffer, size_t count);
    // In real-time pacing, a request's time starts when it arrives: virtual
    // time catches up with the wall clock, and the emulator's own work on the
    // request is hidden in its bus time, as a kernel's and controller's is.
    void begin_request();
    // In real-time pacing, the wall-clock moment the request just made may
    // return: the end of its bus time, later for the second and further
    // status reads in a row that found nothing new (so a polling host does
    // not spin, while a single status read returns as on a real bus).
    std::optional<std::chrono::steady_clock::time_point> release_time() const;

    // What i2c-dev keeps per open file: the address of read, write and
    // I2C_SMBUS, and the PEC flag. Descriptors made by dup share it.
    struct Client {
        uint16_t address = 0;
        bool pec = false;
    };

    Client *client_of(int fd);
    int rdwr(void *argument);
    // One SMBus command (smbus.cpp): 0, or -errno.
    int smbus(const Client &client, const void *argument);
    // The bus (bus.cpp): moves the messages and returns how many moved, or -errno.
    int transfer(i2c_msg *msgs, uint32_t count);
    bool random_fault();
    void sync_to_wall_clock();
    picoseconds bit_time() const;
    void record(Transfer &&transfer);

    Sensor &sensor_;
    Faults &faults_;
    std::string path_ = kDefaultDevicePath;
    uint32_t busHz_ = kDefaultBusHz;
    bool paced_ = false;
    std::chrono::steady_clock::time_point wallOrigin_{};
    std::FILE *trace_ = nullptr;
    std::mt19937_64 faultDraws_; // seeded from faults_.randomSeed at the first transfer
    bool faultDrawsSeeded_ = false;

    std::map<int, std::shared_ptr<Client>> clients_;
    uint64_t opens_ = 0;
    int lastOpenFlags_ = 0;
    uint64_t transfers_ = 0;
    uint64_t busBits_ = 0;
    std::vector<Transfer> log_;
    uint64_t loggedBytes_ = 0;
    uint64_t logTransferLimit_ = 100000;
    uint64_t logByteLimit_ = 64ull << 20;
};

} // namespace qir7311_emu

#endif
