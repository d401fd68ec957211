// The emulated sensor linked into the library itself, for hosts that cannot
// preload anything (a running notebook kernel, an interpreter under qemu).
//
// The library's own calls to open, ioctl, fcntl and close are bound here at
// link time (the linker's --wrap), so only the library reaches the emulated
// adapter; the rest of the process sees the C library as it is. The host
// configures the device through the two C entry points below, with the
// settings of the preloaded form through QIR7311_EMU_Configure, and gets a
// message instead of an exit when one is wrong.
#include "config.h"
#include "libc_next.h"

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_fcntl(int fd, int command, ...);
int __real_close(int fd);
}

namespace {

int report(bool ok, const std::string &message, char *error, size_t size) {
    if (!ok && error != nullptr && size > 0) {
        std::snprintf(error, size, "%s", message.c_str());
    }
    return ok ? 0 : -1;
}

__attribute__((destructor)) void summarize() {
    qir7311_emu::write_summary(qir7311_emu::control());
}

} // namespace

namespace qir7311_emu {

int libc_open(const char *path, int flags, mode_t mode) {
    return __real_open(path, flags, mode);
}

int libc_close(int fd) {
    return __real_close(fd);
}

} // namespace qir7311_emu

extern "C" {

// Configures the device as the preloaded form is when it loads, from the
// QIR7311_EMU_* variables, with the `count` settings given (names as in
// config.h) in place of their variables. Returns 0, or -1 with the reason in
// `error`.
int QIR7311_EMU_Configure(const char *const *names, const char *const *values, size_t count, char *error,
                          size_t size) {
    std::map<std::string, std::string> settings;
    for (size_t i = 0; i < count; i++) {
        settings[names[i]] = values[i];
    }
    std::string message;
    qir7311_emu::Control control = qir7311_emu::control();
    const bool ok = qir7311_emu::apply_environment(control, message, settings);
    return report(ok, message, error, size);
}

int __wrap_open(const char *path, int flags, ...) {
    qir7311_emu::Device &device = qir7311_emu::device();
    if (device.is_node(path)) {
        return device.open_node(flags);
    }
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    return __real_open(path, flags, mode);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    qir7311_emu::Device &device = qir7311_emu::device();
    if (device.is_emulated_fd(fd)) {
        return device.ioctl(fd, request, argument);
    }
    return __real_ioctl(fd, request, argument);
}

int __wrap_fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    const int result = __real_fcntl(fd, command, argument);
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
        qir7311_emu::device().adopt_duplicate(fd, result);
    }
    return result;
}

int __wrap_close(int fd) {
    qir7311_emu::device().forget_fd(fd);
    return __real_close(fd);
}

} // extern "C"
