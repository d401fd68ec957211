// The frame timer's plans against a simulated sensor: the bus, the sensor's
// clock and the host's sleeps as the timer meets them on a board,
// deterministic and in simulated time (the clock is the simulation's).
#include "frame_timer.h"
#include "simulated_sensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <vector>

using qir7311::acquisition::FrameTimer;
using qir7311::acquisition::kLeastSlack;
using qir7311::acquisition::wait_for_measurement;
using timer_sim::chain_seconds;
using timer_sim::kRamReadBits;
using timer_sim::kWordReadBits;
using timer_sim::period_of;
using timer_sim::SimulatedSensor;

namespace {

constexpr double kSpareShare = 0.02;

struct Outcome {
    long lost = 0;
    int failures = 0;
    double overall = 0; // status reads per frame read
    double steady = 0;  // the same over the second half
};

// Frames read as the stream reads them; the sensor's clock `drift` off the host's.
Outcome stream(double clock_hz, int code, double drift, int frames = 300, double noise = 0.0, unsigned seed = 1) {
    std::mt19937_64 rng(seed);
    const auto uniform = [&rng](double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); };
    const double poll = kWordReadBits / clock_hz;
    const double ram = kRamReadBits / clock_hz;
    const double nominal = period_of(code);
    SimulatedSensor sensor(nominal * (1 + drift), uniform(0, nominal), poll, ram, rng, noise);
    sensor.now_ = uniform(0, 3 * nominal);
    FrameTimer timer(nominal, ram + 4 * poll, poll);
    Outcome outcome;
    std::vector<long> readsAfter;
    for (int i = 0; i < frames; ++i) {
        wait_for_measurement(&timer, sensor);
        const double start = sensor.now_;
        if (sensor.get_frame_data() < 0) {
            ++outcome.failures;
            timer.restart();
            continue;
        }
        timer.read(start, sensor.now_);
        readsAfter.push_back(sensor.statusReads);
    }
    const auto &read = sensor.measurementsRead;
    for (size_t i = 1; i < read.size(); ++i) {
        outcome.lost += read[i] - read[i - 1] - 1;
    }
    const size_t half = readsAfter.size() / 2;
    outcome.overall = static_cast<double>(sensor.statusReads) / static_cast<double>(read.size());
    outcome.steady = static_cast<double>(readsAfter.back() - readsAfter[half]) /
                     static_cast<double>(readsAfter.size() - 1 - half);
    return outcome;
}

// Whether the bus carries the sensor's rate when its clock runs `drift` fast or slow.
bool carried(double clock_hz, int code, double drift) {
    return chain_seconds(clock_hz) <= period_of(code) * (1 + drift) * (1 - kSpareShare);
}

using Case = std::tuple<double, int, double>;

class EveryMeasurement : public testing::TestWithParam<Case> {};

TEST_P(EveryMeasurement, IsReadWithFewStatusReads) {
    const auto [clock_hz, code, drift] = GetParam();
    const Outcome outcome = stream(clock_hz, code, drift);
    EXPECT_EQ(outcome.lost, 0);
    EXPECT_EQ(outcome.failures, 0);
    if (chain_seconds(clock_hz) > period_of(code) - kLeastSlack) {
        // 0.4 ms to spare (1 MHz, code 7): the reads follow each other at
        // once, polling through what is left of the period.
        const double spare = period_of(code) * (1 + drift) - chain_seconds(clock_hz);
        EXPECT_LT(outcome.steady, spare * clock_hz / kWordReadBits + 3);
    } else { // polling all along would take thousands of status reads a frame at code 0
        EXPECT_LT(outcome.overall, 3);
        EXPECT_LT(outcome.steady, 2.6);
    }
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const auto &[clock_hz, code] : std::vector<std::pair<double, int>>{
             {100e3, 0}, {100e3, 3}, {400e3, 2}, {400e3, 5}, {1e6, 0}, {1e6, 4}, {1e6, 7}}) {
        for (double drift : {-0.03, 0.0, 0.03}) {
            if (carried(clock_hz, code, drift)) { // a sensor 3 % fast at 64 Hz outruns a 1 MHz bus
                all.emplace_back(clock_hz, code, drift);
            }
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(ClocksAndCodes, EveryMeasurement, testing::ValuesIn(cases()));

TEST(FrameTimer, ANoisyHostStillReadsEveryMeasurement) {
    // Each read starting up to half a millisecond late, at random.
    const Outcome outcome = stream(400e3, 4, 0.02, 300, 0.5e-3);
    EXPECT_EQ(outcome.lost, 0);
    EXPECT_EQ(outcome.failures, 0);
    EXPECT_LT(outcome.overall, 8);
}

// The same runs over several seeds: the plans do not hang on one lucky draw.
TEST(FrameTimer, EveryMeasurementIsReadWhateverThePhase) {
    for (unsigned seed = 2; seed < 8; ++seed) {
        const Outcome outcome = stream(400e3, 5, 0.01, 200, 0.0, seed);
        EXPECT_EQ(outcome.lost, 0) << "seed " << seed;
        EXPECT_EQ(outcome.failures, 0) << "seed " << seed;
    }
}

} // namespace
