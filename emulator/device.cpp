/*
 * Puts one mutex in front of the sensor, the adapter and their shared faults, so that threads of
 * the host program and the control interface see consistent state. Setters and getters here lock
 * and forward. The wire calls ioctl, read and write go through run_request, which performs the
 * request under the lock and then waits out any real-time pacing after releasing it. The mutex is
 * recursive, so a method holding it may call another that locks.
 */
#include "device.h"

#include <cerrno>
#include <thread>

namespace qir7311_emu {

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// A sleep ends up to a timer slack late, and a status poll or a register
// read lasts less than that: the last stretch of a wait is spun, so that
// paced transfers keep their bus time to the microsecond.
constexpr std::chrono::microseconds kSpunWait{200};

// Sleeps for the coarse part and spins the rest: a release 1 ms away gives about 800 us of sleep
// and 200 us of spinning, and one 150 us away is spun entirely. A release already past returns at
// once.
void wait_until(std::chrono::steady_clock::time_point release) {
    if (release - std::chrono::steady_clock::now() > kSpunWait) {
        std::this_thread::sleep_until(release - kSpunWait);
    }
    while (std::chrono::steady_clock::now() < release) {
    }
}

} // namespace

Device::Device() {
    reset();
}

// One lock spans all three steps, so no other thread's request meets a half-reset device.
// Assigning into faults_ keeps the same object, so references handed out by faults() stay valid.
void Device::reset() {
    Lock lock(mutex_);
    faults_ = Faults{};
    sensor_.reset();
    adapter_.reset();
}

void Device::set_device_path(const std::string &path) {
    Lock lock(mutex_);
    adapter_.set_device_path(path);
}

std::string Device::device_path() const {
    Lock lock(mutex_);
    return adapter_.device_path();
}

void Device::set_slave_address(uint8_t address) {
    Lock lock(mutex_);
    sensor_.set_slave_address(address);
}

uint8_t Device::slave_address() const {
    Lock lock(mutex_);
    return sensor_.slave_address();
}

void Device::set_bus_clock(uint32_t hz) {
    Lock lock(mutex_);
    adapter_.set_bus_clock(hz);
}

uint32_t Device::bus_clock() const {
    Lock lock(mutex_);
    return adapter_.bus_clock();
}

void Device::set_eeprom(const std::array<uint16_t, 832> &image) {
    Lock lock(mutex_);
    sensor_.set_eeprom(image);
}

// Reads and parses the file before any lock is taken, so slow disk access does not hold up
// requests. On failure the device keeps its image.
bool Device::load_eeprom(const std::string &path, std::string &error) {
    std::array<uint16_t, 832> image{};
    if (!load_eeprom_file(path, image, error)) {
        return false;
    }
    set_eeprom(image);
    return true;
}

void Device::set_scene(const Scene &scene) {
    Lock lock(mutex_);
    sensor_.set_scene(scene);
}

bool Device::load_scene(const std::string &path, std::string &error) {
    // The file is loaded over a default scene, not the current one, so nothing of the device's
    // present scene carries over.
    Scene scene = default_scene();
    if (!load_scene_file(path, scene, error)) {
        return false;
    }
    set_scene(scene);
    return true;
}

void Device::set_control_register(uint16_t value) {
    Lock lock(mutex_);
    sensor_.set_control_register(value);
}

void Device::set_pace_to_real_time(bool on) {
    Lock lock(mutex_);
    adapter_.set_pace_to_real_time(on);
}

bool Device::paced() const {
    Lock lock(mutex_);
    return adapter_.paced();
}

void Device::set_trace(std::FILE *stream) {
    Lock lock(mutex_);
    adapter_.set_trace(stream);
}

std::FILE *Device::trace() const {
    Lock lock(mutex_);
    return adapter_.trace();
}

void Device::set_log_limits(uint64_t transfers, uint64_t bytes) {
    Lock lock(mutex_);
    adapter_.set_log_limits(transfers, bytes);
}

