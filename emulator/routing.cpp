/*
 * Reads, writes and ioctls are answered by the emulated device when it recognises the descriptor,
 * and by `next` otherwise. fcntl and close reach `next` in either case, since a node descriptor is
 * also a real one; around them the device's record of its descriptors is updated. That record
 * decides where later calls go, so it has to follow each copy and close.
 */
#include "routing.h"

#include <fcntl.h>

namespace qir7311_emu {

mode_t open_mode(int flags, va_list arguments) {
    // O_TMPFILE shares a bit with O_DIRECTORY, so the whole value is compared; a plain non-zero
    // test would read a mode that a directory open never passed.
    const bool takesMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return takesMode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

bool names_node(int dirfd, const char *path) {
    if (path == nullptr || (path[0] != '/' && dirfd != AT_FDCWD)) {
        return false;
    }
    return device().is_node(path);
}

int routed_ioctl(int fd, unsigned long request, void *argument, IoctlFn next) {
    Device &emulated = device();
    return emulated.is_emulated_fd(fd) ? emulated.ioctl(fd, request, argument) : next(fd, request, argument);
}

int routed_fcntl(int fd, int command, void *argument, FcntlFn next) {
    const int result = next(fd, command, argument);
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
        device().adopt_duplicate(fd, result);
    }
    return result;
}

void follow_copy(int fd, int replaced, int copy) {
    if (replaced >= 0 && replaced != fd) {
        device().forget_fd(replaced);
    }
    device().adopt_duplicate(fd, copy);
}

int routed_close(int fd, CloseFn next) {
    // Forgotten before the close: once closed, the number can be reused by another thread's open.
    device().forget_fd(fd);
    return next(fd);
}

ssize_t routed_read(int fd, void *buffer, size_t count, ReadFn next) {
    Device &emulated = device();
    return emulated.is_emulated_fd(fd) ? emulated.read(fd, buffer, count) : next(fd, buffer, count);
}

ssize_t routed_write(int fd, const void *buffer, size_t count, WriteFn next) {
    Device &emulated = device();
    return emulated.is_emulated_fd(fd) ? emulated.write(fd, buffer, count) : next(fd, buffer, count);
}

} // namespace qir7311_emu
