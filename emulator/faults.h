// Faults injected into the emulated bus and sensor on demand. Cleared by
// Control::reset(). The adapter applies those of the transfer, the sensor
// those of its registers and measurements.
#ifndef QIR7311_EMU_FAULTS_H
#define QIR7311_EMU_FAULTS_H

#include <cstdint>
#include <set>

namespace qir7311_emu {

struct Faults {
    bool nodeMissing = false;         // the adapter node is absent: open fails with ENOENT
    std::set<uint64_t> failTransfers; // these transfer numbers fail with EREMOTEIO
    double randomFraction = 0.0;      // each transfer fails with EREMOTEIO with this probability
    uint64_t randomSeed = 0;          // of the draws: the same seed fails the same transfers
    std::set<uint64_t> shortTransfers; // these transfers move one message fewer than asked
    // The read messages of these transfers stop halfway, yet the transfer
    // reports success: the rest of the host's buffer stays as the host left it.
    std::set<uint64_t> truncatedReads;
    std::set<uint16_t> failRegisters; // transfers touching these word addresses fail
    bool noNewData = false;           // measurements stop completing
    static constexpr int64_t kForever = -1;
    int64_t overtakeReads = 0; // this many RAM reads (kForever: all) see a
                               // measurement complete halfway through
};

} // namespace qir7311_emu

#endif
