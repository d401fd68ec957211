// The C library entry points through which a host reaches the I2C adapter,
// defined here and routed (routing.h) to the emulated device or to the C
// library's own functions.
//
// In a test program these definitions interpose the library's calls because
// the executable comes first in symbol lookup; under LD_PRELOAD the preloaded
// object does. glibc reaches open through several names (large-file,
// fortified and directory-relative variants), so all of them are covered.

// The fortified inline wrappers of <fcntl.h>, and on 32-bit targets its
// renaming of open to open64, would clash with the definitions.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include "libc_next.h"
#include "routing.h"

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using qir7311_emu::open_mode;
using qir7311_emu::routed_open;

// Looks the name up in the objects after this one in search order. Calling the function by its
// plain name would land in the definitions below again and recurse. The result is null when no
// later object defines the name.
template <typename Function> Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using DupFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);

// Shared by open_any and libc_open. The lookup runs once, on the first call, as a function-local
// static is initialized then and is safe against concurrent first calls.
OpenFn next_open() {
    static const OpenFn fn = next<OpenFn>("open");
    return fn;
}

// Common end of the four open variants without a directory; AT_FDCWD makes relative paths resolve
// as open resolves them. `large` keeps the open64 callers on open64, which matters on 32-bit
// targets, where plain open refuses files too big for a 32-bit offset. The real call is passed as
// a callable, so routed_open decides whether it runs.
int open_any(bool large, const char *path, int flags, mode_t mode) {
    static const OpenFn open64_fn = next<OpenFn>("open64");
    return routed_open(AT_FDCWD, path, flags,
                       [&] { return (large ? open64_fn : next_open())(path, flags, mode); });
}

// The same for the directory-relative variants, with the caller's dirfd given both to the routing
// and to the real call.
int openat_any(bool large, int dirfd, const char *path, int flags, mode_t mode) {
    static const OpenatFn openat_fn = next<OpenatFn>("openat");
    static const OpenatFn openat64_fn = next<OpenatFn>("openat64");
    return routed_open(dirfd, path, flags,
                       [&] { return (large ? openat64_fn : openat_fn)(dirfd, path, flags, mode); });
}

} // namespace

namespace qir7311_emu {

// A way to the C library's open that bypasses the routing; a plain open here would resolve to the
// definition below and be routed again.
int libc_open(const char *path, int flags, mode_t mode) {
    return next_open()(path, flags, mode);
}

} // namespace qir7311_emu

extern "C" {

// Declared here because the headers included above need not declare these names; extern "C" keeps
// the symbols unmangled, so that they match those callers link against.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
int ioctl(int fd, unsigned long request, ...);

int open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    // Callers pass a mode only with flags that can create a file, such as O_CREAT, so open_mode
    // gets the flags along with the argument list.
    const mode_t mode = open_mode(flags, arguments);
    va_end(arguments);
    return open_any(false, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = open_mode(flags, arguments);
    va_end(arguments);
    return open_any(true, path, flags, mode);
}

// The fortified form carries no mode argument, so 0 is passed on, and the call continues through
// plain open.
int __open_2(const char *path, int flags) {
    return open_any(false, path, flags, 0);
}

int __open64_2(const char *path, int flags) {
    return open_any(true, path, flags, 0);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = open_mode(flags, arguments);
    va_end(arguments);
    return openat_any(false, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = open_mode(flags, arguments);
    va_end(arguments);
    return openat_any(true, dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char *path, int flags) {
    return openat_any(false, dirfd, path, flags, 0);
}

int __openat64_2(int dirfd, const char *path, int flags) {
    return openat_any(true, dirfd, path, flags, 0);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    // The argument's real type depends on the request; it is fetched as a pointer and handed on in
    // that form.
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    static const qir7311_emu::IoctlFn fn = next<qir7311_emu::IoctlFn>("ioctl");
    return qir7311_emu::routed_ioctl(fd, request, argument, fn);
}

int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    // Fetched as a pointer for each command, though some, such as F_DUPFD, take an int and others
    // nothing.
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    static const qir7311_emu::FcntlFn fn = next<qir7311_emu::FcntlFn>("fcntl");
    return qir7311_emu::routed_fcntl(fd, command, argument, fn);
}

int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    // Looked up under its own name, so a large-file caller continues in fcntl64 and not in fcntl.
    static const qir7311_emu::FcntlFn fn = next<qir7311_emu::FcntlFn>("fcntl64");
    return qir7311_emu::routed_fcntl(fd, command, argument, fn);
}

int dup(int fd) {
    static const DupFn fn = next<DupFn>("dup");
    const int copy = fn(fd);
    // The copy's number is known only after the real call, so the tracking follows it. -1 says
    // that the caller chose no target; a failed dup hands over -1 as the copy too.
    qir7311_emu::follow_copy(fd, -1, copy);
    return copy;
}

int dup2(int fd, int target) {
    static const Dup2Fn fn = next<Dup2Fn>("dup2");
    const int copy = fn(fd, target);
    // dup2 silently closes whatever `target` referred to, so the target is reported along with the
    // result: dup2(5, 9) gives follow_copy(5, 9, 9), and on failure (5, 9, -1).
    qir7311_emu::follow_copy(fd, target, copy);
    return copy;
}

int dup3(int fd, int target, int flags) {
    static const Dup3Fn fn = next<Dup3Fn>("dup3");
    const int copy = fn(fd, target, flags);
    // Unlike dup2, dup3 fails when both numbers are equal, so dup3(5, 5, 0) gives follow_copy(5,
    // 5, -1).
    qir7311_emu::follow_copy(fd, target, copy);
    return copy;
}

ssize_t read(int fd, void *buffer, size_t count) {
    static const qir7311_emu::ReadFn fn = next<qir7311_emu::ReadFn>("read");
    return qir7311_emu::routed_read(fd, buffer, count, fn);
}

ssize_t write(int fd, const void *buffer, size_t count) {
    static const qir7311_emu::WriteFn fn = next<qir7311_emu::WriteFn>("write");
    return qir7311_emu::routed_write(fd, buffer, count, fn);
}

// Closing has to be routed as well, since the kernel hands out freed descriptor numbers again and
// a later file may get the same one.
int close(int fd) {
    static const qir7311_emu::CloseFn fn = next<qir7311_emu::CloseFn>("close");
    return qir7311_emu::routed_close(fd, fn);
}

} // extern "C"
