// QIR7311 sensor control, calibration extraction, measurement and pixel repair.
//
// The measurement follows a fixed order of operations and a fixed precision
// for every step (single by default, double where noted), so that its results
// are the same to the bit on every target. The build must not contract
// multiplications and additions into fused operations.
#include "QIR7311_API.h"

#include "QIR7311_I2C_Driver.h"
#include "exact_cube.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <type_traits>

namespace {

// ---- Raw fields -------------------------------------------------------------

// Two's complement of a field of its own width.
int Signed(unsigned raw, int bits) {
    const int value = static_cast<int>(raw);
    const int half = 1 << (bits - 1);
    return value >= half ? value - 2 * half : value;
}

int Nibble(uint16_t word, int index) {
    return Signed((word >> (4 * index)) & 0xF, 4);
}

// Frame words are signed 16-bit readings, converted in single precision.
// The word less 65536 above 32767 is its two's-complement value, which single
// precision holds exactly; formed in int arithmetic, with no branch, so that
// loops over pixels vectorise.
float SignedReading(uint16_t word) {
    return static_cast<float>(static_cast<int>(word) - ((word & 0x8000) << 1));
}

// Power of two as a float, for the small integer shifts of the EEPROM maps.
float PowerOfTwo(int exponent) {
    return static_cast<float>(1 << exponent);
}

// Parity table entry of a pixel: 2 x row parity + column parity.
int Split(int row, int column) {
    return 2 * (row & 1) + (column & 1);
}

// ---- New-data wait ----------------------------------------------------------

// The timeout split into seconds and nanoseconds at compile time: ARMv6 has
// no divide instruction, and the library links no run-time helper for one.
constexpr long kNewDataTimeoutSeconds = QIR7311_NEW_DATA_TIMEOUT_MS / 1000;
constexpr long kNewDataTimeoutNanoseconds = QIR7311_NEW_DATA_TIMEOUT_MS % 1000 * 1000000L;

timespec NewDataDeadline() {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kNewDataTimeoutSeconds;
    deadline.tv_nsec += kNewDataTimeoutNanoseconds;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

bool Passed(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// ---- Control register 1 -----------------------------------------------------

int ReadControlRegister1(uint8_t slaveAddr, uint16_t *controlRegister1) {
    return QIR7311_I2CRead(slaveAddr, QIR7311_CONTROL_REGISTER_1, 1, controlRegister1);
}

// Read-modify-write: keeps every bit outside `mask` as read, always writes.
int ChangeControlRegister1(uint8_t slaveAddr, uint16_t mask, uint16_t bits) {
    uint16_t controlRegister1 = 0;
    const int error = ReadControlRegister1(slaveAddr, &controlRegister1);
    if (error != 0) {
        return error;
    }
    const uint16_t value = static_cast<uint16_t>((controlRegister1 & ~mask) | (bits & mask));
    return QIR7311_I2CWrite(slaveAddr, QIR7311_CONTROL_REGISTER_1, value);
}

int ControlRegister1Field(uint8_t slaveAddr, int shift, uint16_t mask) {
    uint16_t controlRegister1 = 0;
    if (ReadControlRegister1(slaveAddr, &controlRegister1) != 0) {
        return -1;
    }
    return (controlRegister1 >> shift) & mask;
}

// ---- Per-frame compensation shared by the image and the temperatures ---------

struct FrameCompensation {
    uint16_t subPage;
    float vdd;
    float ta;
    float gain;
    uint8_t mode;           // 0x80 chess, 0 interleaved: the scale of calibrationModeEE
    bool patternCorrection; // frame read in the other pattern than the calibration
    float irDataCP[2];
    float taMinus25;
    double vddMinus33;
    float tgcCpAlpha; // tgc x cpAlpha of the frame's subpage
    float ksTaFactor; // 1 + KsTa x (ta - 25)
};

FrameCompensation CompensateFrame(uint16_t *frameData, const paramsQIR7311 *params) {
    FrameCompensation f{};
    f.subPage = frameData[833];
    f.vdd = QIR7311_GetVdd(frameData, params);
    f.ta = QIR7311_GetTa(frameData, params);
    f.gain = params->gainEE / SignedReading(frameData[778]);
    f.mode = static_cast<uint8_t>((frameData[832] & 0x1000) >> 5);
    f.patternCorrection = f.mode != params->calibrationModeEE;
    f.taMinus25 = f.ta - 25.0f;
    f.vddMinus33 = static_cast<double>(f.vdd) - 3.3;

    // Compensation pixels: offset scaled by a single-precision temperature
    // factor and a double-precision supply factor.
    const float temperatureFactor = 1.0f + params->cpKta * f.taMinus25;
    const double voltageFactor = 1.0 + static_cast<double>(params->cpKv) * f.vddMinus33;
    const float cpOffset1 = f.patternCorrection ? params->cpOffset[1] + params->ilChessC[0]
                                                : static_cast<float>(params->cpOffset[1]);
    const float irDataCP0 = SignedReading(frameData[776]) * f.gain;
    const float irDataCP1 = SignedReading(frameData[808]) * f.gain;
    const float offsetCP0 = params->cpOffset[0] * temperatureFactor;
    const float offsetCP1 = cpOffset1 * temperatureFactor;
    f.irDataCP[0] = static_cast<float>(irDataCP0 - static_cast<double>(offsetCP0) * voltageFactor);
    f.irDataCP[1] = static_cast<float>(irDataCP1 - static_cast<double>(offsetCP1) * voltageFactor);

    // Per-pixel terms that do not depend on the pixel, formed once. The result
    // array may alias nothing the compiler can prove, so it would not hoist them.
    if (f.subPage < 2) {
        f.tgcCpAlpha = params->tgc * params->cpAlpha[f.subPage];
    }
    f.ksTaFactor = 1.0f + params->KsTa * f.taMinus25;
    return f;
}

// Row parity: subpage of a pixel in interleaved readout.
int IlPattern(int n) {
    return n / 32 - 2 * (n / 64);
}

// +-1 on columns 1 and 3 of each group of four, sign flipped on odd rows.
int ConversionPattern(int n) {
    return ((n + 2) / 4 - (n + 3) / 4 + (n + 1) / 4 - n / 4) * (1 - 2 * IlPattern(n));
}

// Correction of a frame read in the other pattern than the calibration.
float PatternCorrected(float irData, const paramsQIR7311 *params, int n) {
    irData = irData + (2 * IlPattern(n) - 1) * params->ilChessC[2];
    return irData - ConversionPattern(n) * params->ilChessC[1];
}

// Pixel signal after gain and offset compensation.
float OffsetCompensated(uint16_t *frameData, const paramsQIR7311 *params, const FrameCompensation &f, int n) {
    const float irData = SignedReading(frameData[n]) * f.gain;
    const float offset = params->offset[n] * (1.0f + params->kta[n] * f.taMinus25);
    const double kvFactor = 1.0 + static_cast<double>(params->kv[n]) * f.vddMinus33;
    return static_cast<float>(irData - static_cast<double>(offset) * kvFactor);
}

// Pixel signal after gain, offset and (when the frame needs it) pattern
// correction.
template <bool patternCorrection>
float PixelSignal(uint16_t *frameData, const paramsQIR7311 *params, const FrameCompensation &f, int n) {
    const float irData = OffsetCompensated(frameData, params, f, n);
    return patternCorrection ? PatternCorrected(irData, params, n) : irData;
}

float AlphaCompensated(const paramsQIR7311 *params, const FrameCompensation &f, int n) {
    return (params->alpha[n] - f.tgcCpAlpha) * f.ksTaFactor;
}

constexpr int kRows = 24;
constexpr int kColumns = 32;

template <int stride, bool patternCorrection, typename Visit>
int VisitRow(int first, int count, Visit &visit) {
    for (int j = 0; j < kColumns / stride; j++) {
        visit(first + stride * j, count + j, std::bool_constant<patternCorrection>{});
    }
    return count + kColumns / stride;
}

// Calls visit(n, k, patternCorrection) for the pixels n of the frame's
// subpage in increasing order, k counting them from 0, row by row: in chess
// readout every other column starting on the row's parity, in interleaved
// readout the whole rows of the subpage's parity. Whether the pattern
// correction applies comes as a compile-time constant, and each row's pixels
// are a fixed stride apart: a loop of regular loads with no test inside,
// which vectorises. A subpage word other than 0 or 1 visits nothing.
template <typename Visit>
void ForEachPixelOfSubPage(const FrameCompensation &f, Visit visit) {
    int count = 0;
    for (int row = 0; row < kRows && f.subPage < 2; row++) {
        if (f.mode != 0) {
            const int first = kColumns * row + ((row ^ f.subPage) & 1);
            count = f.patternCorrection ? VisitRow<2, true>(first, count, visit)
                                        : VisitRow<2, false>(first, count, visit);
        } else if ((row & 1) == f.subPage) {
            const int first = kColumns * row;
            count = f.patternCorrection ? VisitRow<1, true>(first, count, visit)
                                        : VisitRow<1, false>(first, count, visit);
        }
    }
}

// ---- Object temperature -----------------------------------------------------

// The loop shape of the object temperature, per target; both give the same
// bits. With SIMD (x86-64's SSE2), stages over the whole subpage: each stage
// a loop that vectorises, the pow calls apart in a loop of their own. The
// ARM1176 is in order with no SIMD: one pass per pixel keeps its values in
// registers, with no stage arrays to store and reload.
#if defined(__arm__)
constexpr bool kObjectStages = false;
#else
constexpr bool kObjectStages = true;
#endif

// Per-frame terms of the object temperature, held apart from the record so
// that writing results (which may alias anything) does not reload them.
struct ObjectTerms {
    float taTr;
    float alphaCorrR[4];
    float ksTo[4];
    float ct[4];
    double ksTo1Term; // 1 - ksTo[1] x 273.15
    float emissivity;
    float tgcCp; // tgc x irDataCP[subPage]
};

// Per-pixel values of the subpage, in pixel order, between the stages.
struct ObjectStages {
    uint16_t pixel[QIR7311_PIXELS / 2];
    float irData[QIR7311_PIXELS / 2];
    float alphaCompensated[QIR7311_PIXELS / 2];
    float bracket[QIR7311_PIXELS / 2]; // irData + alphaCompensated x taTr
    double cube[QIR7311_PIXELS / 2];   // alphaCompensated cubed, as pow gives it
    double firstRadicand[QIR7311_PIXELS / 2];
    float To[QIR7311_PIXELS / 2];
    float finalRadicand[QIR7311_PIXELS / 2];
};

// Pixel signal as the object temperature takes it: after the emissivity and
// the compensation pixel.
template <bool patternCorrection>
float ObjectSignal(uint16_t *frameData, const paramsQIR7311 *params, const FrameCompensation &f,
                   const ObjectTerms &t, int n) {
    const float signal = PixelSignal<patternCorrection>(frameData, params, f, n) / t.emissivity;
    return signal - t.tgcCp;
}

float Bracket(float irData, float alphaCompensated, const ObjectTerms &t) {
    return irData + alphaCompensated * t.taTr;
}

// Sx before its roots: the cube (as pow gives it) times the single-precision
// bracket, in double.
float SxCube(double cube, float bracket) {
    return static_cast<float>(cube * static_cast<double>(bracket));
}

// Radicand of the first estimate, with the sensitivity of range 1: Sx's roots
// in single, the rest in double.
double FirstRadicand(float irData, float alphaCompensated, float sxCube, const ObjectTerms &t) {
    const float sx = t.ksTo[1] * sqrtf(sqrtf(sxCube));
    return irData / (alphaCompensated * t.ksTo1Term + sx) + static_cast<double>(t.taTr);
}

float FirstEstimate(double radicand) {
    return static_cast<float>(std::sqrt(std::sqrt(radicand)) - 273.15);
}

// The range of the first estimate gives the final radicand, in single. The
// range's terms are chosen by selects in the order of the boundaries (a NaN
// stays in range 3): no branch to mispredict, no table load, so the stage
// vectorises.
float FinalRadicand(float irData, float alphaCompensated, float firstEstimate, const ObjectTerms &t) {
    float alphaCorr = t.alphaCorrR[3];
    float ksTo = t.ksTo[3];
    float ct = t.ct[3];
    for (int range = 2; range >= 0; range--) {
        const bool below = firstEstimate < t.ct[range + 1];
        alphaCorr = below ? t.alphaCorrR[range] : alphaCorr;
        ksTo = below ? t.ksTo[range] : ksTo;
        ct = below ? t.ct[range] : ct;
    }
    return irData / (alphaCompensated * alphaCorr * (1.0f + ksTo * (firstEstimate - ct))) + t.taTr;
}

float ObjectTemperature(float radicand) {
    return static_cast<float>(sqrtf(sqrtf(radicand)) - 273.15);
}

// ---- Pixel repair -----------------------------------------------------------

float Mean(float a, float b) {
    return (a + b) * 0.5f;
}

float ChessRepair(const float *to, int p, int line, int column) {
    if (line == 0) {
        if (column == 0) {
            return to[33];
        }
        if (column == 31) {
            return to[62];
        }
        return Mean(to[p + 31], to[p + 33]);
    }
    if (line == 23) {
        if (column == 0) {
            return to[705];
        }
        if (column == 31) {
            return to[734];
        }
        return Mean(to[p - 33], to[p - 31]);
    }
    if (column == 0) {
        return Mean(to[p - 31], to[p + 33]);
    }
    if (column == 31) {
        return Mean(to[p - 33], to[p + 31]);
    }
    float ap[4] = {to[p - 33], to[p - 31], to[p + 31], to[p + 33]};
    return GetMedian(ap, 4);
}

float InterleavedRepair(const float *to, int p, int column, paramsQIR7311 *params) {
    if (column == 0) {
        return to[p + 1];
    }
    if (column == 31) {
        return to[p - 1];
    }
    if (column == 1 || column == 30) {
        return Mean(to[p - 1], to[p + 1]);
    }
    if (IsPixelBad(static_cast<uint16_t>(p - 2), params) == 1 ||
        IsPixelBad(static_cast<uint16_t>(p + 2), params) == 1) {
        return Mean(to[p - 1], to[p + 1]);
    }
    // Extend linearly from the side whose step is smaller; from the right on a tie.
    float ap[2] = {to[p + 1] - to[p + 2], to[p - 1] - to[p - 2]};
    if (std::fabs(ap[0]) > std::fabs(ap[1])) {
        return to[p - 1] + ap[1];
    }
    return to[p + 1] + ap[0];
}

} // namespace

// ---- Sensor control ---------------------------------------------------------

int QIR7311_DumpEE(uint8_t slaveAddr, uint16_t *eeData) {
    return QIR7311_I2CRead(slaveAddr, QIR7311_EEPROM_ADDRESS, QIR7311_EEPROM_WORDS, eeData);
}

int QIR7311_GetFrameData(uint8_t slaveAddr, uint16_t *frameData) {
    uint16_t statusRegister = 0;
    uint16_t controlRegister1 = 0;
    uint16_t dataReady = 0;
    uint8_t cnt = 0;
    int error = 0;

    // Wait for a completed measurement. A sensor that answers but never
    // completes one is given up on after the timeout.
    error = QIR7311_I2CRead(slaveAddr, QIR7311_STATUS_REGISTER, 1, &statusRegister);
    if (error != 0) {
        return error;
    }
    dataReady = statusRegister & 0x0008;
    if (dataReady == 0) {
        const timespec deadline = NewDataDeadline();
        while (dataReady == 0) {
            error = QIR7311_I2CRead(slaveAddr, QIR7311_STATUS_REGISTER, 1, &statusRegister);
            if (error != 0) {
                return error;
            }
            dataReady = statusRegister & 0x0008;
            if (dataReady == 0 && Passed(deadline)) {
                return QIR7311_ERR_NO_NEW_DATA;
            }
        }
    }

    // Clear the flag, read the frame, and check that no newer measurement
    // completed meanwhile. Cycles 1 to 4 may be accepted; a fifth only decides
    // that the acquisition failed.
    do {
        error = QIR7311_I2CWrite(slaveAddr, QIR7311_STATUS_REGISTER, 0x0030);
        if (error == -1) {
            return error;
        }
        error = QIR7311_I2CRead(slaveAddr, QIR7311_RAM_ADDRESS, 832, frameData);
        if (error != 0) {
            return error;
        }
        error = QIR7311_I2CRead(slaveAddr, QIR7311_STATUS_REGISTER, 1, &statusRegister);
        if (error != 0) {
            return error;
        }
        dataReady = statusRegister & 0x0008;
        cnt++;
    } while (dataReady != 0 && cnt < 5);

    if (cnt == 5) {
        return QIR7311_ERR_FRAME_OVERTAKEN;
    }

    // A failed read leaves word 832 as it was: there is no register value to store.
    error = ReadControlRegister1(slaveAddr, &controlRegister1);
    if (error == 0) {
        frameData[832] = controlRegister1;
    }
    frameData[833] = statusRegister & 0x0001;
    if (error != 0) {
        return error;
    }
    return statusRegister & 0x0001;
}

int QIR7311_GetSubPageNumber(uint16_t *frameData) {
    return frameData[833];
}

int QIR7311_SetResolution(uint8_t slaveAddr, uint8_t resolution) {
    return ChangeControlRegister1(slaveAddr, 0x0C00, static_cast<uint16_t>(resolution * 1024));
}

int QIR7311_GetCurResolution(uint8_t slaveAddr) {
    return ControlRegister1Field(slaveAddr, 10, 3);
}

int QIR7311_SetRefreshRate(uint8_t slaveAddr, uint8_t refreshRate) {
    return ChangeControlRegister1(slaveAddr, 0x0380, static_cast<uint16_t>(refreshRate * 128));
}

int QIR7311_GetRefreshRate(uint8_t slaveAddr) {
    return ControlRegister1Field(slaveAddr, 7, 7);
}

int QIR7311_SetInterleavedMode(uint8_t slaveAddr) {
    return ChangeControlRegister1(slaveAddr, 0x1000, 0x0000);
}

int QIR7311_SetChessMode(uint8_t slaveAddr) {
    return ChangeControlRegister1(slaveAddr, 0x1000, 0x1000);
}

int QIR7311_GetCurMode(uint8_t slaveAddr) {
    return ControlRegister1Field(slaveAddr, 12, 1);
}

// ---- Calibration extraction: device-wide constants ---------------------------

void ExtractVDDParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    const int kVdd = Signed((eeData[51] & 0xFF00) >> 8, 8);
    const int vdd25 = eeData[51] & 0x00FF;
    qir7311->kVdd = static_cast<int16_t>(32 * kVdd);
    qir7311->vdd25 = static_cast<int16_t>(32 * (vdd25 - 256) - 8192);
}

void ExtractPTATParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    const int kvPtat = Signed((eeData[50] & 0xFC00) >> 10, 6);
    const int ktPtat = Signed(eeData[50] & 0x03FF, 10);
    qir7311->KvPTAT = static_cast<float>(kvPtat) * 0.000244140625f;
    qir7311->KtPTAT = static_cast<float>(ktPtat) * 0.125f;
    qir7311->vPTAT25 = eeData[49];
    qir7311->alphaPTAT =
        static_cast<float>(static_cast<double>(eeData[16] & 0xF000) * 0.00006103515625 + 8.0);
}

void ExtractGainParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    qir7311->gainEE = static_cast<int16_t>(Signed(eeData[48], 16));
}

void ExtractTgcParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    qir7311->tgc = static_cast<float>(Signed(eeData[60] & 0x00FF, 8)) * 0.03125f;
}

void ExtractResolutionParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    qir7311->resolutionEE = static_cast<uint8_t>((eeData[56] & 0x3000) >> 12);
}

void ExtractKsTaParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    qir7311->KsTa = static_cast<float>(Signed((eeData[60] & 0xFF00) >> 8, 8)) * 0.0001220703125f;
}

void ExtractKsToParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    const int step = ((eeData[63] & 0x3000) >> 12) * 10;
    qir7311->ct[0] = -40;
    qir7311->ct[1] = 0;
    qir7311->ct[2] = static_cast<int16_t>(((eeData[63] & 0x00F0) >> 4) * step);
    qir7311->ct[3] = static_cast<int16_t>(((eeData[63] & 0x0F00) >> 8) * step + qir7311->ct[2]);

    const float divisor = static_cast<float>(1 << ((eeData[63] & 0x000F) + 8));
    qir7311->ksTo[0] = static_cast<float>(Signed(eeData[61] & 0x00FF, 8)) / divisor;
    qir7311->ksTo[1] = static_cast<float>(Signed((eeData[61] & 0xFF00) >> 8, 8)) / divisor;
    qir7311->ksTo[2] = static_cast<float>(Signed(eeData[62] & 0x00FF, 8)) / divisor;
    qir7311->ksTo[3] = static_cast<float>(Signed((eeData[62] & 0xFF00) >> 8, 8)) / divisor;
}

void ExtractCPParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    const int alphaScale = ((eeData[32] & 0xF000) >> 12) + 27;
    const int ktaScale1 = ((eeData[56] & 0x00F0) >> 4) + 8;
    const int kvScale = (eeData[56] & 0x0F00) >> 8;

    const int cpOffset0 = Signed(eeData[58] & 0x03FF, 10);
    qir7311->cpOffset[0] = static_cast<int16_t>(cpOffset0);
    qir7311->cpOffset[1] = static_cast<int16_t>(cpOffset0 + Signed((eeData[58] & 0xFC00) >> 10, 6));

    const float cpAlpha0 = static_cast<float>(Signed(eeData[57] & 0x03FF, 10));
    qir7311->cpAlpha[0] = static_cast<float>(cpAlpha0 / std::pow(2.0, alphaScale));
    const float ratio = static_cast<float>(Signed((eeData[57] & 0xFC00) >> 10, 6)) * 0.0078125f + 1.0f;
    qir7311->cpAlpha[1] = ratio * qir7311->cpAlpha[0];

    const float cpKta = static_cast<float>(Signed(eeData[59] & 0x00FF, 8));
    qir7311->cpKta = static_cast<float>(cpKta / std::pow(2.0, ktaScale1));
    const float cpKv = static_cast<float>(Signed((eeData[59] & 0xFF00) >> 8, 8));
    qir7311->cpKv = static_cast<float>(cpKv / std::pow(2.0, kvScale));
}

void ExtractCILCParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    // Bit 11 clear means the calibration was taken in chess readout.
    qir7311->calibrationModeEE = (eeData[10] & 0x0800) ? 0 : 0x80;
    qir7311->ilChessC[0] = static_cast<float>(Signed(eeData[53] & 0x003F, 6)) * 0.0625f;
    qir7311->ilChessC[1] = static_cast<float>(Signed((eeData[53] & 0x07C0) >> 6, 5)) * 0.5f;
    qir7311->ilChessC[2] = static_cast<float>(Signed((eeData[53] & 0xF800) >> 11, 5)) * 0.125f;
}

// ---- Calibration extraction: per-pixel maps ----------------------------------
// Alpha and offset are a reference plus row, column and pixel terms, each
// shifted by its own power of two; kta is a parity value plus a pixel term;
// kv a parity value alone.

void ExtractAlphaParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    const int accRemScale = eeData[32] & 0x000F;
    const int accColumnScale = (eeData[32] & 0x00F0) >> 4;
    const int accRowScale = (eeData[32] & 0x0F00) >> 8;
    const int alphaScale = ((eeData[32] & 0xF000) >> 12) + 30;
    const int alphaRef = eeData[33];
    int accRow[24];
    int accColumn[32];
    for (int k = 0; k < 24; k++) {
        accRow[k] = Nibble(eeData[34 + k / 4], k % 4);
    }
    for (int k = 0; k < 32; k++) {
        accColumn[k] = Nibble(eeData[40 + k / 4], k % 4);
    }

    const float remScale = PowerOfTwo(accRemScale);
    const double divisor = std::pow(2.0, alphaScale);
    for (int i = 0; i < 24; i++) {
        for (int j = 0; j < 32; j++) {
            const int p = 32 * i + j;
            const int a = Signed((eeData[64 + p] & 0x03F0) >> 4, 6);
            const int base = alphaRef + accRow[i] * (1 << accRowScale) + accColumn[j] * (1 << accColumnScale);
            const float value = static_cast<float>(base) + remScale * static_cast<float>(a);
            qir7311->alpha[p] = static_cast<float>(value / divisor);
        }
    }
}

void ExtractOffsetParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    const int occRemScale = eeData[16] & 0x000F;
    const int occColumnScale = (eeData[16] & 0x00F0) >> 4;
    const int occRowScale = (eeData[16] & 0x0F00) >> 8;
    const int offsetRef = Signed(eeData[17], 16);
    int occRow[24];
    int occColumn[32];
    for (int k = 0; k < 24; k++) {
        occRow[k] = Nibble(eeData[18 + k / 4], k % 4);
    }
    for (int k = 0; k < 32; k++) {
        occColumn[k] = Nibble(eeData[24 + k / 4], k % 4);
    }

    for (int i = 0; i < 24; i++) {
        for (int j = 0; j < 32; j++) {
            const int p = 32 * i + j;
            const int o = Signed((eeData[64 + p] & 0xFC00) >> 10, 6);
            const int sum = offsetRef + occRow[i] * (1 << occRowScale) +
                            occColumn[j] * (1 << occColumnScale) + o * (1 << occRemScale);
            // Stored as the sum's low 16 bits: a sum out of range wraps.
            qir7311->offset[p] = static_cast<int16_t>(Signed(static_cast<unsigned>(sum) & 0xFFFF, 16));
        }
    }
}

void ExtractKtaPixelParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    const int ktaScale2 = eeData[56] & 0x000F;
    const int ktaScale1 = ((eeData[56] & 0x00F0) >> 4) + 8;
    const int KtaRC[4] = {
        Signed((eeData[54] & 0xFF00) >> 8, 8), // even row, even column
        Signed((eeData[55] & 0xFF00) >> 8, 8), // even row, odd column
        Signed(eeData[54] & 0x00FF, 8),        // odd row, even column
        Signed(eeData[55] & 0x00FF, 8),        // odd row, odd column
    };

    const float remScale = PowerOfTwo(ktaScale2);
    const double divisor = std::pow(2.0, ktaScale1);
    for (int i = 0; i < 24; i++) {
        for (int j = 0; j < 32; j++) {
            const int p = 32 * i + j;
            const int k = Signed((eeData[64 + p] & 0x000E) >> 1, 3);
            const float value = static_cast<float>(KtaRC[Split(i, j)]) + remScale * static_cast<float>(k);
            qir7311->kta[p] = static_cast<float>(value / divisor);
        }
    }
}

void ExtractKvPixelParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    // Not in nibble order: even/even, even/odd, odd/even, odd/odd.
    const int KvT[4] = {Nibble(eeData[52], 3), Nibble(eeData[52], 1), Nibble(eeData[52], 2),
                        Nibble(eeData[52], 0)};
    const int kvScale = (eeData[56] & 0x0F00) >> 8;

    const double divisor = std::pow(2.0, kvScale);
    for (int i = 0; i < 24; i++) {
        for (int j = 0; j < 32; j++) {
            const float value = static_cast<float>(KvT[Split(i, j)]);
            qir7311->kv[32 * i + j] = static_cast<float>(value / divisor);
        }
    }
}

// ---- Calibration extraction: deviating pixels and the sequence ---------------

int CheckAdjacentPixels(uint16_t pix1, uint16_t pix2) {
    // Plain difference of pixel numbers: the two ends of a row, and the end of
    // one row and the start of the next, count as adjacent too.
    const int pixPosDif = pix1 - pix2;
    if ((pixPosDif >= -33 && pixPosDif <= -31) || (pixPosDif >= -1 && pixPosDif <= 1) ||
        (pixPosDif >= 31 && pixPosDif <= 33)) {
        return QIR7311_ERR_ADJACENT_PIXELS;
    }
    return 0;
}

