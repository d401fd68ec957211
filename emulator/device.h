// The emulated QIR7311 and the I2C adapter it sits on: one device per
// process, reached through qir7311_emu::device(). It has two faces:
//   - the wire: the interposed open(), ioctl(), read() and write() of the
//     adapter node land in the adapter (adapter.h), which turns each request
//     into wire messages for the sensor (sensor.h);
//   - the control interface: everything else below. Tests and the
//     configuration set the calibration, the scene, the bus clock and faults
//     through it, let virtual time pass, and read back the wire log.
//
// Time is virtual: each transfer costs its bus time at the configured clock,
// and a measurement completes every refresh period of that virtual clock. No
// call sleeps, except in real-time pacing, where virtual time follows the wall
// clock and no transfer returns before the wall clock reaches its end.
#ifndef QIR7311_EMU_DEVICE_H
#define QIR7311_EMU_DEVICE_H

#include "adapter.h"
#include "calibration_generator.h"
#include "eeprom_file.h"
#include "faults.h"
#include "scene.h"
#include "sensor.h"

#include <mutex>

namespace qir7311_emu {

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
    const std::array<uint16_t, 832> &eeprom() const { return sensor_.eeprom(); }
    // The record the measurements are synthesised from: the image's, or the
    // built-in image's when the image does not decode.
    const paramsQIR7311 &calibration() const { return sensor_.calibration(); }
    void set_scene(const Scene &scene);
    bool load_scene(const std::string &path, std::string &error);
    const Scene &scene() const { return sensor_.scene(); }
    // Sets control register 1 as a power-on strap would; the refresh code
    // applies from the next measurement, as a bus write would.
    void set_control_register(uint16_t value);
    // Virtual time follows the wall clock: transfers take their bus time in
    // real time, and an idle status poll waits briefly.
    void set_pace_to_real_time(bool on);
    bool paced() const;
    // Every transfer is also written as one text line to this stream (not owned).
    void set_trace(std::FILE *stream);
    std::FILE *trace() const;
    // The first `transfers` transfers, up to `bytes` of message data, are
    // recorded in full; later ones are only counted.
    void set_log_limits(uint64_t transfers, uint64_t bytes);

    Faults &faults() { return faults_; }

    // --- time --------------------------------------------------------------
    picoseconds now() const;
    // Lets time pass with the bus idle; measurements due meanwhile complete.
    void advance(picoseconds duration);
    // Idles until the next measurement has completed.
    void complete_measurement();
    picoseconds next_measurement() const;

    // --- observation -------------------------------------------------------
    uint16_t status_register() const;
    uint16_t control_register() const;
    const std::array<uint16_t, 832> &ram() const { return sensor_.ram(); }
    uint64_t measurements() const; // completed since reset()
    int last_subpage() const;
    const std::vector<Transfer> &log() const { return adapter_.log(); }
    uint64_t transfer_count() const; // including those not recorded
    uint64_t bus_bits() const;
    uint64_t open_count() const;      // opens of the node since reset()
    int last_open_flags() const;      // as the opener passed them
    void clear_log();

    // --- wire face (the interposer's) -----------------------------------------
    bool is_node(const char *path) const;
    int open_node(int flags);
    bool is_emulated_fd(int fd) const;
    // `copy` (dup, F_DUPFD) stands for the same adapter as `original`, if
    // that is one of the node's descriptors.
    void adopt_duplicate(int original, int copy);
    void forget_fd(int fd);
    int ioctl(int fd, unsigned long request, void *argument);
    ssize_t read(int fd, void *buffer, size_t count);
    ssize_t write(int fd, const void *buffer, size_t count);

  private:
    // Runs one request on the adapter, then waits, outside the lock, as long
    // as real-time pacing asks.
    template <typename Request> auto run_request(Request request);

    mutable std::recursive_mutex mutex_;
    Faults faults_;
    Sensor sensor_{faults_};
    Adapter adapter_{sensor_, faults_};
};

// The process-wide emulated device.
Device &device();

} // namespace qir7311_emu

#endif
