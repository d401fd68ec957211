// The C library's own open, beneath the interposed one: the adapter's
// descriptors are real ones, of /dev/null.
#ifndef QIR7311_EMU_LIBC_NEXT_H
#define QIR7311_EMU_LIBC_NEXT_H

#include <sys/types.h>

namespace qir7311_emu {
int libc_open(const char *path, int flags, mode_t mode);
} // namespace qir7311_emu

#endif
