// The library's C-linkage surface: the dynamic symbol table of the built
// shared object, and each flat entry point handing its call to its operation
// unchanged, as a host that loads the library by plain names sees it.
#include "bus_test_support.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// The prototypes a host declares for itself.
extern "C" {
// C linkage puts only the name in the symbol, not the parameter types, so a prototype here that
// drifted from the library's definition would still link and pass wrong arguments at run time.
// Keep them in step by hand.
int I2CRead(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead, uint16_t *data);
int I2CWrite(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data);
int DumpEE(uint8_t slaveAddr, uint16_t *eeData);
int GetFrameData(uint8_t slaveAddr, uint16_t *frameData);
int ExtractParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
float GetVdd(uint16_t *frameData, const paramsQIR7311 *params);
float GetTa(uint16_t *frameData, const paramsQIR7311 *params);
void GetImage(uint16_t *frameData, const paramsQIR7311 *params, float *result);
// Emissivity comes before tr. Both are floats, so a caller that swaps them still compiles;
// ComputationEntryPointsBehaveAsTheirOperations checks the order by value.
void CalculateTo(uint16_t *frameData, const paramsQIR7311 *params, float emissivity, float tr, float *result);
int SetResolution(uint8_t slaveAddr, uint8_t resolution);
int GetCurResolution(uint8_t slaveAddr);
int SetRefreshRate(uint8_t slaveAddr, uint8_t refreshRate);
int GetRefreshRate(uint8_t slaveAddr);
int GetSubPageNumber(uint16_t *frameData);
int GetCurMode(uint8_t slaveAddr);
int SetInterleavedMode(uint8_t slaveAddr);
int SetChessMode(uint8_t slaveAddr);
void BadPixelsCorrection(uint16_t *pixels, float *to, int mode, paramsQIR7311 *params);
}

using bus_test::BusTest;
using bus_test::Checks;
using bus_test::kAddr;
using bus_test::wire;
using qir7311_emu::control;

