// The emulated QIR7311 and the I2C adapter it sits on.
//
// One device per process, reached through qir7311_emu::device(). It has two
// faces:
//   - the wire: the interposed open() and ioctl(I2C_RDWR) of the adapter node
//     land in open_node() and transfer(); every request is checked as the
//     sensor and the adapter would check it and answered from the model;
//   - the control interface: everything else below. Tests and the preload
//     configuration set the calibration, the scene, the bus clock and faults
//     through it, let virtual time pass, and read back the wire log.
//
// Time is virtual: each transfer costs its bus time at the configured clock,
// and a measurement completes every refresh period of that virtual clock. No
// call sleeps, except in real-time pacing, where virtual time follows the wall
// clock.
#ifndef QIR7311_EMU_DEVICE_H
#define QIR7311_EMU_DEVICE_H

#include "QIR7311_API.h"
#include "calibration_generator.h"
#include "eeprom_file.h"
#include "scene.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qir7311_emu {

constexpr uint8_t kDefaultSlaveAddress = 0x33;
constexpr uint32_t kDefaultBusHz = 400000;
// Chess readout, resolution code 2, refresh code 2, subpage mode on.
constexpr uint16_t kDefaultControl1 = 0x1901;
constexpr const char *kDefaultDevicePath = "/dev/i2c-1";

// Registers beyond RAM and EEPROM. Status and control register 1 carry the
// handshake and the settings; the I2C configuration register is plain storage.
constexpr uint16_t kStatusRegister = 0x8000;
constexpr uint16_t kControlRegister1 = 0x800D;
constexpr uint16_t kI2CConfigRegister = 0x800F;

constexpr uint16_t kStatusSubpage = 0x0001;
constexpr uint16_t kStatusNewData = 0x0008;

// Virtual time in picoseconds: exact for every bit time of the usual clocks
// and for every refresh period.
using picoseconds = std::chrono::duration<uint64_t, std::pico>;

// Seconds of a refresh-rate code: 2 s at code 0, halving with each step.
picoseconds refresh_period(int refresh_code);
// Bits on the wire of one transfer: start and stop, then 9 bits (8 and the
// acknowledge) for the address byte of each message that has its own start,
// and for every register and data byte.
uint64_t transfer_bits(int addressed_messages, uint64_t payload_bytes);

struct Message {
    uint16_t addr = 0;
    uint16_t flags = 0;
    uint16_t len = 0;
    // Written messages: the bytes sent. Read messages: the bytes returned
    // (empty when the transfer failed).
    std::vector<uint8_t> bytes;
};

struct Transfer {
    uint64_t number = 0; // 1 for the first transfer since reset()
    picoseconds start{0};
    picoseconds end{0};
    std::vector<Message> messages;
    int result = 0; // what ioctl returned: the message count, or -1
    int error = 0;  // errno when result is -1
};

// Faults injected on demand. Cleared by reset().
struct Faults {
    bool nodeMissing = false;         // the adapter node is absent: open fails with ENOENT
    std::set<uint64_t> failTransfers; // these transfer numbers fail with EREMOTEIO
    std::set<uint16_t> failRegisters; // transfers touching these word addresses fail
    bool noNewData = false;           // measurements stop completing
    static constexpr int64_t kForever = -1;
    int64_t overtakeReads = 0; // this many RAM reads (kForever: all) see a
                               // measurement complete halfway through
    double randomFraction = 0.0; // each transfer fails with EREMOTEIO with this probability
    uint64_t randomSeed = 0;     // of the draws: the same seed fails the same transfers
};

class Device {
  public:
    Device();

    // Power-on state with the default configuration: built-in calibration and
    // scene, default control register, 400 kHz, no faults, empty log, virtual
    // time 0. Descriptors the host already opened on the node stay valid (the
    // library never reopens its device).
    void reset();

    // --- configuration --------------------------------------------------
    void set_device_path(const std::string &path);
    std::string device_path() const;
    void set_slave_address(uint8_t address);
    uint8_t slave_address() const;
    void set_bus_clock(uint32_t hz);
    uint32_t bus_clock() const;
    // A new calibration or scene applies from the next measurement.
    void set_eeprom(const std::array<uint16_t, 832> &image);
    bool load_eeprom(const std::string &path, std::string &error);
    const std::array<uint16_t, 832> &eeprom() const { return eeprom_; }
    // The record the measurements are synthesised from: the image's, or the
    // built-in image's when the image does not decode.
    const paramsQIR7311 &calibration() const { return calibration_; }
    void set_scene(const Scene &scene);
    bool load_scene(const std::string &path, std::string &error);
    const Scene &scene() const { return scene_; }
    // Sets control register 1 as a power-on strap would; the refresh code
    // applies from the next measurement, as a bus write would.
    void set_control_register(uint16_t value);
    // Virtual time follows the wall clock and an idle status poll sleeps briefly.
    void set_pace_to_real_time(bool on);
    bool paced() const { return paced_; }
    // Every transfer is also written as one text line to this stream (not owned).
    void set_trace(std::FILE *stream);
    std::FILE *trace() const { return trace_; }
    // The first `transfers` transfers, up to `bytes` of message data, are
    // recorded in full; later ones are only counted.
    void set_log_limits(uint64_t transfers, uint64_t bytes);

