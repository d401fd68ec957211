// The I2C transport on the wire: message layout, byte order, the read limit,
// failures and their console messages, and opening the adapter once.
#include "bus_test_support.h"

#include <algorithm>
#include <array>
#include <fcntl.h>

using bus_test::BusTest;
using bus_test::Checks;
using bus_test::kAddr;
using qir7311_emu::control;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Stored in output words before a call. Finding it again afterwards shows that the call wrote
// nothing there.
constexpr uint16_t kSentinel = 0xA5A5;

// One log entry holding two messages shows that the register address and the data travel in a
// single transfer. Two separate transfers would give two entries.
TEST_F(BusTest, ReadIsOneCombinedTransferWithAddressHighByteFirst) {
    uint16_t word = 0;
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x800D, 1, &word), 0);
    EXPECT_EQ(word, 0x1901);

    // ASSERT, not EXPECT: the next line indexes the log, which would be out of range if nothing
    // had been transferred.
    ASSERT_EQ(control().adapter().log().size(), 1u);
    const auto &m = control().adapter().log()[0].messages;
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].addr, kAddr);
    EXPECT_EQ(m[0].flags, 0);
    EXPECT_EQ(m[0].len, 2);
    EXPECT_EQ(m[0].bytes, (std::vector<uint8_t>{0x80, 0x0D}));
    EXPECT_EQ(m[1].addr, kAddr);
    EXPECT_EQ(m[1].flags, 0x4001); // I2C_M_RD | I2C_M_NOSTART
    EXPECT_EQ(m[1].len, 2);
    // For a read message the log holds the bytes delivered: 0x19 then 0x01, which the library
    // joins into the 0x1901 checked above.
    EXPECT_EQ(m[1].bytes, (std::vector<uint8_t>{0x19, 0x01}));
}

// Unlike a read, a write carries register address and value in the same message, both high byte
// first: 0x8000 and 0x0030 become 80 00 00 30.
TEST_F(BusTest, WriteIsOneFourByteMessage) {
    ASSERT_EQ(QIR7311_I2CWrite(kAddr, 0x8000, 0x0030), 0);

    ASSERT_EQ(control().adapter().log().size(), 1u);
    const auto &m = control().adapter().log()[0].messages;
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].addr, kAddr);
    EXPECT_EQ(m[0].flags, 0);
    EXPECT_EQ(m[0].len, 4);
    EXPECT_EQ(m[0].bytes, (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x30}));
}

// Each word exposes a different mistake. Swapped bytes would turn 0x1234 into 0x3412, and a low
// byte widened as a signed char would turn 0x00FF into 0xFFFF.
TEST_F(BusTest, ReceivedBytesFormWordsHighByteFirstWithoutSignExtension) {
    auto image = control().sensor().eeprom();
    image[0] = 0x1234;
    image[1] = 0xFF80;
    image[2] = 0x00FF;
    control().sensor().set_eeprom(image);

    uint16_t words[3] = {};
    // Address 0x2400 is the first EEPROM word, so words[0] to words[2] correspond to image[0] to
    // image[2].
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x2400, 3, words), 0);
    EXPECT_EQ(control().adapter().log()[0].messages[1].bytes,
              (std::vector<uint8_t>{0x12, 0x34, 0xFF, 0x80, 0x00, 0xFF}));
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], 0xFF80);
    EXPECT_EQ(words[2], 0x00FF);
}

// A count of zero is no error: the address is still sent, followed by a read message of length 0,
// and the result is 0.
TEST_F(BusTest, ReadOfZeroWordsStillTransfersAndStoresNothing) {
    uint16_t word = kSentinel;
    EXPECT_EQ(QIR7311_I2CRead(kAddr, 0x0400, 0, &word), 0);
    EXPECT_EQ(word, kSentinel);
    ASSERT_EQ(control().adapter().log().size(), 1u);
    EXPECT_EQ(control().adapter().log()[0].messages[0].bytes, (std::vector<uint8_t>{0x04, 0x00}));
    EXPECT_EQ(control().adapter().log()[0].messages[1].len, 0);
}

// The receive buffer holds 832 words; a larger request is refused before any
// transfer and leaves the caller's buffer alone.
TEST_F(BusTest, ReadLimitIsTheReceiveBuffer) {
    struct Case {
        uint16_t words;
        int result;
        size_t transfers;
    };
    // 832 is the largest count accepted, 833 the first one refused, and 0xFFFF the largest a
    // uint16_t can hold.
    for (const Case c : {Case{832, 0, 1}, Case{833, -1, 0}, Case{0xFFFF, -1, 0}}) {
        SCOPED_TRACE(c.words);
        control().reset();
        // Sized for the largest request in the table, so even a read that was wrongly let through
        // would stay inside the vector.
        std::vector<uint16_t> data(0xFFFF, kSentinel);
        CaptureStdout();
        EXPECT_EQ(QIR7311_I2CRead(kAddr, 0x0400, c.words, data.data()), c.result);
        // A refused count is silent, unlike a failed transfer, which prints an error line. The
        // result is the caller's only sign of it.
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(control().adapter().log().size(), c.transfers);
        if (c.result < 0) {
            EXPECT_EQ(std::count(data.begin(), data.end(), kSentinel), 0xFFFF);
        }
    }
}

