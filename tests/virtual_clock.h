// The emulated sensor's virtual time as the acquisition engine's clock: the
// frame timer paces the reads as on a board, and a run takes no wall time.
#pragma once

#include "bus_test_support.h"
#include "stream.h"

#include <cstdint>

namespace bus_test {

class VirtualClock final : public qir7311::acquisition::Clock {
  public:
    double now() override {
        return static_cast<double>(qir7311_emu::control().sensor().now().count()) * 1e-12;
    }
    void idle(double seconds) override {
        qir7311_emu::control().sensor().advance(
            qir7311_emu::picoseconds(static_cast<uint64_t>(seconds * 1e12)));
    }
};

} // namespace bus_test
