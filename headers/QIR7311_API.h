// QIR7311 32 x 24 thermal infrared array: sensor control, calibration
// extraction, measurement and pixel repair.
//
// Every buffer belongs to the caller and is sized by it:
//   eeData     832 words, EEPROM image (word i = EEPROM address 0x2400 + i)
//   frameData  834 words, 832 RAM words, control register 1, subpage number
//   result/to  768 floats indexed by pixel number (row = n / 32, column = n % 32)
// Bus operations talk to the sensor only through QIR7311_I2C_Driver.h;
// extraction, measurement and repair work on memory alone.
#ifndef QIR7311_API_H
#define QIR7311_API_H

#include <cstddef>
#include <cstdint>

// Status codes. Operations that can fail return an int: 0 (or a non-negative
// value the operation defines, such as a subpage number) means success.
enum {
    QIR7311_OK = 0,
    QIR7311_ERR_I2C = -1,              // I2C transfer failed, or the device failed to open
    QIR7311_ERR_BROKEN_PIXELS = -3,    // more than four broken pixels
    QIR7311_ERR_OUTLIER_PIXELS = -4,   // more than four outlier pixels
    QIR7311_ERR_DEVIATING_PIXELS = -5, // more than four broken and outlier pixels in all
    QIR7311_ERR_ADJACENT_PIXELS = -6,  // two deviating pixels adjacent
    QIR7311_ERR_EEPROM_INVALID = -7,   // EEPROM marked invalid
    QIR7311_ERR_FRAME_OVERTAKEN = -8,  // no consistent frame within the allowed tries
    QIR7311_ERR_NO_NEW_DATA = -9,      // sensor answers but completed no measurement in time
};

// How long QIR7311_GetFrameData waits for the new-data bit before it gives up
// with QIR7311_ERR_NO_NEW_DATA. The slowest refresh rate completes a
// measurement every 2 s, so a healthy sensor never comes near this.
constexpr long QIR7311_NEW_DATA_TIMEOUT_MS = 5000;

// Sensor word addresses.
constexpr uint16_t QIR7311_RAM_ADDRESS = 0x0400;
constexpr uint16_t QIR7311_EEPROM_ADDRESS = 0x2400;
constexpr uint16_t QIR7311_STATUS_REGISTER = 0x8000;
constexpr uint16_t QIR7311_CONTROL_REGISTER_1 = 0x800D;

constexpr int QIR7311_EEPROM_WORDS = 832;
constexpr int QIR7311_FRAME_WORDS = 834;
constexpr int QIR7311_PIXELS = 768;

// Calibration record, filled by QIR7311_ExtractParameters. The caller
// allocates it, so field order and types are interface.
typedef struct {
    int16_t kVdd;
    int16_t vdd25;
    float KvPTAT;
    float KtPTAT;
    uint16_t vPTAT25;
    float alphaPTAT;
    int16_t gainEE;
    float tgc;
    float cpKv;
    float cpKta;
    uint8_t resolutionEE;
    uint8_t calibrationModeEE;
    float KsTa;
    float ksTo[4];
    int16_t ct[4];
    float alpha[768];
    int16_t offset[768];
    float kta[768];
    float kv[768];
    float cpAlpha[2];
    int16_t cpOffset[2];
    float ilChessC[3];
    uint16_t brokenPixels[5];
    uint16_t outlierPixels[5];
} paramsQIR7311;

// The layout is the same on x86-64 and on 32-bit ARM hard-float: natural
// alignment, no field wider than 4 bytes.
static_assert(sizeof(paramsQIR7311) == 10864, "paramsQIR7311 size");
static_assert(offsetof(paramsQIR7311, kVdd) == 0, "kVdd");
static_assert(offsetof(paramsQIR7311, vdd25) == 2, "vdd25");
static_assert(offsetof(paramsQIR7311, KvPTAT) == 4, "KvPTAT");
static_assert(offsetof(paramsQIR7311, KtPTAT) == 8, "KtPTAT");
static_assert(offsetof(paramsQIR7311, vPTAT25) == 12, "vPTAT25");
static_assert(offsetof(paramsQIR7311, alphaPTAT) == 16, "alphaPTAT");
static_assert(offsetof(paramsQIR7311, gainEE) == 20, "gainEE");
static_assert(offsetof(paramsQIR7311, tgc) == 24, "tgc");
static_assert(offsetof(paramsQIR7311, cpKv) == 28, "cpKv");
static_assert(offsetof(paramsQIR7311, cpKta) == 32, "cpKta");
static_assert(offsetof(paramsQIR7311, resolutionEE) == 36, "resolutionEE");
static_assert(offsetof(paramsQIR7311, calibrationModeEE) == 37, "calibrationModeEE");
static_assert(offsetof(paramsQIR7311, KsTa) == 40, "KsTa");
static_assert(offsetof(paramsQIR7311, ksTo) == 44, "ksTo");
static_assert(offsetof(paramsQIR7311, ct) == 60, "ct");
static_assert(offsetof(paramsQIR7311, alpha) == 68, "alpha");
static_assert(offsetof(paramsQIR7311, offset) == 3140, "offset");
static_assert(offsetof(paramsQIR7311, kta) == 4676, "kta");
static_assert(offsetof(paramsQIR7311, kv) == 7748, "kv");
static_assert(offsetof(paramsQIR7311, cpAlpha) == 10820, "cpAlpha");
static_assert(offsetof(paramsQIR7311, cpOffset) == 10828, "cpOffset");
static_assert(offsetof(paramsQIR7311, ilChessC) == 10832, "ilChessC");
static_assert(offsetof(paramsQIR7311, brokenPixels) == 10844, "brokenPixels");
static_assert(offsetof(paramsQIR7311, outlierPixels) == 10854, "outlierPixels");