int ExtractDeviatingPixels(uint16_t *eeData, paramsQIR7311 *qir7311) {
    uint16_t pixCnt = 0;
    uint16_t brokenPixCnt = 0;
    uint16_t outlierPixCnt = 0;

    for (int i = 0; i < 5; i++) {
        qir7311->brokenPixels[i] = 0xFFFF;
        qir7311->outlierPixels[i] = 0xFFFF;
    }

    // A zero word marks a broken pixel, bit 0 of a non-zero word an outlier.
    // The scan stops at the fifth of either kind, which fills a list's last slot.
    for (pixCnt = 0; pixCnt < QIR7311_PIXELS; pixCnt++) {
        const uint16_t word = eeData[64 + pixCnt];
        if (word == 0) {
            qir7311->brokenPixels[brokenPixCnt++] = pixCnt;
        } else if (word & 0x0001) {
            qir7311->outlierPixels[outlierPixCnt++] = pixCnt;
        }
        if (brokenPixCnt > 4) {
            return QIR7311_ERR_BROKEN_PIXELS;
        }
        if (outlierPixCnt > 4) {
            return QIR7311_ERR_OUTLIER_PIXELS;
        }
    }

    if (brokenPixCnt + outlierPixCnt > 4) {
        return QIR7311_ERR_DEVIATING_PIXELS;
    }

    int warn = 0;
    for (int i = 0; i < brokenPixCnt; i++) {
        for (int j = i + 1; j < brokenPixCnt; j++) {
            warn = CheckAdjacentPixels(qir7311->brokenPixels[i], qir7311->brokenPixels[j]);
            if (warn != 0) {
                return warn;
            }
        }
    }
    for (int i = 0; i < outlierPixCnt; i++) {
        for (int j = i + 1; j < outlierPixCnt; j++) {
            warn = CheckAdjacentPixels(qir7311->outlierPixels[i], qir7311->outlierPixels[j]);
            if (warn != 0) {
                return warn;
            }
        }
    }
    for (int i = 0; i < brokenPixCnt; i++) {
        for (int j = 0; j < outlierPixCnt; j++) {
            warn = CheckAdjacentPixels(qir7311->brokenPixels[i], qir7311->outlierPixels[j]);
            if (warn != 0) {
                return warn;
            }
        }
    }
    return 0;
}

int CheckEEPROMValid(uint16_t *eeData) {
    const int deviceSelect = eeData[10] & 0x0040;
    return deviceSelect == 0 ? 0 : QIR7311_ERR_EEPROM_INVALID;
}

int QIR7311_ExtractParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    const int error = CheckEEPROMValid(eeData);
    if (error != 0) {
        return error;
    }
    ExtractVDDParameters(eeData, qir7311);
    ExtractPTATParameters(eeData, qir7311);
    ExtractGainParameters(eeData, qir7311);
    ExtractTgcParameters(eeData, qir7311);
    ExtractResolutionParameters(eeData, qir7311);
    ExtractKsTaParameters(eeData, qir7311);
    ExtractKsToParameters(eeData, qir7311);
    ExtractAlphaParameters(eeData, qir7311);
    ExtractOffsetParameters(eeData, qir7311);
    ExtractKtaPixelParameters(eeData, qir7311);
    ExtractKvPixelParameters(eeData, qir7311);
    ExtractCPParameters(eeData, qir7311);
    ExtractCILCParameters(eeData, qir7311);
    return ExtractDeviatingPixels(eeData, qir7311);
}

// ---- Measurement ------------------------------------------------------------

float QIR7311_GetVdd(uint16_t *frameData, const paramsQIR7311 *params) {
    float vdd = SignedReading(frameData[810]);
    const int resolutionRAM = (frameData[832] & 0x0C00) >> 10;
    const float resolutionCorrection =
        static_cast<float>(std::pow(2.0, params->resolutionEE) / std::pow(2.0, resolutionRAM));
    vdd = (resolutionCorrection * vdd - params->vdd25) / params->kVdd;
    return static_cast<float>(vdd + 3.3);
}

float QIR7311_GetTa(uint16_t *frameData, const paramsQIR7311 *params) {
    const float vdd = QIR7311_GetVdd(frameData, params);
    const float ptat = SignedReading(frameData[800]);
    const float ptatReference = SignedReading(frameData[768]);

    float ptatArt = ptat / (ptat * params->alphaPTAT + ptatReference);
    ptatArt = static_cast<float>(ptatArt * 262144.0);

    const double supplyTerm = 1.0 + params->KvPTAT * (static_cast<double>(vdd) - 3.3);
    float ta = static_cast<float>(ptatArt / supplyTerm - params->vPTAT25);
    ta = ta / params->KtPTAT + 25.0f;
    return ta;
}

void QIR7311_GetImage(uint16_t *frameData, const paramsQIR7311 *params, float *result) {
    const FrameCompensation f = CompensateFrame(frameData, params);
    const float tgcCp = f.subPage < 2 ? params->tgc * f.irDataCP[f.subPage] : 0.0f;
    ForEachPixelOfSubPage(f, [&](int n, int, auto patternCorrection) {
        const float irData = PixelSignal<patternCorrection>(frameData, params, f, n) - tgcCp;
        result[n] = irData / AlphaCompensated(params, f, n);
    });
}

