// The emulated sensor's virtual time as the acquisition engine's clock: the
// frame timer paces the reads as on a board, and a run takes no wall time.
#pragma once

#include "bus_test_support.h"
#include "stream.h"

#include <cstdint>

namespace bus_test {

class VirtualClock final : public qir7311::acquisition::Clock {
  public:
    explicit VirtualClock(qir7311_emu::Device &sensor) : sensor_(sensor) {}
    double now() override { return static_cast<double>(sensor_.now().count()) * 1e-12; }
    void idle(double seconds) override {
        sensor_.advance(qir7311_emu::picoseconds(static_cast<uint64_t>(seconds * 1e12)));
    }

  private:
    qir7311_emu::Device &sensor_;
};

} // namespace bus_test