// A refused transfer prints one line, returns -1, leaves the data alone and
// keeps the descriptor: the next transfer goes through without a new open.
TEST_F(BusTest, FailedTransfersPrintTheirLineAndKeepTheDescriptor) {
    struct Case {
        const char *name;
        bool write;
        // Sets up the fault of the case. It is called after reset(), so the fault is in place when
        // the call under test starts. Transfers are numbered from 1.
        void (*arrange)(qir7311_emu::Faults &);
        uint8_t slave;
        const char *printed;
    };
    const Case cases[] = {
        {"read refused by the sensor", false, [](qir7311_emu::Faults &f) { f.failTransfers = {1}; }, kAddr,
         "I2C Read Error!\n"},
        {"read from an absent slave", false, [](qir7311_emu::Faults &) {}, 0x34, "I2C Read Error!\n"},
        {"write refused by the sensor", true, [](qir7311_emu::Faults &f) { f.failTransfers = {1}; }, kAddr,
         "I2C Write Error!\n"},
        {"write to an absent slave", true, [](qir7311_emu::Faults &) {}, 0x34, "I2C Write Error!\n"},
    };
    // The library opens its device on its first transfer, in whichever case runs first.
    uint16_t opened = 0;
    // Done before the loop so that the open is not counted in any case: reset() clears the count,
    // and 0 opens after a failure then means the descriptor was reused.
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x800D, 1, &opened), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        control().reset();
        c.arrange(control().faults());
        uint16_t word = kSentinel;
        CaptureStdout();
        const int result =
            c.write ? QIR7311_I2CWrite(c.slave, 0x800D, 0x0901) : QIR7311_I2CRead(c.slave, 0x800D, 1, &word);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(word, kSentinel);
        // The refused write carried 0x0901, so an unchanged 0x1901 shows that it never reached the
        // register.
        EXPECT_EQ(control().sensor().control_register(), 0x1901);

        // Only transfer 1 was set to fail, so this second one succeeds and replaces the sentinel.
        EXPECT_EQ(QIR7311_I2CRead(kAddr, 0x800D, 1, &word), 0);
        EXPECT_EQ(word, 0x1901);
        EXPECT_EQ(control().adapter().open_count(), 0u) << "reopened after a failed transfer";
    }
}

// An adapter may move fewer messages than asked: that is a failed transfer,
// for every caller. A setter whose read comes back short must not write.
TEST_F(BusTest, ShortTransfersFailWithTheirLine) {
    struct Case {
        const char *what;
        uint64_t shortTransfer;
        int (*call)(uint16_t *data);
        int result;
        const char *printed;
        // Expected bus traffic in order, "!" marking the transfer that failed. The list ends
        // there, so a retry or a later step would show as an extra entry.
        std::vector<std::string> wire;
    };
    // The third transfer is the one cut short in the frame case: the status read and the write of
    // 0030 come first, then the 832-word read. SetChessMode writes back 1901 because bit 0x1000 is
    // already set in it.
    const Case cases[] = {
        {"read", 1, [](uint16_t *d) { return QIR7311_I2CRead(kAddr, 0x800D, 1, d); }, -1, "I2C Read Error!\n",
         {"R 800D x1 !"}},
        {"write", 1, [](uint16_t *) { return QIR7311_I2CWrite(kAddr, 0x800D, 0x0901); }, -1,
         "I2C Write Error!\n", {"W 800D 0901 !"}},
        {"frame read of the handshake", 3, [](uint16_t *d) { return QIR7311_GetFrameData(kAddr, d); }, -1,
         "I2C Read Error!\n", {"R 8000 x1", "W 8000 0030", "R 0400 x832 !"}},
        {"read of a setter", 1, [](uint16_t *) { return QIR7311_SetRefreshRate(kAddr, 5); }, -1,
         "I2C Read Error!\n", {"R 800D x1 !"}},
        {"write of a setter", 2, [](uint16_t *) { return QIR7311_SetChessMode(kAddr); }, -1,
         "I2C Write Error!\n", {"R 800D x1", "W 800D 1901 !"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        control().reset();
        // Lets the frame call find a finished measurement on its first status read, so that its
        // third transfer is the data read and not another poll.
        control().sensor().complete_measurement();
        control().faults().shortTransfers = {c.shortTransfer};
        // A whole frame is 834 words, the most that any call in the table could store.
        std::vector<uint16_t> data(834, kSentinel);
        CaptureStdout();
        EXPECT_EQ(c.call(data.data()), c.result);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
        EXPECT_EQ(bus_test::wire(), c.wire);
        EXPECT_EQ(std::count(data.begin(), data.end(), kSentinel), 834);
        EXPECT_EQ(control().sensor().control_register(), 0x1901);
    }
}

// Bytes an adapter did not deliver read as 0, never as what an earlier read
// left in the receive buffer.
TEST_F(BusTest, ReceiveBufferIsClearedBeforeEachRead) {
    auto image = control().sensor().eeprom();
    std::fill(image.begin(), image.end(), 0xBEEF);
    control().sensor().set_eeprom(image);
    std::vector<uint16_t> words(832);
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x2400, 832, words.data()), 0);
    // The second read delivers only half its bytes yet still reports success. The first 416 words
    // arrive as 0xBEEF; without clearing, the other 416 would also show 0xBEEF, left over from the
    // first read.
    control().faults().truncatedReads = {2};
    ASSERT_EQ(QIR7311_I2CRead(kAddr, 0x2400, 832, words.data()), 0);
    EXPECT_EQ(std::count(words.begin(), words.begin() + 416, 0xBEEF), 416);
    EXPECT_EQ(std::count(words.begin() + 416, words.end(), 0), 416);
}

