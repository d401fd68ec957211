// Real-time pacing of the emulated sensor: for each bus clock and refresh
// code, the library's acquisition runs against the paced emulator, and the
// subpages read per second of wall-clock time are set against what the sensor
// and the bus allow, min(refresh rate, bus limit). The bus limit is the
// frame reads one clear-read-check cycle of the handshake lets through; where
// it lies below the refresh rate, every read is overtaken (-8) and the reads
// come back to back. Goal: within 2 % everywhere.
//
//   qir7311_bench_realtime [--seconds S] [--bus-hz N]   (S: at least S seconds a row, default 1;
//                                                      N: this bus clock only)
#include "QIR7311_API.h"
#include "device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace emu = qir7311_emu;
using emu::control;

// Bits of one cycle: the clear write, the 832-word frame read, the status read.
const uint64_t kCycleBits = emu::transfer_bits({4}) + emu::transfer_bits({2, 1664}) + emu::transfer_bits({2, 2});

struct Row {
    double expected;
    double achieved; // subpages read per second
    double consistent; // of them accepted, per second
};

bool is_frame_read(const emu::Transfer &t) {
    return t.messages.size() == 2 && t.messages[0].bytes == std::vector<uint8_t>{0x04, 0x00};
}

Row measure(uint32_t hz, int code, double seconds) {
    control().reset();
    control().adapter().set_bus_clock(hz);
    control().sensor().set_control_register(static_cast<uint16_t>(0x1801 | code << 7));
    control().adapter().set_pace_to_real_time(true);

    const double refresh = std::ldexp(0.5, code);
    const double busLimit = static_cast<double>(hz) / static_cast<double>(kCycleBits);
    uint16_t frame[834];
    // The first call waits for the sensor; the window starts when it returns.
    QIR7311_GetFrameData(0x33, frame);
    const Clock::time_point first = Clock::now();
    const size_t readsBefore =
        std::count_if(control().adapter().log().begin(), control().adapter().log().end(), is_frame_read);
    int calls = 0, accepted = 0;
    Clock::time_point last = first;
    while (calls < 2 || std::chrono::duration<double>(last - first).count() < seconds) {
        accepted += QIR7311_GetFrameData(0x33, frame) >= 0;
        last = Clock::now();
        calls++;
    }
    const double window = std::chrono::duration<double>(last - first).count();
    const size_t reads =
        std::count_if(control().adapter().log().begin(), control().adapter().log().end(), is_frame_read) -
        readsBefore;
    return {std::min(refresh, busLimit), static_cast<double>(reads) / window, accepted / window};
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 1.0;
    std::vector<uint32_t> clocks = {100000u, 400000u, 1000000u};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--bus-hz") == 0) {
            clocks = {static_cast<uint32_t>(std::atol(argv[i + 1]))};
        }
    }
    std::printf("%9s %4s %9s %9s %9s %9s %7s %11s\n", "bus Hz", "code", "refresh", "bus lim", "expected",
                "achieved", "dev %", "consistent");
    double worst = 0.0;
    for (const uint32_t hz : clocks) {
        for (int code = 0; code <= 7; code++) {
            const Row r = measure(hz, code, seconds);
            const double deviation = 100.0 * (r.achieved - r.expected) / r.expected;
            worst = std::max(worst, std::fabs(deviation));
            std::printf("%9u %4d %9.3f %9.3f %9.3f %9.3f %+7.2f %11.3f\n", hz, code, std::ldexp(0.5, code),
                        static_cast<double>(hz) / static_cast<double>(kCycleBits), r.expected, r.achieved,
                        deviation, r.consistent);
            std::fflush(stdout);
        }
    }
    std::printf("worst deviation %.2f %% (goal: within 2 %%)\n", worst);
    return 0;
}
