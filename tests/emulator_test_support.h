// Shared pieces of the emulator's own suites: a fixture per face of the
// emulated device, each starting from its power-on state, and files of the
// test's own beside the build's.
#ifndef QIR7311_TESTS_EMULATOR_TEST_SUPPORT_H
#define QIR7311_TESTS_EMULATOR_TEST_SUPPORT_H

#include "bus_test_support.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace emulator_test {

// A path in TMPDIR (or /tmp) that no other test process uses.
inline std::string temp_path(const char *name) {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/qir7311_emulator_test_" + std::to_string(getpid()) +
           "_" + name;
}

} // namespace emulator_test

#endif
