#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qir7311_emu {

// The emulator's own files (EEPROM images, scenes) are small. One is read only
// when it is a regular file within `limit` bytes, so a directory, a device
// (/dev/zero), or a pipe is refused by name instead of being read until
// memory runs out; opened without blocking, a pipe with no writer is refused too.
constexpr std::size_t kFileLimit = 1 << 20;

inline bool read_bounded_file(const std::string &path, std::string &content, std::string &error,
                              std::size_t limit = kFileLimit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = false;
    if (fstat(fd, &info) != 0) {
        error = path + ": cannot open: " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        error = path + ": " + (S_ISDIR(info.st_mode) ? "is a directory" : "is not a regular file");
    } else if (static_cast<std::size_t>(info.st_size) > limit) {
        error = path + ": " + std::to_string(info.st_size) + " bytes, more than the " + std::to_string(limit) +
                " such a file can hold";
    } else {
        // Up to one byte past the limit: a file that grew since fstat is caught too.
        content.resize(limit + 1);
        std::size_t got = 0;
        ssize_t n = 0;
        while (got < content.size() && (n = ::read(fd, &content[got], content.size() - got)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (n < 0)
            error = path + ": read failed: " + std::strerror(errno);
        else if (got > limit)
            error = path + ": more than the " + std::to_string(limit) + " bytes such a file can hold";
        else
            ok = true;
        content.resize(got);
    }
    ::close(fd);
    if (!ok)
        content.clear();
    return ok;
}

} // namespace qir7311_emu
