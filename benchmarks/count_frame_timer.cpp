// Runs the frame timer's pacing of a stream over the simulated sensor, for
// counting what the timer costs per picture: a paced run less an unpaced one
// of the same pictures (the frame reads alike), over the pictures, is the
// timer's own work (benchmarks/count_instructions.py counts both under
// callgrind and qemu-arm).
//
//   qir7311_count_frame_timer paced|unpaced PICTURES CLOCK_HZ CODE
//
// At 1 MHz and code 7 a frame read leaves 0.4 ms of the period, the timer plans
// every read at once, and both runs read the same frames with the same polls.
#include "frame_timer.h"
#include "simulated_sensor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

using qir7311::acquisition::FrameTimer;
using qir7311::acquisition::wait_for_measurement;

int main(int argc, char **argv) {
    if (argc != 5 || (std::strcmp(argv[1], "paced") != 0 && std::strcmp(argv[1], "unpaced") != 0)) {
        std::fprintf(stderr, "usage: %s paced|unpaced PICTURES CLOCK_HZ CODE\n", argv[0]);
        return 2;
    }
    const bool paced = std::strcmp(argv[1], "paced") == 0;
    const long frames = 2 * std::atol(argv[2]);
    const double clock_hz = std::atof(argv[3]);
    const int code = std::atoi(argv[4]);

    std::mt19937_64 rng(1);
    const double poll = timer_sim::kWordReadBits / clock_hz;
    const double ram = timer_sim::kRamReadBits / clock_hz;
    const double period = timer_sim::period_of(code);
    timer_sim::SimulatedSensor sensor(period, period / 3, poll, ram, rng, 0.0);
    FrameTimer timer(period, ram + 4 * poll, poll);
    long failures = 0;
    for (long i = 0; i < frames; ++i) {
        if (paced) {
            wait_for_measurement(&timer, sensor);
        }
        const double start = sensor.now_;
        if (sensor.get_frame_data() < 0) {
            ++failures;
            timer.restart();
        } else if (paced) {
            timer.read(start, sensor.now_);
        }
    }
    // What was read stays observable, so no read can be optimised away.
    std::printf("frames %zu status reads %ld failures %ld\n", sensor.measurementsRead.size(),
                sensor.statusReads, failures);
    return 0;
}
