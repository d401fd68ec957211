// The acquisition engine's stream against the emulated sensor, in its virtual
// time (the stream's clock is the emulator's, so the frame timer paces the
// reads as on a board, and a run takes no wall time to speak of): pairs in order, drops counted, overtaken reads and failed
// transfers retried and counted, errors reported after the pairs read
// before them, settings changed mid-stream, stop; and one picture per call.
#include "bus_test_support.h"
#include "virtual_clock.h"
#include "frame.h"
#include "qir7311_acquisition.h"
#include "stream.h"

#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using qir7311::acquisition::frame_is_sound;
using qir7311::acquisition::kFailuresInARow;
using qir7311::acquisition::Stream;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using bus_test::VirtualClock;
using qir7311_emu::control;

namespace {

const qir7311_entry_points kLibrary = {
    QIR7311_I2CRead,        QIR7311_I2CWrite,    QIR7311_GetFrameData, QIR7311_GetRefreshRate,
    QIR7311_SetRefreshRate, QIR7311_GetCurResolution, QIR7311_SetResolution, QIR7311_GetCurMode,
    QIR7311_SetChessMode,   QIR7311_SetInterleavedMode, QIR7311_GetTa,    QIR7311_CalculateTo,
    QIR7311_BadPixelsCorrection};

constexpr int kFrugal = QIR7311_STREAM_FRUGAL;

class EngineTest : public bus_test::BusTest {
  protected:
    void SetUp() override {
        BusTest::SetUp();
        control().adapter().set_log_limits(0, 0);
    }

    VirtualClock clock;

    // `count` pairs taken from `stream`, each within a second.
    static std::vector<qir7311_frame_pair> take(Stream &stream, int count) {
        std::vector<qir7311_frame_pair> pairs(static_cast<size_t>(count));
        for (auto &pair : pairs) {
            EXPECT_EQ(stream.take(pair, 1.0), 0);
        }
        return pairs;
    }