namespace {

// name -> symbol type letter, from nm's dynamic symbol table of the library.
std::map<std::string, char> defined_symbols(bool demangle) {
    // --defined-only matters to the parser below: nm prints an undefined symbol with blanks in
    // place of the address, which would shift the fields. The library path is joined as an
    // adjacent string literal, so the macro must expand to one; the single quotes keep a path with
    // spaces in one piece.
    const std::string command =
        std::string("nm -D --defined-only ") + (demangle ? "-C " : "") + "'" QIR7311_LIBRARY_PATH "'";
    std::map<std::string, char> symbols;
    std::FILE *pipe = popen(command.c_str(), "r");
    // An empty map stands for failure. A missing nm does not land here, since popen still starts
    // the shell, but it yields no output and so an empty map as well.
    if (pipe == nullptr) {
        return symbols;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        // On a line of nothing but line ends the search gives npos, and npos + 1 wraps to 0, so
        // the whole text is erased and the test below skips it.
        text.erase(text.find_last_not_of("\r\n") + 1);
        // "<address> <type> <name>"; the name may contain spaces once demangled.
        const auto first = text.find(' ');
        // For "0000000000001139 T DumpEE" the first space is at 16, the type letter at 17 and the
        // name starts at 19. The length test keeps substr from throwing on a line that ends before
        // the name.
        if (first == std::string::npos || first + 3 > text.size()) {
            continue;
        }
        symbols[text.substr(first + 3)] = text[first + 1];
    }
    // The exit status is not looked at: a failing nm shows only through the symbols absent from
    // the map.
    pclose(pipe);
    return symbols;
}

// Reads the symbol table twice: raw, where only C-linkage functions and global variables appear
// under their plain names, and demangled, where the C++ operations appear with their parameter
// lists.
TEST(SymbolTable, ExportsTheFlatNamesTheOperationsAndTheTransportGlobals) {
    const auto raw = defined_symbols(false);
    // Stops here when nm gave nothing, which would otherwise be reported as a missing export of
    // the first name looked up.
    ASSERT_FALSE(raw.empty()) << "nm found nothing in " QIR7311_LIBRARY_PATH;
    for (const char *flat :
         {"I2CRead", "I2CWrite", "DumpEE", "GetFrameData", "ExtractParameters", "GetVdd", "GetTa", "GetImage",
          "CalculateTo", "SetResolution", "GetCurResolution", "SetRefreshRate", "GetRefreshRate",
          "GetSubPageNumber", "GetCurMode", "SetInterleavedMode", "SetChessMode", "BadPixelsCorrection"}) {
        // A function that lost its C linkage would be listed decorated, DumpEE as _Z6DumpEEhPt,
        // and not be found. 'T' is a global symbol in the code section; a weak one, such as an
        // inline function's, would be 'W'.
        const auto it = raw.find(flat);
        ASSERT_NE(it, raw.end()) << flat << " is not exported under its plain name";
        EXPECT_EQ(it->second, 'T') << flat;
    }
    // Uninitialised or zeroed data is listed as 'B', data with another initial value as 'D';
    // either will do, so a changed initial value does not fail the test.
    for (const char *global : {"i2c_fd", "i2c_device"}) {
        const auto it = raw.find(global);
        ASSERT_NE(it, raw.end()) << global;
        EXPECT_TRUE(it->second == 'B' || it->second == 'D') << global << " is not a data symbol";
    }

    const auto demangled = defined_symbols(true);
    // The strings must match the demangler's spelling to the letter: uint8_t as unsigned char,
    // const after the type it qualifies. Return types are not part of these symbols, so a changed
    // one goes unnoticed here.
    for (const char *decorated : {
             "QIR7311_I2CRead(unsigned char, unsigned short, unsigned short, unsigned short*)",
             "QIR7311_I2CWrite(unsigned char, unsigned short, unsigned short)",
             "QIR7311_I2CInit()",
             "QIR7311_I2CFreqSet(int)",
             "QIR7311_DumpEE(unsigned char, unsigned short*)",
             "QIR7311_GetFrameData(unsigned char, unsigned short*)",
             "QIR7311_GetSubPageNumber(unsigned short*)",
             "QIR7311_SetResolution(unsigned char, unsigned char)",
             "QIR7311_GetCurResolution(unsigned char)",
             "QIR7311_SetRefreshRate(unsigned char, unsigned char)",
             "QIR7311_GetRefreshRate(unsigned char)",
             "QIR7311_SetInterleavedMode(unsigned char)",
             "QIR7311_SetChessMode(unsigned char)",
             "QIR7311_GetCurMode(unsigned char)",
             "QIR7311_ExtractParameters(unsigned short*, paramsQIR7311*)",
             "CheckEEPROMValid(unsigned short*)",
             "ExtractVDDParameters(unsigned short*, paramsQIR7311*)",
             "ExtractPTATParameters(unsigned short*, paramsQIR7311*)",
             "ExtractGainParameters(unsigned short*, paramsQIR7311*)",
             "ExtractTgcParameters(unsigned short*, paramsQIR7311*)",
             "ExtractResolutionParameters(unsigned short*, paramsQIR7311*)",
             "ExtractKsTaParameters(unsigned short*, paramsQIR7311*)",
             "ExtractKsToParameters(unsigned short*, paramsQIR7311*)",
             "ExtractAlphaParameters(unsigned short*, paramsQIR7311*)",
             "ExtractOffsetParameters(unsigned short*, paramsQIR7311*)",
             "ExtractKtaPixelParameters(unsigned short*, paramsQIR7311*)",
             "ExtractKvPixelParameters(unsigned short*, paramsQIR7311*)",
             "ExtractCPParameters(unsigned short*, paramsQIR7311*)",
             "ExtractCILCParameters(unsigned short*, paramsQIR7311*)",
             "ExtractDeviatingPixels(unsigned short*, paramsQIR7311*)",
             "CheckAdjacentPixels(unsigned short, unsigned short)",
             "QIR7311_GetVdd(unsigned short*, paramsQIR7311 const*)",
             "QIR7311_GetTa(unsigned short*, paramsQIR7311 const*)",
             "QIR7311_GetImage(unsigned short*, paramsQIR7311 const*, float*)",
             "QIR7311_CalculateTo(unsigned short*, paramsQIR7311 const*, float, float, float*)",
             "QIR7311_BadPixelsCorrection(unsigned short*, float*, int, paramsQIR7311*)",
             "IsPixelBad(unsigned short, paramsQIR7311*)",
             "GetMedian(float*, int)",
         }) {
        const auto it = demangled.find(decorated);
        ASSERT_NE(it, demangled.end()) << decorated << " is not exported";
        EXPECT_EQ(it->second, 'T') << decorated;
        // Takes the part before the parenthesis, such as QIR7311_DumpEE. The lookup above already
        // fails if the decorated symbol is gone; this one catches a plain-named export standing
        // beside it.
        const std::string name(decorated, std::strchr(decorated, '('));
        EXPECT_EQ(raw.count(name), 0u) << name << " lost its C++ decoration";
    }
}

TEST(EntryPoints, WithoutAnAdapterTheBusEntryPointsReturnTheTransportsFailure) {
    EXPECT_IN_FRESH_PROCESS([](Checks &check) {
        // Set before the first bus call, so that the very first open already fails.
        control().faults().nodeMissing = true;
        std::array<uint16_t, QIR7311_FRAME_WORDS> buffer{};
        testing::internal::CaptureStdout();
        // The order and number of calls fix the expected output: DumpEE meets the silent failed
        // open, and the three calls after it print one line each. Another call added here needs
        // another line there.
        check.equal(DumpEE(kAddr, buffer.data()), -1, "DumpEE");
        check.equal(GetFrameData(kAddr, buffer.data()), -1, "GetFrameData");
        check.equal(I2CRead(kAddr, 0x8000, 1, buffer.data()), -1, "I2CRead");
        check.equal(GetCurMode(kAddr), -1, "GetCurMode");
        // The failed open is silent; every later transfer prints its line.
        check.equal(testing::internal::GetCapturedStdout(),
                    std::string("I2C Read Error!\nI2C Read Error!\nI2C Read Error!\n"), "printed lines");
    });
}

TEST_F(BusTest, SubpageNumberComesFromTheFrameWithoutBusTraffic) {
    std::array<uint16_t, QIR7311_FRAME_WORDS> frame{};
    // The rest of the frame is zero, so a result of 1 can only come from word 833.
    frame[833] = 1;
    EXPECT_EQ(GetSubPageNumber(frame.data()), 1);
    EXPECT_EQ(control().adapter().transfer_count(), 0u);
}

// Each bus entry point puts on the wire exactly what its operation does and
// returns the same result.
TEST_F(BusTest, BusEntryPointsBehaveAsTheirOperations) {
    // One signature serves all calls, so that captureless lambdas convert to plain function
    // pointers; those that transfer no data ignore the buffer.
    struct Pair {
        const char *name;
        int (*flat)(std::vector<uint16_t> &);
        int (*operation)(std::vector<uint16_t> &);
    };
    // SetResolution gets 7, more than its two-bit field holds, so both routes must also agree on
    // an argument out of range.
    const Pair pairs[] = {
        {"I2CRead", [](std::vector<uint16_t> &b) { return I2CRead(kAddr, 0x2400, 16, b.data()); },
         [](std::vector<uint16_t> &b) { return QIR7311_I2CRead(kAddr, 0x2400, 16, b.data()); }},
        {"I2CWrite", [](std::vector<uint16_t> &) { return I2CWrite(kAddr, 0x800D, 0x0A81); },
         [](std::vector<uint16_t> &) { return QIR7311_I2CWrite(kAddr, 0x800D, 0x0A81); }},
        {"DumpEE", [](std::vector<uint16_t> &b) { return DumpEE(kAddr, b.data()); },
         [](std::vector<uint16_t> &b) { return QIR7311_DumpEE(kAddr, b.data()); }},
        {"GetFrameData", [](std::vector<uint16_t> &b) { return GetFrameData(kAddr, b.data()); },
         [](std::vector<uint16_t> &b) { return QIR7311_GetFrameData(kAddr, b.data()); }},
        {"SetResolution", [](std::vector<uint16_t> &) { return SetResolution(kAddr, 7); },
         [](std::vector<uint16_t> &) { return QIR7311_SetResolution(kAddr, 7); }},
        {"GetCurResolution", [](std::vector<uint16_t> &) { return GetCurResolution(kAddr); },
         [](std::vector<uint16_t> &) { return QIR7311_GetCurResolution(kAddr); }},
        {"SetRefreshRate", [](std::vector<uint16_t> &) { return SetRefreshRate(kAddr, 5); },
         [](std::vector<uint16_t> &) { return QIR7311_SetRefreshRate(kAddr, 5); }},
        {"GetRefreshRate", [](std::vector<uint16_t> &) { return GetRefreshRate(kAddr); },
         [](std::vector<uint16_t> &) { return QIR7311_GetRefreshRate(kAddr); }},
        {"SetInterleavedMode", [](std::vector<uint16_t> &) { return SetInterleavedMode(kAddr); },
         [](std::vector<uint16_t> &) { return QIR7311_SetInterleavedMode(kAddr); }},
        {"SetChessMode", [](std::vector<uint16_t> &) { return SetChessMode(kAddr); },
         [](std::vector<uint16_t> &) { return QIR7311_SetChessMode(kAddr); }},
        {"GetCurMode", [](std::vector<uint16_t> &) { return GetCurMode(kAddr); },
         [](std::vector<uint16_t> &) { return QIR7311_GetCurMode(kAddr); }},
    };
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.name);
        // Interleaved readout, resolution 1, refresh 3: no field at its default.
        const auto run = [&](int (*call)(std::vector<uint16_t> &), std::vector<uint16_t> &buffer) {
            // Each route starts from the same emulator state, or the second would see the register
            // the first one wrote.
            control().reset();
            // In 0x05C1 bits 7 to 9 hold 3, bits 10 and 11 hold 1 and bit 12 is 0, so the three
            // getters give different answers and one wired to another's operation would show.
            control().sensor().set_control_register(0x05C1);
            // A statement of its own, because the order in which make_pair's arguments are
            // evaluated is unspecified and wire() must be read after the call.
            const int result = call(buffer);
            return std::make_pair(result, wire());
        };
        // Both buffers start at zero and are compared whole, so words a call leaves alone agree
        // and a stray write by one route shows.
        std::vector<uint16_t> flatBuffer(QIR7311_FRAME_WORDS, 0), operationBuffer(QIR7311_FRAME_WORDS, 0);
        const auto flat = run(p.flat, flatBuffer);
        const auto operation = run(p.operation, operationBuffer);
        EXPECT_EQ(flat.first, operation.first);
        EXPECT_EQ(flat.second, operation.second);
        EXPECT_EQ(flatBuffer, operationBuffer);
    }
}

