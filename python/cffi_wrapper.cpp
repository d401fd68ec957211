// The library's C-linkage surface for hosts that load it by plain names (the
// Python package uses cffi in ABI mode). Each entry point is a direct forward:
// same parameters, same result, no work of its own.
#include "QIR7311_API.h"
#include "QIR7311_I2C_Driver.h"

extern "C" {

// C linkage leaves parameter types out of the symbol, so a signature changed here must also change
// in qir7311.h, or the host passes wrong arguments with no load error. nMemAddressRead counts
// words: 832 fills 1664 bytes of data.
int I2CRead(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead, uint16_t *data) {
    return QIR7311_I2CRead(slaveAddr, startAddress, nMemAddressRead, data);
}

int I2CWrite(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data) {
    return QIR7311_I2CWrite(slaveAddr, writeAddress, data);
}

int DumpEE(uint8_t slaveAddr, uint16_t *eeData) {
    return QIR7311_DumpEE(slaveAddr, eeData);
}

// Success is any result >= 0, since subpage 1 is as good as subpage 0.
int GetFrameData(uint8_t slaveAddr, uint16_t *frameData) {
    return QIR7311_GetFrameData(slaveAddr, frameData);
}

// The record is filled through the host's own pointer, so its cdef layout must match the C++
// struct byte for byte.
int ExtractParameters(uint16_t *eeData, paramsQIR7311 *qir7311) {
    return QIR7311_ExtractParameters(eeData, qir7311);
}

float GetVdd(uint16_t *frameData, const paramsQIR7311 *params) {
    return QIR7311_GetVdd(frameData, params);
}

float GetTa(uint16_t *frameData, const paramsQIR7311 *params) {
    return QIR7311_GetTa(frameData, params);
}

void GetImage(uint16_t *frameData, const paramsQIR7311 *params, float *result) {
    QIR7311_GetImage(frameData, params, result);
}

// One call fills one subpage, so a full image takes frames of both subpages into the same result
// buffer.
void CalculateTo(uint16_t *frameData, const paramsQIR7311 *params, float emissivity, float tr,
                 float *result) {
    QIR7311_CalculateTo(frameData, params, emissivity, tr, result);
}

int SetResolution(uint8_t slaveAddr, uint8_t resolution) {
    return QIR7311_SetResolution(slaveAddr, resolution);
}

int GetCurResolution(uint8_t slaveAddr) {
    return QIR7311_GetCurResolution(slaveAddr);
}

int SetRefreshRate(uint8_t slaveAddr, uint8_t refreshRate) {
    return QIR7311_SetRefreshRate(slaveAddr, refreshRate);
}

int GetRefreshRate(uint8_t slaveAddr) {
    return QIR7311_GetRefreshRate(slaveAddr);
}

int GetSubPageNumber(uint16_t *frameData) {
    return QIR7311_GetSubPageNumber(frameData);
}

int GetCurMode(uint8_t slaveAddr) {
    return QIR7311_GetCurMode(slaveAddr);
}

int SetInterleavedMode(uint8_t slaveAddr) {
    return QIR7311_SetInterleavedMode(slaveAddr);
}

int SetChessMode(uint8_t slaveAddr) {
    return QIR7311_SetChessMode(slaveAddr);
}

// The pixels pointer is passed on unchanged, which lets the repair recognise the record's own
// lists; a host-side copy loses that and needs its 0xFFFF end marker.
void BadPixelsCorrection(uint16_t *pixels, float *to, int mode, paramsQIR7311 *params) {
    QIR7311_BadPixelsCorrection(pixels, to, mode, params);
}

} // extern "C"
