// Control register 1 settings on the wire: the getters' fields, the setters'
// read-modify-write with masking of out-of-range codes, and failures.
#include "bus_test_support.h"

#include <string>
#include <vector>

using bus_test::BusTest;
using bus_test::kAddr;
using bus_test::wire;
using qir7311_emu::control;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Builds the log line expected for a one-word write to 0x800D, so a case can state the value
// alone. %04X keeps leading zeros: 0x0380 becomes "W 800D 0380", 11 characters that fit the buffer
// with their terminator.
std::string write_of(uint16_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "W 800D %04X", value);
    return text;
}

// The refresh code sits in bits 7 to 9, the resolution in bits 10 and 11, the mode in bit 12. For
// 0x1901, a shift by 7 gives 50, whose low three bits are 2; a shift by 10 gives 6, whose low two
// bits are 2; bit 12 is set, so the mode is 1.
TEST_F(BusTest, GettersReadOneWordAndReturnTheirField) {
    struct Case {
        uint16_t control;
        int refresh;
        int resolution;
        int mode;
    };
    // 0x1901: refresh 2, resolution 2, chess, bit 0 set. 0xE3FE: refresh 7,
    // resolution 0, interleaved, most bits outside the fields set.
    for (const Case c :
         {Case{0x1901, 2, 2, 1}, Case{0x0C00, 0, 3, 0}, Case{0xE3FE, 7, 0, 0}, Case{0x1C80, 1, 3, 1}}) {
        SCOPED_TRACE(c.control);
        control().reset();
        // Sets the register directly, without a transfer, so the log holds just the getters' three
        // reads. The reset has to come first: it clears the previous case's log and restores the
        // default register value.
        control().sensor().set_control_register(c.control);
        EXPECT_EQ(QIR7311_GetRefreshRate(kAddr), c.refresh);
        EXPECT_EQ(QIR7311_GetCurResolution(kAddr), c.resolution);
        EXPECT_EQ(QIR7311_GetCurMode(kAddr), c.mode);
        EXPECT_EQ(wire(), (std::vector<std::string>{"R 800D x1", "R 800D x1", "R 800D x1"}));
    }
}