// Sensor control.
int QIR7311_DumpEE(uint8_t slaveAddr, uint16_t *eeData);
// Waits for a completed measurement, reads it and appends control register 1
// (word 832) and the subpage number, 0 or 1 (word 833); returns the subpage.
// A sensor that answers but completes no measurement within
// QIR7311_NEW_DATA_TIMEOUT_MS (5 s) gives QIR7311_ERR_NO_NEW_DATA (-9); a read
// overtaken by newer measurements four times running gives -8; a failed
// transfer -1.
int QIR7311_GetFrameData(uint8_t slaveAddr, uint16_t *frameData);
int QIR7311_GetSubPageNumber(uint16_t *frameData);
int QIR7311_SetResolution(uint8_t slaveAddr, uint8_t resolution);
int QIR7311_GetCurResolution(uint8_t slaveAddr);
int QIR7311_SetRefreshRate(uint8_t slaveAddr, uint8_t refreshRate);
int QIR7311_GetRefreshRate(uint8_t slaveAddr);
int QIR7311_SetInterleavedMode(uint8_t slaveAddr);
int QIR7311_SetChessMode(uint8_t slaveAddr);
int QIR7311_GetCurMode(uint8_t slaveAddr);

// Calibration extraction: the EEPROM decoders, in the order the extraction runs them.
int CheckEEPROMValid(uint16_t *eeData);
void ExtractVDDParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractPTATParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractGainParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractTgcParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractResolutionParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractKsTaParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractKsToParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractAlphaParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractOffsetParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractKtaPixelParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractKvPixelParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractCPParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
void ExtractCILCParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
int ExtractDeviatingPixels(uint16_t *eeData, paramsQIR7311 *qir7311);
int CheckAdjacentPixels(uint16_t pix1, uint16_t pix2);
// Returns 0, or -3 to -6 for pixel defects (record fully written), or -7 for
// an image marked invalid (record untouched).
int QIR7311_ExtractParameters(uint16_t *eeData, paramsQIR7311 *qir7311);

// Measurement. Only the entries of the frame's subpage are written.
float QIR7311_GetVdd(uint16_t *frameData, const paramsQIR7311 *params);
float QIR7311_GetTa(uint16_t *frameData, const paramsQIR7311 *params);
void QIR7311_GetImage(uint16_t *frameData, const paramsQIR7311 *params, float *result);
void QIR7311_CalculateTo(uint16_t *frameData, const paramsQIR7311 *params, float emissivity, float tr,
                         float *result);

// Pixel repair. mode 1 selects the chess rule, any other value the interleaved rule.
// The list ends at its first 0xFFFF. Entries above 767 are skipped. At most
// 256 entries of a list are read, and at most the five of the record's own
// brokenPixels or outlierPixels (passed as params->brokenPixels or
// params->outlierPixels), which after -3 or -4 have no end marker. A list
// taken from a copy of the record is an ordinary list: after -3 or -4 it must
// be given an end marker first, or the repair reads on past its five entries.
void QIR7311_BadPixelsCorrection(uint16_t *pixels, float *to, int mode, paramsQIR7311 *params);
int IsPixelBad(uint16_t pixel, paramsQIR7311 *params);
// Sorts values[0..n-1] in place and returns their median; for n < 1 returns
// NaN and touches nothing.
float GetMedian(float *values, int n);

#endif