picoseconds Device::now() const {
    Lock lock(mutex_);
    return sensor_.now();
}

void Device::advance(picoseconds duration) {
    Lock lock(mutex_);
    // The clock is read and moved under one lock; otherwise a transfer from another thread could
    // advance it in between and the step would come out short.
    sensor_.run_until(sensor_.now() + duration);
}

void Device::complete_measurement() {
    Lock lock(mutex_);
    // The maximum keeps the target from lying before the present: with now at 10 and the next
    // measurement at 8, time stays at 10.
    sensor_.run_until(std::max(sensor_.now(), sensor_.next_measurement()));
}

picoseconds Device::next_measurement() const {
    Lock lock(mutex_);
    return sensor_.next_measurement();
}

uint16_t Device::status_register() const {
    Lock lock(mutex_);
    return sensor_.status_register();
}

uint16_t Device::control_register() const {
    Lock lock(mutex_);
    return sensor_.control_register();
}

uint64_t Device::measurements() const {
    Lock lock(mutex_);
    return sensor_.measurements();
}

int Device::last_subpage() const {
    Lock lock(mutex_);
    return sensor_.last_subpage();
}

uint64_t Device::transfer_count() const {
    Lock lock(mutex_);
    return adapter_.transfer_count();
}

uint64_t Device::bus_bits() const {
    Lock lock(mutex_);
    return adapter_.bus_bits();
}

uint64_t Device::open_count() const {
    Lock lock(mutex_);
    return adapter_.open_count();
}

int Device::last_open_flags() const {
    Lock lock(mutex_);
    return adapter_.last_open_flags();
}

void Device::clear_log() {
    Lock lock(mutex_);
    adapter_.clear_log();
}

bool Device::is_node(const char *path) const {
    Lock lock(mutex_);
    return adapter_.is_node(path);
}

int Device::open_node(int flags) {
    Lock lock(mutex_);
    return adapter_.open_node(flags);
}

bool Device::is_emulated_fd(int fd) const {
    Lock lock(mutex_);
    return adapter_.is_emulated_fd(fd);
}

void Device::adopt_duplicate(int original, int copy) {
    Lock lock(mutex_);
    adapter_.adopt_duplicate(original, copy);
}

void Device::forget_fd(int fd) {
    Lock lock(mutex_);
    adapter_.forget_fd(fd);
}

// The return type is deduced, so this definition has to stand before the three callers below.
template <typename Request> auto Device::run_request(Request request) {
    std::optional<std::chrono::steady_clock::time_point> release;
    decltype(request()) result;
    {
        Lock lock(mutex_);
        // begin_request, the request and release_time share one lock, so the release time read
        // belongs to this request and not to another thread's.
        adapter_.begin_request();
        result = request();
        release = adapter_.release_time();
    }
    // An empty release means no wait. The lock is already free here, so other threads can use the
    // device during the wait. errno is restored because the request may have set it for the
    // caller, and sleeping can change it.
    if (release) {
        const int saved = errno;
        wait_until(*release);
        errno = saved;
    }
    return result;
}

int Device::ioctl(int fd, unsigned long request, void *argument) {
    return run_request([&] { return adapter_.ioctl(fd, request, argument); });
}

ssize_t Device::read(int fd, void *buffer, size_t count) {
    return run_request([&] { return adapter_.read(fd, buffer, count); });
}

ssize_t Device::write(int fd, const void *buffer, size_t count) {
    return run_request([&] { return adapter_.write(fd, buffer, count); });
}

// The first call constructs the device. Initialisation of a local static is thread-safe, so
// simultaneous first calls get the same instance.
Device &device() {
    // Never destroyed: interposed calls may still arrive from other static
    // destructors and atexit handlers while the process ends.
    static Device *const instance = new Device();
    return *instance;
}

} // namespace qir7311_emu
