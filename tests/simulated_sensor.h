// A sensor for the frame timer to pace, in simulated time: the bus, the
// sensor's clock and the host's sleeps as the timer meets them on a board,
// deterministic for a given seed. The timer's tests and the count of its cost
// per picture (benchmarks/count_frame_timer.cpp) read frames from it.
#pragma once

#include "frame_timer.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace timer_sim {

using qir7311::acquisition::PacedBus;

// I2C bit times of the transfers of a frame read (as python/qir7311/rates.py has them).
constexpr double kWordReadBits = 1 + 9 * (1 + 2) + 1 + 9 * (1 + 2) + 1;
constexpr double kWordWriteBits = 1 + 9 * (1 + 2 + 2) + 1;
constexpr double kRamReadBits = 1 + 9 * (1 + 2) + 1 + 9 * (1 + 2 * 832) + 1;
constexpr double kChainBits = kWordReadBits + kWordWriteBits + kRamReadBits + kWordReadBits;

inline double period_of(int code) {
    return 2.0 / (1 << code);
}
inline double chain_seconds(double clock_hz) {
    return kChainBits / clock_hz;
}

// A sensor completing a measurement every `period` of simulated time, read
// over a bus whose word transfer takes `poll` and whose RAM read takes `ram`,
// with the library's handshake (poll, clear, read, check, control register) on top.
class SimulatedSensor final : public PacedBus {
  public:
    SimulatedSensor(double period, double first, double poll, double ram, std::mt19937_64 &rng, double noise)
        : period_(period), first_(first), poll_(poll), ram_(ram), rng_(rng), noise_(noise) {}

    double now() override { return now_; }
    bool sleep(double seconds) override {
        // A sleep ends a little late.
        now_ += seconds + std::max(0.0, std::normal_distribution<double>(60e-6, 20e-6)(rng_));
        return false;
    }
    int new_data() override {
        now_ += poll_;
        ++statusReads;
        const long latest = this->latest();
        return latest >= 0 && first_ + static_cast<double>(latest) * period_ > cleared_;
    }
    int clear_new_data() override {
        now_ += poll_;
        cleared_ = now_;
        return 0;
    }
    int get_frame_data() {
        now_ += std::uniform_real_distribution<double>(0, noise_)(rng_); // the host's scheduling
        while (!new_data()) {
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            clear_new_data();
            const long measurement = latest();
            now_ += ram_;
            if (!new_data()) {
                now_ += poll_;
                measurementsRead.push_back(measurement);
                return 0;
            }
        }
        return -8;
    }

    double now_ = 0;
    long statusReads = 0;
    std::vector<long> measurementsRead;

  private:
    long latest() const { return static_cast<long>(std::floor((now_ - first_) / period_)); }

    double period_, first_, poll_, ram_;
    std::mt19937_64 &rng_;
    double noise_;
    double cleared_ = -INFINITY;
};

} // namespace timer_sim
