// The emulated sensor linked into the library itself, for hosts that cannot
// preload anything (a running notebook kernel, an interpreter under qemu).
//
// The library's own calls to open, ioctl, fcntl and close are bound here at
// link time (the linker's --wrap), so only the library reaches the emulated
// adapter, routed as the preloaded form's calls are (routing.h); the rest of
// the process sees the C library as it is. The host configures the device
// with the settings of the preloaded form through QIR7311_EMU_Configure
// below, and gets a message instead of an exit when one is wrong.
#include "config.h"
#include "libc_next.h"
#include "routing.h"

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
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = qir7311_emu::open_mode(flags, arguments);
    va_end(arguments);
    return qir7311_emu::routed_open(AT_FDCWD, path, flags, [&] { return __real_open(path, flags, mode); });
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    return qir7311_emu::routed_ioctl(fd, request, argument, __real_ioctl);
}

int __wrap_fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    return qir7311_emu::routed_fcntl(fd, command, argument, __real_fcntl);
}

int __wrap_close(int fd) {
    return qir7311_emu::routed_close(fd, __real_close);
}

} // extern "C"
