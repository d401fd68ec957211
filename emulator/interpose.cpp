// The C library entry points through which a host reaches the I2C adapter,
// interposed: opens of the emulated node, and ioctls, reads and writes on its
// descriptors go to the emulated device, copies of its descriptors (dup, F_DUPFD) are followed,
// everything else goes to the C library's own functions.
//
// In a test program these definitions interpose the library's calls because
// the executable comes first in symbol lookup; under LD_PRELOAD the preloaded
// object does. glibc reaches open through several names (large-file,
// fortified and directory-relative variants), so all of them are covered.

// The fortified inline wrappers of <fcntl.h>, and on 32-bit targets its
// renaming of open to open64, would clash with the definitions.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include "device.h"
#include "libc_next.h"

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

template <typename Function> Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);
using FcntlFn = int (*)(int, int, ...);
using DupFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);

OpenFn libc_open_fn() {
    static const OpenFn fn = next<OpenFn>("open");
    return fn;
}

bool takes_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Relative paths name the node only when they are spelled as the device path
// is, and the directory is the working directory.
bool is_node(int dirfd, const char *path) {
    if (path == nullptr) {
        return false;
    }
    if (path[0] != '/' && dirfd != AT_FDCWD) {
        return false;
    }
    return qir7311_emu::device().is_node(path);
}

int open_any(bool large, const char *path, int flags, mode_t mode) {
    if (is_node(AT_FDCWD, path)) {
        return qir7311_emu::device().open_node(flags);
    }
    static const OpenFn open64_fn = next<OpenFn>("open64");
    const OpenFn fn = large ? open64_fn : libc_open_fn();
    return fn(path, flags, mode);
}

int openat_any(bool large, int dirfd, const char *path, int flags, mode_t mode) {
    if (is_node(dirfd, path)) {
        return qir7311_emu::device().open_node(flags);
    }
    static const OpenatFn openat_fn = next<OpenatFn>("openat");
    static const OpenatFn openat64_fn = next<OpenatFn>("openat64");
    const OpenatFn fn = large ? openat64_fn : openat_fn;
    return fn(dirfd, path, flags, mode);
}

// Copies of a node descriptor stand for the same adapter.
int fcntl_any(FcntlFn fn, int fd, int command, void *argument) {
    const int result = fn(fd, command, argument);
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
        qir7311_emu::device().adopt_duplicate(fd, result);
    }
    return result;
}

mode_t mode_argument(int flags, va_list arguments) {
    return takes_mode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

} // namespace

namespace qir7311_emu {

int libc_open(const char *path, int flags, mode_t mode) {
    return libc_open_fn()(path, flags, mode);
}

int libc_close(int fd) {
    static const CloseFn fn = next<CloseFn>("close");
    return fn(fd);
}

} // namespace qir7311_emu

extern "C" {

int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
int ioctl(int fd, unsigned long request, ...);

int open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_any(false, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return open_any(true, path, flags, mode);
}

int __open_2(const char *path, int flags) {
    return open_any(false, path, flags, 0);
}

int __open64_2(const char *path, int flags) {
    return open_any(true, path, flags, 0);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return openat_any(false, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return openat_any(true, dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char *path, int flags) {
    return openat_any(false, dirfd, path, flags, 0);
}

int __openat64_2(int dirfd, const char *path, int flags) {
    return openat_any(true, dirfd, path, flags, 0);
}

// Every ioctl request takes at most one argument, an integer or a pointer,
// which travels in the same register either way.
int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    qir7311_emu::Device &device = qir7311_emu::device();
    if (device.is_emulated_fd(fd)) {
        return device.ioctl(fd, request, argument);
    }
    static const IoctlFn fn = next<IoctlFn>("ioctl");
    return fn(fd, request, argument);
}

int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    static const FcntlFn fn = next<FcntlFn>("fcntl");
    return fcntl_any(fn, fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    static const FcntlFn fn = next<FcntlFn>("fcntl64");
    return fcntl_any(fn, fd, command, argument);
}

int dup(int fd) {
    static const DupFn fn = next<DupFn>("dup");
    const int copy = fn(fd);
    qir7311_emu::device().adopt_duplicate(fd, copy);
    return copy;
}

int dup2(int fd, int target) {
    static const Dup2Fn fn = next<Dup2Fn>("dup2");
    qir7311_emu::device().forget_fd(target);
    const int copy = fn(fd, target);
    qir7311_emu::device().adopt_duplicate(fd, copy);
    return copy;
}

int dup3(int fd, int target, int flags) {
    static const Dup3Fn fn = next<Dup3Fn>("dup3");
    qir7311_emu::device().forget_fd(target);
    const int copy = fn(fd, target, flags);
    qir7311_emu::device().adopt_duplicate(fd, copy);
    return copy;
}

// Plain reads and writes on a node descriptor are single I2C messages to the
// address chosen with I2C_SLAVE.
ssize_t read(int fd, void *buffer, size_t count) {
    qir7311_emu::Device &device = qir7311_emu::device();
    if (device.is_emulated_fd(fd)) {
        return device.read(fd, buffer, count);
    }
    static const ReadFn fn = next<ReadFn>("read");
    return fn(fd, buffer, count);
}

ssize_t write(int fd, const void *buffer, size_t count) {
    qir7311_emu::Device &device = qir7311_emu::device();
    if (device.is_emulated_fd(fd)) {
        return device.write(fd, buffer, count);
    }
    static const WriteFn fn = next<WriteFn>("write");
    return fn(fd, buffer, count);
}

int close(int fd) {
    qir7311_emu::device().forget_fd(fd);
    return qir7311_emu::libc_close(fd);
}

} // extern "C"