    // Waits (a while, at most) until the stream has read `frames` frames.
    static void await_frames(const Stream &stream, uint64_t frames) {
        for (int i = 0; i < 5000 && stream.counts().frames < frames && stream.counts().running; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The transfers of a clean run of six pairs: in virtual time every run
    // repeats them, so they tell where a fault injected by number falls.
    std::vector<qir7311_emu::Transfer> clean_run() {
        control().adapter().set_log_limits(5000, 1u << 24);
        Stream stream(kLibrary, bus_test::kAddr, 64, kFrugal, &clock);
        EXPECT_EQ(stream.start(), 0);
        take(stream, 6);
        stream.stop();
        return control().adapter().log();
    }

    // The result that ends the stream, after taking every pair before it.
    static int final_result(Stream &stream) {
        qir7311_frame_pair pair;
        int result;
        while ((result = stream.take(pair, 10.0)) == 0) {
        }
        return result;
    }
};

TEST_F(EngineTest, PairsComeInOrderOneOfEachSubpage) {
    Stream stream(kLibrary, bus_test::kAddr, 64, kFrugal, &clock);
    ASSERT_EQ(stream.start(), 0);
    const auto pairs = take(stream, 20);
    stream.stop();
    uint64_t previous = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &pair = pairs[i];
        EXPECT_EQ(pair.numbers[1], pair.numbers[0] + 1);
        if (i > 0) {
            EXPECT_GT(pair.numbers[0], previous);
            EXPECT_GE(pair.monotonic, pairs[i - 1].monotonic);
        }
        previous = pair.numbers[1];
        EXPECT_NE(pair.words[0][833], pair.words[1][833]);
        EXPECT_LE(pair.words[0][833], 1);
        EXPECT_LE(pair.words[1][833], 1);
        EXPECT_EQ(pair.generation, 0u);
        EXPECT_GT(pair.timestamps[0], 1.6e9); // wall-clock seconds, not monotonic
        EXPECT_LE(pair.timestamps[0], pair.timestamps[1]);
    }
    const auto counts = stream.counts();
    EXPECT_EQ(counts.overtaken, 0u);
    EXPECT_EQ(counts.failed, 0u);
    EXPECT_EQ(counts.damaged, 0u);
    EXPECT_EQ(counts.running, 0);
    EXPECT_EQ(counts.realtime, 0); // not asked for
}

TEST_F(EngineTest, AFullRingDropsTheOldestAndCountsThem) {
    Stream stream(kLibrary, bus_test::kAddr, 3, kFrugal, &clock);
    ASSERT_EQ(stream.start(), 0);
    await_frames(stream, 40);
    stream.stop();
    const auto counts = stream.counts();
    ASSERT_GE(counts.pairs, 10u);
    EXPECT_EQ(counts.dropped, counts.pairs - 3);
    const auto kept = take(stream, 3);
    // The newest three, in order: nothing is read after the stop.
    EXPECT_GE(kept[2].numbers[1] + 2, counts.frames - 1);
    EXPECT_LT(kept[0].numbers[1], kept[1].numbers[0]);
    EXPECT_LT(kept[1].numbers[1], kept[2].numbers[0]);
    qir7311_frame_pair pair;
    EXPECT_EQ(stream.take(pair, 0), QIR7311_STREAM_ENDED);
    EXPECT_EQ(stream.counts().frames, counts.frames);
}

// Transient faults are retried and counted; the stream goes on.
TEST_F(EngineTest, OvertakenReadsAndFailedTransfersAreRetriedAndCounted) {
    struct Case {
        const char *name;
        void (*inject)(qir7311_emu::Faults &);
        uint64_t overtaken, failed;
    };
    const Case cases[] = {
        // The library tries five times: ten overtaken RAM reads are two -8s.
        {"overtaken twice", [](qir7311_emu::Faults &f) { f.overtakeReads = 10; }, 2, 0},
        {"three transfers fail", [](qir7311_emu::Faults &f) { f.failTransfers = {30, 31, 90}; }, 0, 3},
        {"three in a row fail", [](qir7311_emu::Faults &f) { f.failTransfers = {40, 41, 42}; }, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        control().reset();
        control().adapter().set_log_limits(0, 0);
        c.inject(control().faults());
        Stream stream(kLibrary, bus_test::kAddr, 64, kFrugal, &clock);
        CaptureStdout(); // the library's "I2C Read Error!" lines
        ASSERT_EQ(stream.start(), 0);
        take(stream, 30);
        stream.stop();
        GetCapturedStdout();
        const auto counts = stream.counts();
        EXPECT_EQ(counts.overtaken, c.overtaken);
        EXPECT_EQ(counts.failed, c.failed);
    }
}

// The check against frames of the emulated sensor: every frame of every
// setting that shapes the auxiliary words is sound, and each way a frame
// cannot be the sensor's is told apart from it.
TEST_F(EngineTest, TheFrameCheckRefusesOnlyFramesTheSensorCannotDeliver) {
    for (int resolution = 0; resolution < 4; ++resolution) {
        for (const bool chess : {false, true}) {
            SCOPED_TRACE(resolution * 2 + chess);
            ASSERT_EQ(QIR7311_SetResolution(bus_test::kAddr, static_cast<uint8_t>(resolution)), 0);
            ASSERT_EQ(chess ? QIR7311_SetChessMode(bus_test::kAddr) : QIR7311_SetInterleavedMode(bus_test::kAddr), 0);
            uint16_t control = 0;
            ASSERT_EQ(QIR7311_I2CRead(bus_test::kAddr, 0x800D, 1, &control), 0);
            for (int i = 0; i < 6; ++i) {
                uint16_t frame[834];
                ASSERT_GE(QIR7311_GetFrameData(bus_test::kAddr, frame), 0);
                EXPECT_TRUE(frame_is_sound(frame, control)) << "frame " << i;
            }
        }
    }
    uint16_t control = 0;
    ASSERT_EQ(QIR7311_I2CRead(bus_test::kAddr, 0x800D, 1, &control), 0);
    uint16_t sound[834];
    ASSERT_GE(QIR7311_GetFrameData(bus_test::kAddr, sound), 0);
    struct Case {
        const char *name;
        void (*damage)(uint16_t *frame);
        bool sound;
    };
    const Case cases[] = {
        {"cut at the first word", [](uint16_t *f) { std::fill(f, f + 832, uint16_t{0}); }, false},
        {"cut halfway", [](uint16_t *f) { std::fill(f + 416, f + 832, uint16_t{0}); }, false},
        {"cut among the auxiliary words", [](uint16_t *f) { std::fill(f + 790, f + 832, uint16_t{0}); }, false},
        {"cut at the supply word", [](uint16_t *f) { std::fill(f + 810, f + 832, uint16_t{0}); }, false},
        // Past the supply word a cut loses no word the measurement reads.
        {"cut after the supply word", [](uint16_t *f) { std::fill(f + 811, f + 832, uint16_t{0}); }, true},
        {"control register read cut", [](uint16_t *f) { f[832] &= 0xFF00; }, false},
        {"another resolution in the control copy", [](uint16_t *f) { f[832] ^= 0x0400; }, false},
        {"subpage word 2", [](uint16_t *f) { f[833] = 2; }, false},
        {"the other subpage", [](uint16_t *f) { f[833] ^= 1; }, true},
        {"a pixel of 0", [](uint16_t *f) { f[5] = 0; }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t frame[834];
        std::memcpy(frame, sound, sizeof frame);
        c.damage(frame);
        EXPECT_EQ(frame_is_sound(frame, control), c.sound);
    }
}

// A read cut short yet reported whole (the words after the cut stay as the
// driver cleared them) is a damaged frame: counted, read again, never paired.
TEST_F(EngineTest, FramesOfReadsCutShortAreCountedAndReadAgain) {
    // Where each frame's RAM read and its control register read fall.
    std::vector<uint64_t> ramReads, controlReads;
    const auto log = clean_run();
    for (size_t i = 0; i + 2 < log.size(); ++i) {
        if (bus_test::describe(log[i]) == "R 0400 x832" && bus_test::describe(log[i + 1]) == "R 8000 x1" &&
            bus_test::describe(log[i + 2]) == "R 800D x1") {
            ramReads.push_back(log[i].number);
            controlReads.push_back(log[i + 2].number);
        }
    }
    ASSERT_GE(ramReads.size(), 8u);
    const uint64_t cuts[] = {ramReads[3], controlReads[5], ramReads[0]};
    for (const uint64_t transfer : cuts) {
        SCOPED_TRACE(transfer);
        control().reset();
        control().adapter().set_log_limits(0, 0);
        control().faults().truncatedReads = {transfer};
        Stream stream(kLibrary, bus_test::kAddr, 64, kFrugal, &clock);
        ASSERT_EQ(stream.start(), 0);
        const auto pairs = take(stream, 8);
        stream.stop();
        const auto counts = stream.counts();
        EXPECT_EQ(counts.damaged, 1u);
        EXPECT_EQ(counts.failed, 0u);
        const uint16_t control = pairs[0].words[0][832];
        for (const auto &pair : pairs) {
            EXPECT_EQ(pair.numbers[1], pair.numbers[0] + 1);
            for (const auto &frame : pair.words) {
                EXPECT_NE(frame[810], 0); // a cut RAM read clears the supply word
                EXPECT_EQ(frame[832], control);
            }
        }
    }
}

// Each transfer of a frame read failing alone costs no measurement: one before
// the new-data flag is cleared is retried (the flag still says the data
// waits); one after it, the measurement is read again from the RAM; the
// control register's, last, is read again alone.
TEST_F(EngineTest, EachTransferOfAFrameReadFailingAloneCostsNoMeasurement) {
    // A frame read of the steady state: the poll that finds new data, the clear, the RAM, the status, the
    // register.
    std::vector<uint64_t> reads;
    const auto clean = clean_run();
    for (size_t i = 1; i + 3 < clean.size(); ++i) {
        if (bus_test::describe(clean[i]) == "W 8000 0030" &&
            bus_test::describe(clean[i + 1]) == "R 0400 x832" &&
            bus_test::describe(clean[i + 2]) == "R 8000 x1" &&
            bus_test::describe(clean[i + 3]) == "R 800D x1") {
            reads.push_back(clean[i - 1].number);
        }
    }
    ASSERT_GE(reads.size(), 8u);
    struct Case {
        const char *step;
        uint64_t offset;               // from the poll
        std::vector<std::string> then; // the transfers that follow the failed one, where they matter
    };
    const Case cases[] = {
        {"poll", 0, {}},
        {"clear", 1, {}},
        {"RAM", 2, {"R 8000 x1", "R 0400 x832", "R 8000 x1", "R 800D x1"}},
        {"status after the RAM", 3, {"R 8000 x1", "R 0400 x832", "R 8000 x1", "R 800D x1"}},
        {"control register", 4, {"R 800D x1", "R 8000 x1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        const uint64_t failing = reads[5] + c.offset;
        control().reset();
        control().adapter().set_log_limits(5000, 1u << 24);
        control().faults().failTransfers = {failing};
        Stream stream(kLibrary, bus_test::kAddr, 64, kFrugal, &clock);
        CaptureStdout(); // the library's "I2C Read Error!" line
        ASSERT_EQ(stream.start(), 0);
        const auto pairs = take(stream, 8);
        stream.stop();
        GetCapturedStdout();
        EXPECT_EQ(stream.counts().failed, 1u);
        const auto log = control().adapter().log();
        ASSERT_GT(log.size(), failing + c.then.size());
        std::vector<std::string> then;
        for (size_t i = 0; i < c.then.size(); ++i) {
            then.push_back(bus_test::describe(log[failing + i]));
        }
        EXPECT_EQ(then, c.then);
        // Every measurement of the run is read: the RAM reads come a period apart at most.
        const double period = 2.0 / (1 << ((pairs[0].words[0][832] >> 7) & 7));
        double previous = -1;
        for (const auto &t : log) {
            if (bus_test::describe(t) == "R 0400 x832") {
                const double at = static_cast<double>(t.start.count()) * 1e-12;
                EXPECT_TRUE(previous < 0 || at - previous < 1.5 * period)
                    << "a measurement lost before " << at;
                previous = at;
            }
        }
    }
}

TEST_F(EngineTest, RandomFaultsOnTwoPercentOfTransfersCostFramesNotTheStream) {
    control().faults().randomFraction = 0.02;
    control().faults().randomSeed = 7;
    Stream stream(kLibrary, bus_test::kAddr, 512, kFrugal, &clock);
    CaptureStdout();
    ASSERT_EQ(stream.start(), 0);
    take(stream, 300);
    stream.stop();
    GetCapturedStdout();
    const auto counts = stream.counts();
    EXPECT_GT(counts.failed, 0u);
    EXPECT_EQ(counts.running, 0);
    // Paced, a read is a few transfers. A failed one is retried at once, and
    // the measurement whose flag was already cleared is read again from the
    // RAM: barely a frame is lost (94 % of them were kept without that).
    const double kept =
        static_cast<double>(counts.frames) / static_cast<double>(control().sensor().measurements());
    EXPECT_GE(kept, 0.98) << counts.frames << " frames of " << control().sensor().measurements()
                          << " measurements, " << counts.failed << " transfers failed";
    // Nothing ended it but the stop.
    EXPECT_EQ(final_result(stream), QIR7311_STREAM_ENDED);
}

// Faults that do not pass: the stream ends with the library's code, after
// kFailuresInARow tries or kLongestWithoutFrame (at 2 Hz, a few overtaken
// reads take that long), and the pairs read before stay to be taken. The
// faults are set before the start: the emulator's are not for changing while
// another thread uses the bus.
TEST_F(EngineTest, PersistentFaultsEndTheStreamWithTheLibrarysCode) {
    struct Case {
        const char *name;
        void (*inject)(qir7311_emu::Faults &);
        int code;
        int pairsBefore; // at least
    };
    const Case cases[] = {
        {"every read overtaken", [](qir7311_emu::Faults &f) { f.overtakeReads = qir7311_emu::Faults::kForever; }, -8,
         0},
        // A paced frame read is a handful of transfers: a few pairs first.
        {"the bus dies at transfer 100",
         [](qir7311_emu::Faults &f) {
             for (uint64_t k = 100; k < 200; ++k) {
                 f.failTransfers.insert(k);
             }
         },
         -1, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        control().reset();
        control().adapter().set_log_limits(0, 0);
        c.inject(control().faults());
        Stream stream(kLibrary, bus_test::kAddr, 64, kFrugal, &clock);
        CaptureStdout();
        ASSERT_EQ(stream.start(), 0);
        int pairs = 0, result;
        qir7311_frame_pair pair;
        while ((result = stream.take(pair, 10.0)) == 0) {
            ++pairs;
        }
        GetCapturedStdout();
        EXPECT_EQ(result, c.code);
        EXPECT_GE(pairs, c.pairsBefore);
        const auto counts = stream.counts();
        EXPECT_EQ(counts.running, 0);
        EXPECT_EQ(static_cast<uint64_t>(pairs), counts.pairs);
        const uint64_t counted = c.code == -8 ? counts.overtaken : counts.failed;
        EXPECT_GT(counted, static_cast<uint64_t>(qir7311::acquisition::kRetriesAtOnce));
        EXPECT_LE(counted, static_cast<uint64_t>(kFailuresInARow));
        // Taken again: the end stays.
        EXPECT_EQ(stream.take(pair, 0), c.code);
        stream.stop();
    }
}

TEST_F(EngineTest, SettingsChangedMidStreamNeverMixInAPair) {
    Stream stream(kLibrary, bus_test::kAddr, 256, kFrugal, &clock);
    ASSERT_EQ(stream.start(), 0);
    const int before = QIR7311_GetRefreshRate(bus_test::kAddr);
    take(stream, 5);
    const int code = before == 3 ? 4 : 3;
    EXPECT_EQ(stream.set(QIR7311_SETTING_REFRESH_RATE, code), 1);
    EXPECT_EQ(stream.set(QIR7311_SETTING_REFRESH_RATE, code), 0);
    EXPECT_EQ(stream.set(QIR7311_SETTING_RESOLUTION, 3), 1);
    // In virtual time the ring may hold many pairs of the old settings by
    // now: take them all, and ten of the new.
    bool newSettings = false;
    std::vector<qir7311_frame_pair> pairs;
    for (int fresh = 0; fresh < 10 && pairs.size() < 1000;) {
        pairs.emplace_back();
        ASSERT_EQ(stream.take(pairs.back(), 1.0), 0);
        fresh += pairs.back().generation == 2;
    }
    for (const auto &pair : pairs) {
        const int first = (pair.words[0][832] >> 7) & 7, second = (pair.words[1][832] >> 7) & 7;
        const int resolution = (pair.words[1][832] >> 10) & 3;
        EXPECT_EQ(first, second);
        EXPECT_EQ((pair.words[0][832] >> 10) & 3, resolution);
        // Every pair of the latest generation was measured with both new settings.
        if (pair.generation == 2) {
            newSettings = true;
            EXPECT_EQ(first, code);
            EXPECT_EQ(resolution, 3);
        } else {
            EXPECT_FALSE(newSettings) << "an older generation after the newest";
        }
    }
    EXPECT_TRUE(newSettings);
    stream.stop();
    EXPECT_EQ(stream.set(-1, 0), -EINVAL);
}

TEST_F(EngineTest, StopEndsTheThreadAndARestartBeginsAfresh) {
    Stream stream(kLibrary, bus_test::kAddr, 4, kFrugal, &clock);
    ASSERT_EQ(stream.start(), 0);
    await_frames(stream, 20);
    stream.stop();
    stream.stop(); // idempotent
    const uint64_t frames = stream.counts().frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stream.counts().frames, frames);
    const uint64_t transfers = control().adapter().transfer_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(control().adapter().transfer_count(), transfers); // nothing touches the bus after the stop

    // Restarted: the four pairs left in the ring are gone, and the counts are
    // this run's alone, so every pair it made was either taken or dropped.
    const double stoppedAt = clock.now();
    ASSERT_EQ(stream.start(), 0);
    const auto pairs = take(stream, 2);
    EXPECT_GT(pairs[0].monotonic, stoppedAt);
    stream.stop();
    uint64_t taken = pairs.size();
    qir7311_frame_pair pair;
    while (stream.take(pair, 0) == 0) {
        ++taken;
    }
    const auto counts = stream.counts();
    EXPECT_EQ(counts.pairs, counts.dropped + taken);
}

// Whether this process may run a thread at SCHED_FIFO: what the stream must report.
bool realtime_allowed() {
    bool allowed = false;
    std::thread probe([&allowed] {
        sched_param param{};
        param.sched_priority = qir7311::acquisition::kRealtimePriority;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return allowed;
}

TEST_F(EngineTest, ReportsWhetherItGotRealTimePriority) {
    Stream stream(kLibrary, bus_test::kAddr, 4, kFrugal | QIR7311_STREAM_REALTIME, &clock);
    ASSERT_EQ(stream.start(), 0);
    take(stream, 1);
    stream.stop();
    EXPECT_EQ(stream.counts().realtime, realtime_allowed() ? 1 : 0);
}

TEST_F(EngineTest, AFrameOfNoSubpageComputesNothing) {
    qir7311_frame_pair pair{};
    pair.words[1][833] = 2;
    std::vector<float> result(768, 1.5f);
    float ambient = 7.0f;
    paramsQIR7311 params{};
    EXPECT_EQ(qir7311_picture(&kLibrary, &pair, &params, 0.95f, NAN, nullptr, result.data(), &ambient),
              QIR7311_FRAME_NO_SUBPAGE);
    EXPECT_EQ(result, std::vector<float>(768, 1.5f));
    EXPECT_EQ(ambient, 7.0f);
}

} // namespace