void QIR7311_CalculateTo(uint16_t *frameData, const paramsQIR7311 *params, float emissivity, float tr,
                         float *result) {
    const FrameCompensation f = CompensateFrame(frameData, params);

    // Background radiation: reflected and ambient fourth powers in kelvin.
    const float ta4 = static_cast<float>(std::pow(f.ta + 273.15, 4));
    const float tr4 = static_cast<float>(std::pow(tr + 273.15, 4));

    ObjectTerms t{};
    t.taTr = tr4 - (tr4 - ta4) / emissivity;

    // Sensitivity correction of each object-temperature range.
    t.alphaCorrR[0] = 1.0f / (1.0f + params->ksTo[0] * 40.0f);
    t.alphaCorrR[1] = 1.0f;
    t.alphaCorrR[2] = 1.0f + params->ksTo[2] * params->ct[2];
    t.alphaCorrR[3] =
        (1.0f + params->ksTo[3] * static_cast<float>(params->ct[3] - params->ct[2])) * t.alphaCorrR[2];
    for (int r = 0; r < 4; r++) {
        t.ksTo[r] = params->ksTo[r];
        t.ct[r] = static_cast<float>(params->ct[r]);
    }
    t.ksTo1Term = 1.0 - t.ksTo[1] * 273.15;
    t.emissivity = emissivity;
    t.tgcCp = f.subPage < 2 ? params->tgc * f.irDataCP[f.subPage] : 0.0f;

    if constexpr (!kObjectStages) {
        ForEachPixelOfSubPage(f, [&](int n, int, auto patternCorrection) {
            const float irData = ObjectSignal<patternCorrection>(frameData, params, f, t, n);
            const float alpha = AlphaCompensated(params, f, n);
            const float sxCube = SxCube(qir7311_cube::Cube(alpha), Bracket(irData, alpha, t));
            const float first = FirstEstimate(FirstRadicand(irData, alpha, sxCube, t));
            result[n] = ObjectTemperature(FinalRadicand(irData, alpha, first, t));
        });
        return;
    }

    // Stage 1, the pixel signals.
    ObjectStages s;
    int count = 0;
    ForEachPixelOfSubPage(f, [&](int n, int k, auto patternCorrection) {
        const float irData = ObjectSignal<patternCorrection>(frameData, params, f, t, n);
        const float alpha = AlphaCompensated(params, f, n);
        s.pixel[k] = static_cast<uint16_t>(n);
        s.irData[k] = irData;
        s.alphaCompensated[k] = alpha;
        s.bracket[k] = Bracket(irData, alpha, t);
        count = k + 1;
    });

    // Stage 2, the cubes: the exact products with no branch, a NaN where pow
    // must decide; then pow for those, about one in ten.
    const double powDecides = std::nan("");
    for (int k = 0; k < count; k++) {
        double cube;
        s.cube[k] = qir7311_cube::ProductCube(s.alphaCompensated[k], cube) ? cube : powDecides;
    }
    for (int k = 0; k < count; k++) {
        if (std::isnan(s.cube[k])) {
            s.cube[k] = std::pow(static_cast<double>(s.alphaCompensated[k]), 3);
        }
    }

    // The roots and divisions, a loop per stage: short independent iterations
    // that the core overlaps, where one long chain per pixel would wait on
    // each root in turn.
    for (int k = 0; k < count; k++) {
        const float sxCube = SxCube(s.cube[k], s.bracket[k]);
        s.firstRadicand[k] = FirstRadicand(s.irData[k], s.alphaCompensated[k], sxCube, t);
    }
    for (int k = 0; k < count; k++) {
        s.To[k] = FirstEstimate(s.firstRadicand[k]);
    }
    for (int k = 0; k < count; k++) {
        s.finalRadicand[k] = FinalRadicand(s.irData[k], s.alphaCompensated[k], s.To[k], t);
    }
    for (int k = 0; k < count; k++) {
        s.To[k] = ObjectTemperature(s.finalRadicand[k]);
    }
    for (int k = 0; k < count; k++) {
        result[s.pixel[k]] = s.To[k];
    }
}

// ---- Pixel repair -----------------------------------------------------------

int IsPixelBad(uint16_t pixel, paramsQIR7311 *params) {
    for (int i = 0; i < 5; i++) {
        if (pixel == params->outlierPixels[i] || pixel == params->brokenPixels[i]) {
            return 1;
        }
    }
    return 0;
}

float GetMedian(float *values, int n) {
    // No values have no median; an even count would read values[-1].
    if (n < 1) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    for (int i = 0; i < n - 1; i++) {
        for (int j = i + 1; j < n; j++) {
            if (values[j] < values[i]) {
                const float temp = values[i];
                values[i] = values[j];
                values[j] = temp;
            }
        }
    }
    if (n % 2 == 0) {
        return Mean(values[n / 2 - 1], values[n / 2]);
    }
    return values[n / 2];
}

void QIR7311_BadPixelsCorrection(uint16_t *pixels, float *to, int mode, paramsQIR7311 *params) {
    // The record's own lists have five slots and, after an extraction that
    // found too many pixels, no end marker; any other list is read no further
    // than its 8-bit counter reaches.
    const bool recordList = pixels == params->brokenPixels || pixels == params->outlierPixels;
    const int maxEntries = recordList ? 5 : 256;

    for (int pix = 0; pix < maxEntries && pixels[pix] != 0xFFFF; pix++) {
        const int p = pixels[pix];
        if (p >= QIR7311_PIXELS) {
            continue;
        }
        const int line = p / 32;
        const int column = p % 32;
        to[p] = mode == 1 ? ChessRepair(to, p, line, column) : InterleavedRepair(to, p, column, params);
    }
}