    Faults &faults() { return faults_; }

    // --- time --------------------------------------------------------------
    picoseconds now() const { return now_; }
    // Lets time pass with the bus idle; measurements due meanwhile complete.
    void advance(picoseconds duration);
    // Idles until the next measurement has completed.
    void complete_measurement();
    picoseconds next_measurement() const { return nextCompletion_; }

    // --- observation -------------------------------------------------------
    uint16_t status_register() const;
    uint16_t control_register() const { return control1_; }
    const std::array<uint16_t, 832> &ram() const { return ram_; }
    uint64_t measurements() const { return measurements_; } // completed since reset()
    int last_subpage() const { return lastSubpage_; }
    const std::vector<Transfer> &log() const { return log_; }
    uint64_t transfer_count() const { return transfers_; } // including those not recorded
    uint64_t bus_bits() const { return busBits_; }
    uint64_t open_count() const { return opens_; }         // opens of the node since reset()
    int last_open_flags() const { return lastOpenFlags_; } // as the opener passed them
    void clear_log();

    // --- wire face (the interposer's) -----------------------------------------
    bool is_node(const char *path) const;
    // Opens the node: returns a real descriptor that stands for the adapter,
    // or -1 with errno set.
    int open_node(int flags);
    bool is_emulated_fd(int fd) const;
    // `copy` (dup, F_DUPFD) stands for the same adapter as `original`, if
    // that is one of the node's descriptors.
    void adopt_duplicate(int original, int copy);
    void forget_fd(int fd);
    int ioctl(int fd, unsigned long request, void *argument);

  private:
    int transfer_locked(void *argument);
    void read_words(uint16_t start, uint8_t *out, uint16_t words, picoseconds dataStart);
    void write_word(uint16_t address, uint16_t value);
    bool random_fault();
    bool mapped_for_read(uint16_t address) const;
    bool mapped_for_write(uint16_t address) const;
    void run_until(picoseconds t);
    void complete_measurement_at(picoseconds t);
    void fill_power_on_ram();
    void record(Transfer &&transfer);
    picoseconds bit_time() const;
    void sync_to_wall_clock();

    mutable std::recursive_mutex mutex_;

    std::string path_ = kDefaultDevicePath;
    uint8_t address_ = kDefaultSlaveAddress;
    uint32_t busHz_ = kDefaultBusHz;
    std::array<uint16_t, 832> eeprom_{};
    paramsQIR7311 calibration_{};
    Scene scene_{};
    Faults faults_;
    bool paced_ = false;
    std::chrono::steady_clock::time_point wallOrigin_{};
    std::FILE *trace_ = nullptr;

    // Sensor state.
    std::array<uint16_t, 832> ram_{};
    uint16_t control1_ = kDefaultControl1;
    uint16_t statusStored_ = 0; // the writable bits of the status register
    bool newData_ = false;
    int lastSubpage_ = 1;
    uint16_t measuringControl1_ = kDefaultControl1; // latched when a measurement starts
    uint64_t measurements_ = 0;
    uint64_t synthesisIndex_ = 0;
    uint16_t i2cConfig_ = 0;
    picoseconds now_{0};
    picoseconds nextCompletion_{0};
    std::optional<picoseconds> forcedCompletion_;
    bool idlePoll_ = false; // the last transfer polled status and found no new data
    std::mt19937_64 faultDraws_; // seeded from faults_.randomSeed at the first transfer
    bool faultDrawsSeeded_ = false;

    // Bus bookkeeping.
    std::set<int> fds_;
    uint64_t opens_ = 0;
    int lastOpenFlags_ = 0;
    uint64_t transfers_ = 0;
    uint64_t busBits_ = 0;
    std::vector<Transfer> log_;
    uint64_t loggedBytes_ = 0;
    uint64_t logTransferLimit_ = 100000;
    uint64_t logByteLimit_ = 64ull << 20;
};

// The process-wide emulated device.
Device &device();

} // namespace qir7311_emu

#endif
