// The launcher: the preloaded form under unchanged hosts, started by
// qir7311-emulate with its options.
#include "emulator_test_support.h"

#include "calibration_generator.h"
#include "eeprom_file.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

using emulator_test::temp_path;
namespace emu = qir7311_emu;

namespace {

// The preloaded form under an unchanged host: a Python program that loads the
// library with ctypes and reads through it.
struct Outcome {
    int status;
    std::string output;
};

// In the sanitizer build a program not built here (the shell, Python) needs
// the sanitizer runtime preloaded, and its leak check off.
#ifndef QIR7311_FOREIGN_PROGRAM_ENV
#define QIR7311_FOREIGN_PROGRAM_ENV ""
#endif

Outcome run(const std::string &command) {
    Outcome r{-1, ""};
    std::FILE *pipe = popen((QIR7311_FOREIGN_PROGRAM_ENV + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        r.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string python_host(const char *body) {
    return std::string(QIR7311_PYTHON " -c \"import ctypes; lib = ctypes.CDLL('" QIR7311_LIBRARY_PATH "'); "
                       "ee = (ctypes.c_uint16 * 832)(); frame = (ctypes.c_uint16 * 834)(); ") +
           body + "\"";
}

TEST(Launcher, RunsAnUnchangedHostAgainstTheEmulator) {
    if (std::string(QIR7311_PYTHON).empty()) {
        GTEST_SKIP() << "no Python for this machine (an ARM build's comes from scripts/setup-arm-python)";
    }
    const std::string trace = temp_path("trace");
    const std::string eeprom = temp_path("eeprom.hex");
    auto image = emu::default_eeprom();
    image[0] = 0x1234;
    std::string error;
    ASSERT_TRUE(emu::save_eeprom_file(eeprom, image, error)) << error;
    const Outcome ok = run(std::string(QIR7311_LAUNCHER " --bus-hz 1000000 --eeprom ") + eeprom +
                           " --trace " + trace + " -- " +
                           python_host("print(lib.DumpEE(0x33, ee), lib.GetFrameData(0x33, frame), "
                                       "lib.GetFrameData(0x33, frame), frame[832], hex(ee[0]))"));
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(ok.output, "0 0 1 6401 0x1234\n");
    std::remove(eeprom.c_str());

    std::ifstream in(trace);
    std::stringstream lines;
    lines << in.rdbuf();
    EXPECT_NE(lines.str().find("addr=0x33 flags=0x4001 len=1664"), std::string::npos);
    EXPECT_NE(lines.str().find("# transfers "), std::string::npos) << "no summary at exit";
    std::remove(trace.c_str());

    // The library's console line and Python's own output reach the pipe in
    // either order: compare the lines as a set.
    const Outcome missing = run(std::string(QIR7311_LAUNCHER " --fault missing-node -- ") +
                                python_host("print(lib.DumpEE(0x33, ee), lib.GetCurMode(0x33))"));
    EXPECT_EQ(sorted_lines(missing.output), (std::vector<std::string>{"-1 -1", "I2C Read Error!"}));

    const Outcome elsewhere = run(std::string(QIR7311_LAUNCHER " --address 0x40 --control 0x0901 -- ") +
                                  python_host("print(lib.GetCurMode(0x40), lib.GetCurMode(0x33))"));
    EXPECT_EQ(sorted_lines(elsewhere.output), (std::vector<std::string>{"0 -1", "I2C Read Error!"}));

    const Outcome bad = run(std::string(QIR7311_LAUNCHER " --bus-hz fast -- " QIR7311_PYTHON " -c pass"));
    EXPECT_EQ(bad.status, 2);
    // Named by the option given, not by the variable the launcher set from it.
    EXPECT_NE(bad.output.find("qir7311 emulator: --bus-hz: "), std::string::npos) << bad.output;
}

// A host that closed its standard input gets the adapter on descriptor 0 from
// open: the library keeps it above 2, so it opens the node once and leaks nothing.
TEST(Launcher, AHostWithoutStandardInputOpensTheNodeOnce) {
    if (std::string(QIR7311_PYTHON).empty()) {
        GTEST_SKIP() << "no Python for this machine (an ARM build's comes from scripts/setup-arm-python)";
    }
    const Outcome closed = run(
        std::string(QIR7311_LAUNCHER " -- ") +
        python_host("import os; word = (ctypes.c_uint16 * 1)(); "
                    "nodes = lambda: sum(os.path.realpath('/proc/self/fd/' + f) == '/dev/null' "
                    "for f in os.listdir('/proc/self/fd')); "
                    "before = nodes(); results = [lib.I2CRead(0x33, 0x800D, 1, word) for _ in range(3)]; "
                    "fd = ctypes.c_int.in_dll(lib, 'i2c_fd').value; opened = nodes() - before; "
                    "print(results, fd > 2, opened, os.fstat(0) if os.path.exists('/dev/fd/0') else 'closed')") +
        " <&-");
    EXPECT_EQ(closed.output, "[0, 0, 0] True 1 closed\n");
}

} // namespace
