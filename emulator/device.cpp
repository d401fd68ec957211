#include "device.h"

#include <cerrno>
#include <thread>

namespace qir7311_emu {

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
    Control(*this).reset();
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

void Control::reset() {
    device_.faults_ = Faults{};
    device_.sensor_.reset();
    device_.adapter_.reset();
}

// The first call constructs the device. Initialisation of a local static is thread-safe, so
// simultaneous first calls get the same instance.
Device &device() {
    // Never destroyed: interposed calls may still arrive from other static
    // destructors and atexit handlers while the process ends.
    static Device *const instance = new Device();
    return *instance;
}

Control control() {
    return Control(device());
}

} // namespace qir7311_emu
