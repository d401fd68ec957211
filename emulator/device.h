// The emulated QIR7311 and the I2C adapter it sits on: one device per
// process, reached through qir7311_emu::device(). It has two faces, each a
// small table of its own:
//   - the wire (Device): the interposed open(), ioctl(), read() and write()
//     of the adapter node land in the adapter (adapter.h), which turns each
//     request into wire messages for the sensor (sensor.h);
//   - the control (Control, from qir7311_emu::control()): tests and the
//     configuration hold the device's lock and work the control faces of the
//     sensor and the adapter directly: calibration, scene, bus clock, faults,
//     the passing of virtual time, the wire log.
//
// Time is virtual: each transfer costs its bus time at the configured clock,
// and a measurement completes every refresh period of that virtual clock. No
// call sleeps, except in real-time pacing, where virtual time follows the wall
// clock and no transfer returns before the wall clock reaches its end.
#ifndef QIR7311_EMU_DEVICE_H
#define QIR7311_EMU_DEVICE_H

#include "adapter.h"
#include "faults.h"
#include "sensor.h"

#include <mutex>

namespace qir7311_emu {

class Device {
  public:
    Device();

    // --- the wire: what the interposed system calls need -------------------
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
    friend class Control;
    using Lock = std::lock_guard<std::recursive_mutex>;

    // Runs one request on the adapter, then waits, outside the lock, as long
    // as real-time pacing asks.
    template <typename Request> auto run_request(Request request);

    mutable std::recursive_mutex mutex_;
    Faults faults_;
    Sensor sensor_{faults_};
    Adapter adapter_{sensor_, faults_};
};

// The control face: holds the device's lock while it lives, so what it sets
// and reads is one consistent state, and no transfer of another thread runs
// in between. Keep it for a statement or a few: a thread that reads through
// the library meanwhile waits for it (the holder's own thread does not).
class Control {
  public:
    explicit Control(Device &device) : lock_(device.mutex_), device_(device) {}

    // Power-on state with the default configuration: built-in calibration and
    // scene, default control register, 400 kHz, no faults, empty log, virtual
    // time 0. Descriptors the host already opened on the node stay valid (the
    // library never reopens its device).
    void reset();

    Sensor &sensor() { return device_.sensor_; }
    const Sensor &sensor() const { return device_.sensor_; }
    Adapter &adapter() { return device_.adapter_; }
    const Adapter &adapter() const { return device_.adapter_; }
    Faults &faults() { return device_.faults_; }
    const Faults &faults() const { return device_.faults_; }

  private:
    std::unique_lock<std::recursive_mutex> lock_;
    Device &device_;
};

// The process-wide emulated device, and its control face.
Device &device();
Control control();

} // namespace qir7311_emu

#endif
