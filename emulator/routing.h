// Where the interposed C library calls go: opens of the emulated node, and
// requests on its descriptors, to the emulated device (its wire face);
// everything else to the C library beneath. One routing for both forms: the
// preloaded and linked-in definitions (interpose.cpp, beneath them the next
// definitions in symbol lookup) and the in-process library's link-time
// binding (inprocess.cpp, beneath it the linker's __real_ names). Each call
// takes the C library's own function to fall through to.
#ifndef QIR7311_EMU_ROUTING_H
#define QIR7311_EMU_ROUTING_H

#include "device.h"

#include <cstdarg>
#include <sys/types.h>

namespace qir7311_emu {

using IoctlFn = int (*)(int, unsigned long, ...);
using FcntlFn = int (*)(int, int, ...);
using CloseFn = int (*)(int);
using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);

// The mode of an open, which only O_CREAT and O_TMPFILE pass; 0 otherwise.
mode_t open_mode(int flags, va_list arguments);

// Relative paths name the node only when they are spelled as the device path
// is, and the directory is the working directory.
bool names_node(int dirfd, const char *path);

// An open of the node gives the adapter's descriptor; any other path is
// opened by `next()`.
template <typename Next> int routed_open(int dirfd, const char *path, int flags, Next next) {
    return names_node(dirfd, path) ? device().open_node(flags) : next();
}

// Every ioctl and fcntl request takes at most one argument, an integer or a
// pointer, which travels in the same register either way.
int routed_ioctl(int fd, unsigned long request, void *argument, IoctlFn next);
// Copies (F_DUPFD) of a node descriptor stand for the same adapter.
int routed_fcntl(int fd, int command, void *argument, FcntlFn next);
// A copy made by dup, dup2 or dup3 (`copy`, what the C library returned)
// stands for the same adapter; the descriptor dup2 or dup3 replaced
// (`replaced`, or -1) is forgotten, unless it was `fd` itself.
void follow_copy(int fd, int replaced, int copy);
int routed_close(int fd, CloseFn next);
// Plain reads and writes on a node descriptor are single I2C messages to the
// address chosen with I2C_SLAVE.
ssize_t routed_read(int fd, void *buffer, size_t count, ReadFn next);
ssize_t routed_write(int fd, const void *buffer, size_t count, WriteFn next);

} // namespace qir7311_emu

#endif
