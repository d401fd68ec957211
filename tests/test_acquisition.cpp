// The EEPROM dump and the frame handshake against the emulated sensor: the
// transfers on the wire, every failure point, overtaking, the bounded wait,
// and which refresh rates each bus clock can follow.
#include "bus_test_support.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

using bus_test::BusTest;
using bus_test::kAddr;
using bus_test::wire;
using qir7311_emu::control;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr uint16_t kSentinel = 0xA5A5;

using Frame = std::array<uint16_t, QIR7311_FRAME_WORDS>;

Frame sentinel_frame() {
    Frame frame;
    frame.fill(kSentinel);
    return frame;
}

// Words 0 to 831 of the frame buffer against what a read of RAM returned.
std::vector<uint16_t> ram_words(const Frame &frame) {
    return std::vector<uint16_t>(frame.begin(), frame.begin() + 832);
}

std::vector<uint16_t> words_of(const qir7311_emu::Message &read) {
    std::vector<uint16_t> words;
    for (size_t i = 0; i + 1 < read.bytes.size(); i += 2) {
        words.push_back(static_cast<uint16_t>(read.bytes[i] << 8 | read.bytes[i + 1]));
    }
    return words;
}

std::vector<uint16_t> ram_of() {
    return std::vector<uint16_t>(control().sensor().ram().begin(), control().sensor().ram().end());
}

// The RAM reads of the log, in order, as words.
std::vector<std::vector<uint16_t>> frame_reads() {
    std::vector<std::vector<uint16_t>> reads;
    for (const auto &t : control().adapter().log()) {
        if (bus_test::describe(t) == "R 0400 x832") {
            reads.push_back(words_of(t.messages[1]));
        }
    }
    return reads;
}

TEST_F(BusTest, DumpReadsTheWholeEepromInOneTransfer) {
    auto image = control().sensor().eeprom();
    image[0] = 0x0102;
    image[831] = 0xFEDC;
    control().sensor().set_eeprom(image);

    std::array<uint16_t, 832> eeData{};
    ASSERT_EQ(QIR7311_DumpEE(kAddr, eeData.data()), 0);
    EXPECT_EQ(wire(), (std::vector<std::string>{"R 2400 x832"}));
    EXPECT_EQ(eeData[0], 0x0102);
    EXPECT_EQ(eeData[831], 0xFEDC);
    EXPECT_EQ(eeData, image);
}

TEST_F(BusTest, FailedDumpLeavesTheImageAlone) {
    control().faults().failTransfers = {1};
    std::array<uint16_t, 832> eeData;
    eeData.fill(kSentinel);
    CaptureStdout();
    EXPECT_EQ(QIR7311_DumpEE(kAddr, eeData.data()), -1);
    EXPECT_EQ(GetCapturedStdout(), "I2C Read Error!\n");
    EXPECT_EQ(std::count(eeData.begin(), eeData.end(), kSentinel), 832);
}

// From power-on the sensor is mid-measurement: the acquisition polls until the
// measurement completes, then clears, reads, checks and appends the settings.
TEST_F(BusTest, AcquisitionWaitsThenClearsReadsChecksAndAppendsSettings) {
    Frame frame = sentinel_frame();
    ASSERT_EQ(QIR7311_GetFrameData(kAddr, frame.data()), 0);

    const auto transfers = wire();
    const auto polls = std::count(transfers.begin(), transfers.end(), "R 8000 x1") - 1;
    EXPECT_GT(polls, 1) << "the first measurement was not awaited";
    EXPECT_EQ(wire(true), (std::vector<std::string>{"W 8000 0030", "R 0400 x832", "R 8000 x1", "R 800D x1"}));
    EXPECT_EQ(ram_words(frame), ram_of());
    EXPECT_EQ(frame[832], 0x1901);
    EXPECT_EQ(frame[833], 0);
    EXPECT_EQ(QIR7311_GetSubPageNumber(frame.data()), 0);
}

// Subpages alternate, and the status read after the frame carries the bits
// the clear wrote (0x0030) beside the subpage: only bit 0 is the subpage.
TEST_F(BusTest, SuccessiveAcquisitionsAlternateSubpages) {
    Frame frame = sentinel_frame();
    for (const int expected : {0, 1, 0, 1}) {
        control().adapter().clear_log();
        ASSERT_EQ(QIR7311_GetFrameData(kAddr, frame.data()), expected);
        EXPECT_EQ(frame[833], expected);
        const auto &check = control().adapter().log()[control().adapter().log().size() - 2];
        ASSERT_EQ(bus_test::describe(check), "R 8000 x1");
        EXPECT_EQ(words_of(check.messages[1]),
                  (std::vector<uint16_t>{static_cast<uint16_t>(0x0030 | expected)}));
    }
}

