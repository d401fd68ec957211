/* The host's view of libqir7311.so: the 18 flat entry points, the calibration
 * record and the transport's two globals. Plain declarations only, as cffi's
 * cdef reads them (no preprocessor); a test checks every line against the C++
 * headers and the built library. */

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

/* Descriptor of the I2C adapter device, opened by the first transfer of the
 * process and never closed, and the path it is opened from. */
extern int i2c_fd;
extern const char *i2c_device;

int I2CRead(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead, uint16_t *data);
int I2CWrite(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data);
int DumpEE(uint8_t slaveAddr, uint16_t *eeData);
int GetFrameData(uint8_t slaveAddr, uint16_t *frameData);
int ExtractParameters(uint16_t *eeData, paramsQIR7311 *qir7311);
float GetVdd(uint16_t *frameData, const paramsQIR7311 *params);
float GetTa(uint16_t *frameData, const paramsQIR7311 *params);
void GetImage(uint16_t *frameData, const paramsQIR7311 *params, float *result);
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