TEST(TransportOpen, MissingNodeFailsSilentlyOnceThenEveryTransferPrints) {
    // The library tries to open its device once per process, so this needs a process in which no
    // earlier test has made a transfer.
    EXPECT_IN_FRESH_PROCESS([](Checks &check) {
        control().faults().nodeMissing = true;
        uint16_t word = kSentinel;

        CaptureStdout();
        check.equal(QIR7311_I2CRead(kAddr, 0x800D, 1, &word), -1, "first read result");
        check.equal(GetCapturedStdout(), std::string(), "first read output");
        check.that(i2c_fd < 0, "i2c_fd holds the failed open");

        // The node appears, but the library does not try again.
        control().faults().nodeMissing = false;
        // From here the open is skipped and the transfer is attempted on the failed descriptor,
        // which is why the error line now appears although the first call printed nothing.
        CaptureStdout();
        check.equal(QIR7311_I2CRead(kAddr, 0x800D, 1, &word), -1, "second read result");
        check.equal(GetCapturedStdout(), std::string("I2C Read Error!\n"), "second read output");
        CaptureStdout();
        check.equal(QIR7311_I2CWrite(kAddr, 0x800D, 0x0901), -1, "write result");
        check.equal(GetCapturedStdout(), std::string("I2C Write Error!\n"), "write output");

        check.equal(word, kSentinel, "data after failed reads");
        // The failed attempt counts as an open, and the two later calls add none.
        check.equal(control().adapter().open_count(), 1u, "opens of the node");
        check.equal(control().adapter().transfer_count(), 0u, "transfers on the wire");
    });
}

TEST(TransportOpen, FirstTransferOpensTheNodeOnceWhetherReadOrWrite) {
    // Read and write each need their own process, since only the first transfer of a process opens
    // the node.
    for (const bool writeFirst : {false, true}) {
        SCOPED_TRACE(writeFirst ? "write first" : "read first");
        EXPECT_IN_FRESH_PROCESS([writeFirst](Checks &check) {
            uint16_t word = 0;
            const int first = writeFirst ? QIR7311_I2CWrite(kAddr, 0x800D, 0x0901)
                                         : QIR7311_I2CRead(kAddr, 0x800D, 1, &word);
            check.equal(first, 0, "first transfer");
            check.that(i2c_fd > 0, "i2c_fd open");
            check.that(qir7311_emu::device().is_emulated_fd(i2c_fd), "i2c_fd is the adapter");
            for (int i = 0; i < 3; i++) {
                check.equal(QIR7311_I2CRead(kAddr, 0x800D, 1, &word), 0, "later read");
            }
            // After a write first, the reads return 0x0901, so the transfer that opened the node
            // also delivered its data.
            check.equal(word, static_cast<uint16_t>(writeFirst ? 0x0901 : 0x1901), "register");
            check.equal(control().adapter().open_count(), 1u, "opens of the node");
            check.equal(control().adapter().last_open_flags(), O_RDWR, "open flags");
        });
    }
}

TEST(TransportOpen, DeviceComesFromTheI2cDeviceGlobal) {
    EXPECT_IN_FRESH_PROCESS([](Checks &check) {
        check.equal(std::string(i2c_device), std::string("/dev/i2c-1"), "default path");
        // The emulated node moves to another path, and i2c_device follows before the first
        // transfer. A library that opened a fixed /dev/i2c-1 would not find the adapter.
        control().adapter().set_device_path("/dev/i2c-7");
        uint16_t word = 0;
        i2c_device = "/dev/i2c-7";
        check.equal(QIR7311_I2CRead(kAddr, 0x800D, 1, &word), 0, "read on the other bus");
        check.equal(control().adapter().open_count(), 1u, "opens of /dev/i2c-7");
    });
}

} // namespace
