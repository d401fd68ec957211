// The emulator's interposition: which C library calls it takes (every open
// variant of the node, ioctls, reads and writes on its descriptors, their
// copies) and which it passes on untouched.
#include "emulator_test_support.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
int open64(const char *path, int flags, ...);
int openat64(int dirfd, const char *path, int flags, ...);
// The forms ending in _2 take no mode argument. glibc's fortified headers can route open calls to
// them, so a host built that way would get past an emulator that took only the plain names.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
}

using emulator_test::temp_path;
using qir7311_emu::control;

namespace {

class EmulatorInterposition : public bus_test::BusTest {};

// The open variants, each with the node or any other path.
struct Opener {
    const char *name;
    int (*open)(const char *path);
};
// No entry passes O_CREAT, so the plain file must exist before the loop starts.
const Opener openers[] = {
    {"open", [](const char *p) { return open(p, O_RDWR); }},
    {"open64", [](const char *p) { return open64(p, O_RDWR); }},
    {"__open_2", [](const char *p) { return __open_2(p, O_RDWR); }},
    {"__open64_2", [](const char *p) { return __open64_2(p, O_RDWR); }},
    {"openat", [](const char *p) { return openat(AT_FDCWD, p, O_RDWR); }},
    {"openat64", [](const char *p) { return openat64(AT_FDCWD, p, O_RDWR); }},
    {"__openat_2", [](const char *p) { return __openat_2(AT_FDCWD, p, O_RDWR); }},
    {"__openat64_2", [](const char *p) { return __openat64_2(AT_FDCWD, p, O_RDWR); }},
};

TEST_F(EmulatorInterposition, EveryOpenVariantTakesTheNodeAndPassesOtherPathsOn) {
    const std::string other = temp_path("other");
    { std::ofstream(other) << "plain file"; }
    for (const Opener &o : openers) {
        SCOPED_TRACE(o.name);
        // Taken afresh in each pass, because the count keeps growing from one variant to the next:
        // the node must add one to it and the plain file nothing.
        const uint64_t opens = control().adapter().open_count();
        const int node = o.open("/dev/i2c-1");
        ASSERT_GE(node, 0);
        EXPECT_TRUE(qir7311_emu::device().is_emulated_fd(node));
        EXPECT_EQ(control().adapter().open_count(), opens + 1);

        const int file = o.open(other.c_str());
        ASSERT_GE(file, 0);
        EXPECT_FALSE(qir7311_emu::device().is_emulated_fd(file));
        char text[16] = {};
        EXPECT_EQ(read(file, text, sizeof text), 10);
        EXPECT_STREQ(text, "plain file");
        EXPECT_EQ(control().adapter().open_count(), opens + 1);

        EXPECT_EQ(close(file), 0);
        EXPECT_EQ(close(node), 0);
        // The kernel hands out closed numbers again, so a stale entry would make the next ordinary
        // file with that number look like the node.
        EXPECT_FALSE(qir7311_emu::device().is_emulated_fd(node)) << "a closed descriptor stays emulated";
    }
    // Relative to another directory, the same spelling is not the node.
    const int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
    // From /tmp this names /tmp/dev/i2c-1, which is expected not to exist, so the open fails. The
    // same spelling would reach the node only from the root directory.
    EXPECT_EQ(openat(dir, "dev/i2c-1", O_RDWR), -1);
    close(dir);
    std::remove(other.c_str());
}

TEST_F(EmulatorInterposition, NodeDescriptorIsRealAndOtherIoctlsPassThrough) {
    const int node = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(node, 0);
    EXPECT_GE(fcntl(node, F_GETFD), 0);
    const int copy = dup(node);
    EXPECT_GE(copy, 0);
    close(copy);
    // dup2 with two equal descriptors closes nothing and returns the number, so it must not be
    // handled as a close of the target followed by a copy.
    EXPECT_EQ(dup2(node, node), node);
    EXPECT_TRUE(qir7311_emu::device().is_emulated_fd(node)) << "dup2 onto itself forgot the node";

    unsigned long functions = 0;
    EXPECT_EQ(ioctl(node, I2C_FUNCS, &functions), 0);
    EXPECT_EQ(functions, static_cast<unsigned long>(I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL));
    // Cleared first, so that the ENOTTY below can only come from this ioctl.
    errno = 0;
    EXPECT_EQ(ioctl(node, FIONREAD, &functions), -1) << "not an i2c-dev request";
    EXPECT_EQ(errno, ENOTTY);
    close(node);

    // The same FIONREAD on a pipe must reach the kernel, which reports the 5 bytes written. The
    // refusal above therefore depends on the descriptor and not on the request alone.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(write(pipeEnds[1], "12345", 5), 5);
    int pending = 0;
    EXPECT_EQ(ioctl(pipeEnds[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    EXPECT_EQ(control().adapter().transfer_count(), 0u);
}

} // namespace