// The computations get their arguments unchanged, the two floats in their
// order and in single precision: the results match the operations' bit for bit.
TEST_F(BusTest, ComputationEntryPointsBehaveAsTheirOperations) {
    std::array<uint16_t, 832> eeData{};
    std::array<uint16_t, QIR7311_FRAME_WORDS> frame{};
    ASSERT_EQ(DumpEE(kAddr, eeData.data()), 0);
    paramsQIR7311 flatParams{}, params{};
    // The extraction takes a non-const pointer, so each route gets its own copy and neither can
    // affect the other's input.
    auto eeCopy = eeData;
    EXPECT_EQ(ExtractParameters(eeData.data(), &flatParams),
              QIR7311_ExtractParameters(eeCopy.data(), &params));
    EXPECT_EQ(std::memcmp(&flatParams, &params, sizeof params), 0);
    ASSERT_GE(GetFrameData(kAddr, frame.data()), 0);

    // Compares bits, because == would take 0.0 and -0.0 for equal and a NaN for different from
    // itself.
    const auto same_bits = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    EXPECT_TRUE(same_bits(GetVdd(frame.data(), &params), QIR7311_GetVdd(frame.data(), &params)));
    EXPECT_TRUE(same_bits(GetTa(frame.data(), &params), QIR7311_GetTa(frame.data(), &params)));

    // A frame carries one subpage, so pixels of the other keep what the array held before; all
    // three must start alike for memcmp to be fair.
    std::array<float, 768> flat{}, operation{}, swapped{};
    CalculateTo(frame.data(), &params, 0.95f, 18.5f, flat.data());
    QIR7311_CalculateTo(frame.data(), &params, 0.95f, 18.5f, operation.data());
    // The counter-check: with emissivity and tr exchanged the result must change, or the equality
    // of the first two would say nothing about their order.
    QIR7311_CalculateTo(frame.data(), &params, 18.5f, 0.95f, swapped.data());
    EXPECT_EQ(std::memcmp(flat.data(), operation.data(), sizeof flat), 0);
    EXPECT_NE(std::memcmp(operation.data(), swapped.data(), sizeof flat), 0)
        << "the order would go unnoticed";

    flat.fill(0.0f);
    operation.fill(0.0f);
    GetImage(frame.data(), &params, flat.data());
    QIR7311_GetImage(frame.data(), &params, operation.data());
    EXPECT_EQ(std::memcmp(flat.data(), operation.data(), sizeof flat), 0);

    // 0xFFFF ends the list. Pixels 100 (row 3, column 4) and 300 (row 9, column 12) lie inside the
    // array, far from each other.
    uint16_t pixels[] = {100, 300, 0xFFFF};
    for (int i = 0; i < 768; i++) {
        flat[i] = operation[i] = static_cast<float>(i % 37);
    }
    // The background runs from 0 to 36, so 1000 cannot pass for a repaired value. Equal arrays
    // alone would also result if neither call did anything, hence the last check on pixel 100.
    flat[100] = operation[100] = flat[300] = operation[300] = 1000.0f;
    BadPixelsCorrection(pixels, flat.data(), 0, &params);
    QIR7311_BadPixelsCorrection(pixels, operation.data(), 0, &params);
    EXPECT_EQ(std::memcmp(flat.data(), operation.data(), sizeof flat), 0);
    EXPECT_NE(flat[100], 1000.0f) << "nothing was repaired";
}

} // namespace
