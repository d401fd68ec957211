// Shared pieces of the bus-level tests: a freshly reset emulated sensor, a
// readable transcript of the wire, and a way to run a check in a process where
// the library has not opened its device yet.
#ifndef QIR7311_TESTS_BUS_TEST_SUPPORT_H
#define QIR7311_TESTS_BUS_TEST_SUPPORT_H

#include "QIR7311_API.h"
#include "QIR7311_I2C_Driver.h"
#include "device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bus_test {

constexpr uint8_t kAddr = qir7311_emu::kDefaultSlaveAddress;

// Every test starts from the sensor's power-on state with an empty log.
class BusTest : public ::testing::Test {
  protected:
    void SetUp() override { qir7311_emu::control().reset(); }
};

// One transfer as text: "R 8000 x1" for a read of one word at 0x8000,
// "W 8000 0030" for a write of 0x0030, with " !" appended when it failed or
// moved fewer messages than it had.
inline std::string describe(const qir7311_emu::Transfer &t) {
    char text[64];
    const auto &m = t.messages;
    if (m.size() == 2 && m[0].bytes.size() == 2) {
        std::snprintf(text, sizeof text, "R %02X%02X x%u", m[0].bytes[0], m[0].bytes[1], m[1].len / 2u);
    } else if (m.size() == 1 && m[0].bytes.size() == 4) {
        std::snprintf(text, sizeof text, "W %02X%02X %02X%02X", m[0].bytes[0], m[0].bytes[1], m[0].bytes[2],
                      m[0].bytes[3]);
    } else {
        std::snprintf(text, sizeof text, "? %zu messages", m.size());
    }
    return std::string(text) + (t.result != static_cast<int>(m.size()) ? " !" : "");
}

// The recorded transfers as text; with `skipPolls`, without the status polls
// that come before anything else.
inline std::vector<std::string> wire(bool skipPolls = false) {
    std::vector<std::string> out;
    for (const auto &t : qir7311_emu::control().adapter().log()) {
        const std::string text = describe(t);
        if (skipPolls && out.empty() && text == "R 8000 x1") {
            continue;
        }
        out.push_back(text);
    }
    return out;
}

// Collects failed expectations in a child process, where gtest's own
// assertions would not reach the parent.
class Checks {
  public:
    template <typename A, typename B> void equal(const A &actual, const B &expected, const char *what) {
        if (!(actual == expected)) {
            failures_ += std::string(what) + " differs\n";
        }
    }
    void that(bool condition, const char *what) {
        if (!condition) {
            failures_ += std::string(what) + " does not hold\n";
        }
    }
    const std::string &failures() const { return failures_; }

  private:
    std::string failures_;
};

} // namespace bus_test

// Runs the callable (taking bus_test::Checks&) in a new process of this
// test program, in which the library's descriptor i2c_fd has never been used:
// the outcome of opening the device does not depend on earlier test cases.
// A style chosen in GTEST_DEATH_TEST_STYLE wins: under qemu-user a program
// cannot re-execute itself, so the ARM builds fork only ("fast").
#define EXPECT_IN_FRESH_PROCESS(...)                                                                         \
    do {                                                                                                     \
        if (std::getenv("GTEST_DEATH_TEST_STYLE") == nullptr) {                                              \
            GTEST_FLAG_SET(death_test_style, "threadsafe");                                                  \
        }                                                                                                    \
        EXPECT_EXIT(                                                                                         \
            {                                                                                                \
                bus_test::Checks checks;                                                                     \
                if (i2c_fd != 0) {                                                                           \
                    checks.that(false, "the device unopened at the start");                                  \
                }                                                                                            \
                qir7311_emu::control().reset();                                                              \
                (__VA_ARGS__)(checks);                                                                       \
                std::fputs(checks.failures().c_str(), stderr);                                               \
                std::exit(checks.failures().empty() ? 0 : 1);                                                \
            },                                                                                               \
            ::testing::ExitedWithCode(0), "");                                                               \
    } while (0)

#endif