TEST_F(BusTest, NewDataAlreadyPresentIsTakenWithoutWaiting) {
    control().sensor().complete_measurement();
    Frame frame = sentinel_frame();
    ASSERT_EQ(QIR7311_GetFrameData(kAddr, frame.data()), 0);
    EXPECT_EQ(wire(), (std::vector<std::string>{"R 8000 x1", "W 8000 0030", "R 0400 x832", "R 8000 x1",
                                                "R 800D x1"}));
}

// Every transfer of the handshake failing in turn, with new data present so
// the transfers are numbered: 1 status, 2 clear, 3 frame, 4 status check,
// 5 control register; with one overtaken cycle, 5 is the second clear.
TEST_F(BusTest, EachFailingTransferStopsTheAcquisitionWithMinusOneKeepingTheWordsReadBefore) {
    enum class Words { Untouched, ThisCycle, FirstCycle };
    struct Case {
        const char *what;
        uint64_t failing;
        int64_t overtakes;
        const char *printed;
        Words ramWords;
        bool subpageWritten;
        bool newDataPending = true; // a measurement completed before the call
    };
    const Case cases[] = {
        {"status read of the wait", 1, 0, "I2C Read Error!\n", Words::Untouched, false},
        {"status poll while waiting", 2, 0, "I2C Read Error!\n", Words::Untouched, false, false},
        {"clear write, first cycle", 2, 0, "I2C Write Error!\n", Words::Untouched, false},
        {"frame read", 3, 0, "I2C Read Error!\n", Words::Untouched, false},
        {"status read after the frame", 4, 0, "I2C Read Error!\n", Words::ThisCycle, false},
        {"control register read", 5, 0, "I2C Read Error!\n", Words::ThisCycle, true},
        {"clear write, second cycle", 5, 1, "I2C Write Error!\n", Words::FirstCycle, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        control().reset();
        if (c.newDataPending) {
            control().sensor().complete_measurement();
        }
        control().faults().failTransfers = {c.failing};
        control().faults().overtakeReads = c.overtakes;
        Frame frame = sentinel_frame();

        CaptureStdout();
        EXPECT_EQ(QIR7311_GetFrameData(kAddr, frame.data()), -1);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
        EXPECT_EQ(control().adapter().transfer_count(), c.failing)
            << "the acquisition went on after the failure";

        const auto reads = frame_reads();
        switch (c.ramWords) {
        case Words::Untouched:
            EXPECT_EQ(std::count(frame.begin(), frame.begin() + 832, kSentinel), 832);
            break;
        case Words::ThisCycle:
            ASSERT_FALSE(reads.empty());
            EXPECT_EQ(ram_words(frame), reads.back());
            break;
        case Words::FirstCycle:
            ASSERT_EQ(reads.size(), 1u);
            EXPECT_EQ(ram_words(frame), reads.front());
            break;
        }
        EXPECT_EQ(frame[833], c.subpageWritten ? 0 : kSentinel);
        if (!c.subpageWritten) {
            EXPECT_EQ(frame[832], kSentinel);
        }
    }
}

// A measurement completing during the frame read sends the acquisition round
// again; four cycles may be accepted, a fifth only decides failure, whatever
// its own status check shows.
TEST_F(BusTest, OvertakenReadsAreRepeatedUpToFourCycles) {
    struct Case {
        int64_t overtakes;
        int result;
        size_t cycles;
    };
    // Before the call the sensor has measured subpage 1; each overtaking
    // measurement flips the subpage.
    for (const Case c : {Case{0, 1, 1}, Case{1, 0, 2}, Case{3, 0, 4}, Case{4, -8, 5},
                         Case{qir7311_emu::Faults::kForever, -8, 5}}) {
        SCOPED_TRACE(c.overtakes);
        control().reset();
        // A first frame, so that words 832 and 833 hold an accepted frame's settings.
        Frame frame = sentinel_frame();
        ASSERT_EQ(QIR7311_GetFrameData(kAddr, frame.data()), 0);
        const Frame before = frame;
        control().sensor().complete_measurement();
        control().adapter().clear_log();
        control().faults().overtakeReads = c.overtakes;

        EXPECT_EQ(QIR7311_GetFrameData(kAddr, frame.data()), c.result);
        const auto reads = frame_reads();
        EXPECT_EQ(reads.size(), c.cycles);
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(ram_words(frame), reads.back()) << "words 0 to 831 are not the last cycle's";
        if (c.result < 0) {
            EXPECT_EQ(frame[832], before[832]);
            EXPECT_EQ(frame[833], before[833]);
            EXPECT_EQ(QIR7311_GetSubPageNumber(frame.data()), 0);
            EXPECT_EQ(wire().back(), "R 8000 x1") << "settings read after a failed acquisition";
        } else {
            EXPECT_EQ(frame[833], c.result);
            EXPECT_EQ(wire().back(), "R 800D x1");
        }
    }
}

// Overtaking is what a torn read would look like: the words read after the
// measurement completed belong to the new one.
TEST_F(BusTest, AnOvertakingMeasurementTearsTheRead) {
    control().sensor().complete_measurement(); // subpage 0
    const auto before = ram_of();
    qir7311_emu::Scene warmer = qir7311_emu::uniform_scene(45.0f);
    warmer.faulty_pixels = false;
    control().sensor().set_scene(warmer);
    control().faults().overtakeReads = 1;
    Frame frame = sentinel_frame();
    ASSERT_EQ(QIR7311_GetFrameData(kAddr, frame.data()), 1);

    // Pixels 1 (word 1) and 766 (word 766) are on subpage 1 of the chess
    // pattern; the overtaking measurement completed halfway through the read.
    const auto reads = frame_reads();
    ASSERT_EQ(reads.size(), 2u);
    const auto &torn = reads.front();
    const auto &after = reads.back();
    EXPECT_NE(after[1], before[1]);
    EXPECT_NE(after[766], before[766]);
    EXPECT_EQ(torn[1], before[1]);
    EXPECT_EQ(torn[766], after[766]);
}

// The library bounds the wait for new data by wall clock; the emulated sensor
// answers every poll but never completes a measurement.
TEST_F(BusTest, WaitForNewDataGivesUpAfterTheTimeout) {
    control().faults().noNewData = true;
    control().adapter().set_log_limits(1000, 1u << 20);
    Frame frame = sentinel_frame();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QIR7311_GetFrameData(kAddr, frame.data()), QIR7311_ERR_NO_NEW_DATA);
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_GE(waited, std::chrono::milliseconds(QIR7311_NEW_DATA_TIMEOUT_MS));
    EXPECT_EQ(std::count(frame.begin(), frame.end(), kSentinel), QIR7311_FRAME_WORDS);
    const auto transfers = wire();
    EXPECT_EQ(std::count(transfers.begin(), transfers.end(), "R 8000 x1"), 1000) << "not only status polls";
    EXPECT_GT(control().adapter().transfer_count(), 1000u) << "the log was not bounded";
}

