// The C library's own open and close, beneath the interposed ones.
#ifndef QIR7311_EMU_LIBC_NEXT_H
#define QIR7311_EMU_LIBC_NEXT_H

#include <sys/types.h>

namespace qir7311_emu {
int libc_open(const char *path, int flags, mode_t mode);
int libc_close(int fd);
} // namespace qir7311_emu

#endif