// Each setter reads the register, changes only its field (keeping the low
// bits of the code) and writes the whole register back, even unchanged.
TEST_F(BusTest, SettersReadModifyWriteOnlyTheirField) {
    struct Case {
        const char *what;
        uint16_t before;
        int (*set)(uint8_t);
        uint16_t written;
    };
    // An out-of-range code must lose its high bits instead of spilling into the next field.
    // Refresh 9 is binary 1001 and keeps 001: 0x1901 without bits 7 to 9 is 0x1801, and code 1
    // adds 0x0080, giving 0x1881.
    const Case cases[] = {
        {"resolution 3", 0x1901, [](uint8_t a) { return QIR7311_SetResolution(a, 3); }, 0x1D01},
        {"resolution 4 keeps code 0", 0x1901, [](uint8_t a) { return QIR7311_SetResolution(a, 4); }, 0x1101},
        {"resolution 5 keeps code 1", 0x1901, [](uint8_t a) { return QIR7311_SetResolution(a, 5); }, 0x1501},
        {"resolution 0, other bits set", 0xFFFF, [](uint8_t a) { return QIR7311_SetResolution(a, 0); },
         0xF3FF},
        {"refresh 7", 0x1901, [](uint8_t a) { return QIR7311_SetRefreshRate(a, 7); }, 0x1B81},
        {"refresh 9 keeps code 1", 0x1901, [](uint8_t a) { return QIR7311_SetRefreshRate(a, 9); }, 0x1881},
        {"refresh 0, other bits set", 0xFFFF, [](uint8_t a) { return QIR7311_SetRefreshRate(a, 0); }, 0xFC7F},
        {"refresh 255 keeps code 7", 0x0000, [](uint8_t a) { return QIR7311_SetRefreshRate(a, 255); },
         0x0380},
        {"interleaved", 0x1901, QIR7311_SetInterleavedMode, 0x0901},
        {"interleaved, already", 0x0901, QIR7311_SetInterleavedMode, 0x0901},
        {"chess", 0x0901, QIR7311_SetChessMode, 0x1901},
        {"chess, already", 0x1901, QIR7311_SetChessMode, 0x1901},
        {"chess, other bits set", 0xEFFF, QIR7311_SetChessMode, 0xFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        control().reset();
        control().sensor().set_control_register(c.before);
        CaptureStdout();
        EXPECT_EQ(c.set(kAddr), 0);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(wire(), (std::vector<std::string>{"R 800D x1", write_of(c.written)}));
        EXPECT_EQ(control().sensor().control_register(), c.written);
    }
}

// A failed read ends every operation with -1 before anything is written; a
// failed write of a setter returns -1 too.
TEST_F(BusTest, FailedTransfersEndControlOperationsWithMinusOne) {
    struct Operation {
        const char *name;
        int (*call)(uint8_t);
        bool setter;
    };
    const Operation operations[] = {
        {"SetResolution", [](uint8_t a) { return QIR7311_SetResolution(a, 1); }, true},
        {"SetRefreshRate", [](uint8_t a) { return QIR7311_SetRefreshRate(a, 5); }, true},
        {"SetInterleavedMode", QIR7311_SetInterleavedMode, true},
        {"SetChessMode", QIR7311_SetChessMode, true},
        {"GetCurResolution", QIR7311_GetCurResolution, false},
        {"GetRefreshRate", QIR7311_GetRefreshRate, false},
        {"GetCurMode", QIR7311_GetCurMode, false},
    };
    for (const Operation &op : operations) {
        SCOPED_TRACE(op.name);
        control().reset();
        // Transfers are numbered from 1 after a reset, so this fails the read that opens the
        // operation.
        control().faults().failTransfers = {1};
        CaptureStdout();
        EXPECT_EQ(op.call(kAddr), -1);
        EXPECT_EQ(GetCapturedStdout(), "I2C Read Error!\n");
        EXPECT_EQ(wire(), (std::vector<std::string>{"R 800D x1 !"})) << "written after a failed read";
        // SetChessMode would write back 0x1901 itself, so for that setter the log above is the
        // proof that nothing was sent; the other setters would change the value.
        EXPECT_EQ(control().sensor().control_register(), 0x1901);

        if (op.setter) {
            control().reset();
            // The read now succeeds and the write, transfer 2, fails. Getters end after their
            // read, so they have no second transfer to fail.
            control().faults().failTransfers = {2};
            CaptureStdout();
            EXPECT_EQ(op.call(kAddr), -1);
            EXPECT_EQ(GetCapturedStdout(), "I2C Write Error!\n");
            EXPECT_EQ(control().adapter().transfer_count(), 2u);
        }
    }
}

// What the settings do to the sensor: a new refresh code changes the period
// from the measurement after the one under way.
TEST_F(BusTest, SettingsTakeEffectInTheSensor) {
    ASSERT_EQ(QIR7311_SetRefreshRate(kAddr, 6), 0);
    control().sensor().complete_measurement();
    const auto first = control().sensor().now();
    // The clock starts at zero and the default refresh code is 2, so the first measurement ends at
    // 0.5 s. The bus time of the write falls inside that period and does not delay it.
    EXPECT_EQ(first, qir7311_emu::refresh_period(2)) << "the measurement under way changed its period";
    control().sensor().complete_measurement();
    EXPECT_EQ(control().sensor().now() - first, qir7311_emu::refresh_period(6));

    ASSERT_EQ(QIR7311_GetRefreshRate(kAddr), 6);
    ASSERT_EQ(QIR7311_SetResolution(kAddr, 3), 0);
    ASSERT_EQ(QIR7311_SetInterleavedMode(kAddr), 0);
    // On top of the default 0x1901, refresh 6 gives 0x1B01, resolution 3 gives 0x1F01, and
    // interleaved mode clears bit 12 to leave 0x0F01.
    EXPECT_EQ(control().sensor().control_register(), 0x0F01);
}

} // namespace