// Which refresh rates a bus clock can follow. One cycle of the handshake is a
// clear (47 bits), a frame read (15015 bits) and a status read (57 bits); when
// that takes longer than a refresh period, every read is overtaken.
struct Following {
    uint32_t busHz;
    int refreshCode;
    bool follows;
};

void PrintTo(const Following &f, std::ostream *out) {
    *out << f.busHz << " Hz, refresh code " << f.refreshCode << (f.follows ? ", follows" : ", overtaken");
}

class BusClockTest : public testing::TestWithParam<Following> {
  protected:
    void SetUp() override { control().reset(); }
};

TEST_P(BusClockTest, AcquisitionFollowsTheRefreshRateOnlyWhenTheBusIsFastEnough) {
    const Following p = GetParam();
    control().adapter().set_bus_clock(p.busHz);
    // Slow refresh at a fast clock means many polls; keep them all.
    control().adapter().set_log_limits(1000000, 256u << 20);
    ASSERT_EQ(QIR7311_SetRefreshRate(kAddr, static_cast<uint8_t>(p.refreshCode)), 0);
    // The new rate applies from the measurement after the one under way.
    control().sensor().complete_measurement();
    control().sensor().complete_measurement();
    control().adapter().clear_log();

    Frame frame = sentinel_frame();
    std::vector<int> results;
    for (int i = 0; i < 6; i++) {
        results.push_back(QIR7311_GetFrameData(kAddr, frame.data()));
    }
    const auto cycles = frame_reads().size();
    if (p.follows) {
        EXPECT_EQ(std::count(results.begin(), results.end(), QIR7311_ERR_FRAME_OVERTAKEN), 0);
        EXPECT_LE(cycles, 12u) << "more than one repeat per acquisition";
    } else {
        EXPECT_EQ(std::count(results.begin(), results.end(), QIR7311_ERR_FRAME_OVERTAKEN), 6);
        EXPECT_EQ(cycles, 30u);
    }
}

std::vector<Following> following_table() {
    // Cycle time: 151 ms at 100 kHz, 37.7 ms at 400 kHz, 15.1 ms at 1 MHz;
    // periods 2 s, 1 s, 500, 250, 125, 62.5, 31.25 and 15.625 ms.
    const struct {
        uint32_t hz;
        int fastestCode;
    } clocks[] = {{100000, 3}, {400000, 5}, {1000000, 7}};
    std::vector<Following> table;
    for (const auto &clock : clocks) {
        for (int code = 0; code <= 7; code++) {
            table.push_back({clock.hz, code, code <= clock.fastestCode});
        }
    }
    return table;
}

INSTANTIATE_TEST_SUITE_P(Table, BusClockTest, testing::ValuesIn(following_table()),
                         [](const testing::TestParamInfo<Following> &info) {
                             return std::to_string(info.param.busHz) + "Hz_code" +
                                    std::to_string(info.param.refreshCode);
                         });

} // namespace
