// The emulator's injected faults, each hitting only what it names, random
// failures that a seed repeats, and the bounded log of the wire.
#include "emulator_test_support.h"

#include <cerrno>
#include <chrono>
#include <vector>

using bus_test::kAddr;
using qir7311_emu::control;
namespace emu = qir7311_emu;

namespace {

class EmulatorFaults : public bus_test::BusTest {};

TEST_F(EmulatorFaults, InjectedFaultsHitOnlyWhatTheyName) {
    std::vector<uint16_t> data(832);
    // The address is word 500 of a block that starts at 0x0400. Reading 832 words covers offsets 0
    // to 831 and hits it; reading 500 words stops at offset 499, just short of it.
    control().faults().failRegisters = {0x0400 + 500};
    testing::internal::CaptureStdout();
    EXPECT_EQ(QIR7311_I2CRead(kAddr, 0x0400, 832, data.data()), -1);
    EXPECT_EQ(QIR7311_I2CRead(kAddr, 0x0400, 500, data.data()), 0);
    EXPECT_EQ(QIR7311_I2CRead(kAddr, 0x8000, 1, data.data()), 0);

    // reset() also restarts the transfer numbers. If the three reads above still counted, the loop
    // would make transfers 4 to 8 and only its first read would fail.
    control().reset();
    control().faults().failTransfers = {2, 4};
    std::vector<int> results;
    for (int i = 0; i < 5; i++) {
        results.push_back(QIR7311_I2CRead(kAddr, 0x8000, 1, data.data()));
    }
    EXPECT_EQ(results, (std::vector<int>{0, -1, 0, -1, 0}));
    // The capture has run since before the first read, across reset(), so it holds one line for
    // the failed register and two for transfers 2 and 4.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "I2C Read Error!\nI2C Read Error!\nI2C Read Error!\n");

    control().reset();
    control().faults().noNewData = true;
    control().sensor().complete_measurement();
    control().sensor().advance(std::chrono::seconds(10));
    EXPECT_EQ(control().sensor().measurements(), 0u);
    EXPECT_EQ(control().sensor().status_register() & 0x0008, 0);
    control().faults().noNewData = false;
    control().sensor().complete_measurement();
    EXPECT_EQ(control().sensor().measurements(), 1u);
}

// A random fraction of the transfers fails; a seed repeats the same choice.
TEST_F(EmulatorFaults, RandomFaultsFailAFractionReproducibly) {
    // Returns the 1-based numbers of the failed reads, so that two runs are compared by which
    // transfers failed and not just by how many.
    const auto failures = [&](double fraction, uint64_t seed) {
        control().reset();
        control().faults().randomFraction = fraction;
        control().faults().randomSeed = seed;
        std::vector<int> failed;
        uint16_t word = 0;
        testing::internal::CaptureStdout();
        for (int i = 1; i <= 2000; i++) {
            if (QIR7311_I2CRead(kAddr, 0x8000, 1, &word) != 0) {
                failed.push_back(i);
            }
        }
        testing::internal::GetCapturedStdout();
        return failed;
    };
    const std::vector<int> first = failures(0.1, 7);
    EXPECT_EQ(failures(0.1, 7), first);
    EXPECT_NE(failures(0.1, 8), first);
    // At 0.1, 2000 reads fail 200 times on average with a standard deviation of about 13, so the
    // bounds lie more than three deviations away.
    EXPECT_GT(first.size(), 150u);
    EXPECT_LT(first.size(), 250u);
    EXPECT_TRUE(failures(0.0, 7).empty());
    EXPECT_EQ(failures(1.0, 7).size(), 2000u);
    EXPECT_EQ(control().adapter().log().back().error, EREMOTEIO);
}

TEST_F(EmulatorFaults, LogKeepsTheFirstTransfersAndCountsTheRest) {
    std::vector<uint16_t> data(832);
    control().adapter().set_log_limits(10, 1u << 20);
    for (int i = 0; i < 25; i++) {
        ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x8000, 1, data.data()), 0);
    }
    EXPECT_EQ(control().adapter().log().size(), 10u);
    EXPECT_EQ(control().adapter().log().back().number, 10u);
    EXPECT_EQ(control().adapter().transfer_count(), 25u);
    // One word costs 57 bits: 28 for start, address byte and two register bytes, 28 for repeated
    // start, address byte and two data bytes, 1 for the stop.
    EXPECT_EQ(control().adapter().bus_bits(), 25u * 57u);

    control().adapter().clear_log();
    // One read carries 1664 data bytes and fits in 2000; a second would make it 3328, so that one
    // is counted but not kept.
    control().adapter().set_log_limits(100, 2000);
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x0400, 832, data.data()), 0);
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x0400, 832, data.data()), 0);
    EXPECT_EQ(control().adapter().log().size(), 1u) << "the byte bound was not kept";
    EXPECT_EQ(control().adapter().transfer_count(), 2u);
}

} // namespace
