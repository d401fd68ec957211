/* The acquisition engine's C interface (acquisition/qir7311_acquisition.h),
 * as cffi reads it after qir7311.h. */
typedef struct qir7311_entry_points {
    /* cffi takes field offsets from this declaration, so the order and signatures must match the
       engine's C struct: two swapped pointers would send a call to the wrong function. */
    int (*I2CRead)(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead, uint16_t *data);
    int (*I2CWrite)(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data);
    /* Gives the subpage, 0 or 1, on success and a negative status on failure, so a test for
       nonzero would mistake subpage 1 for an error. */
    int (*GetFrameData)(uint8_t slaveAddr, uint16_t *frameData);
    int (*GetRefreshRate)(uint8_t slaveAddr);
    int (*SetRefreshRate)(uint8_t slaveAddr, uint8_t refreshRate);
    int (*GetCurResolution)(uint8_t slaveAddr);
    int (*SetResolution)(uint8_t slaveAddr, uint8_t resolution);
    int (*GetCurMode)(uint8_t slaveAddr);
    int (*SetChessMode)(uint8_t slaveAddr);
    int (*SetInterleavedMode)(uint8_t slaveAddr);
    float (*GetTa)(uint16_t *frameData, const paramsQIR7311 *params);
    /* Fills only the pixels of the frame's own subpage; a whole picture takes two calls, one per
       subpage, into the same result. */
    void (*CalculateTo)(uint16_t *frameData, const paramsQIR7311 *params, float emissivity, float tr,
                        float *result);
    void (*BadPixelsCorrection)(uint16_t *pixels, float *to, int mode, paramsQIR7311 *params);
} qir7311_entry_points;

typedef struct qir7311_frame_pair {
    /* Each row is one GetFrameData buffer: 832 RAM words, then control register 1 at 832 and the
       subpage number at 833. */
    uint16_t words[2][834];
    uint64_t numbers[2];
    double timestamps[2];
    double monotonic;
    uint32_t generation;
} qir7311_frame_pair;

typedef struct qir7311_stream_counts {
    uint64_t frames;
    uint64_t pairs;
    uint64_t dropped;
    uint64_t overtaken;
    uint64_t failed;
    uint64_t damaged;
    int realtime;
    int running;
} qir7311_stream_counts;

typedef struct qir7311_stream qir7311_stream;

/* These two are separate bits for flags, so 1 | 2 = 3 carries both. The codes below reuse the same
   numbers, so a value means nothing without knowing which group it belongs to. */
#define QIR7311_STREAM_FRUGAL 1
#define QIR7311_STREAM_REALTIME 2
#define QIR7311_STREAM_TIMEOUT 1
#define QIR7311_STREAM_ENDED 2
#define QIR7311_FRAME_NO_SUBPAGE 3
#define QIR7311_STREAM_ONE_SUBPAGE 4
#define QIR7311_FRAME_DAMAGED 5
#define QIR7311_SETTING_REFRESH_RATE 0
#define QIR7311_SETTING_RESOLUTION 1
#define QIR7311_SETTING_MODE 2

/* cffi does not release a pointer returned by C, so a stream made here stays allocated until it is
   passed to qir7311_stream_free. */
qir7311_stream *qir7311_stream_new(const qir7311_entry_points *library, uint8_t address, size_t ring_size,
                                   int flags);
int qir7311_stream_start(qir7311_stream *stream);
void qir7311_stream_stop(qir7311_stream *stream);
void qir7311_stream_free(qir7311_stream *stream);
int qir7311_stream_take(qir7311_stream *stream, qir7311_frame_pair *pair, double timeout);
int qir7311_stream_set(qir7311_stream *stream, int setting, int value);
void qir7311_stream_get_counts(const qir7311_stream *stream, qir7311_stream_counts *counts);
int qir7311_picture(const qir7311_entry_points *library, const qir7311_frame_pair *pair,
                    const paramsQIR7311 *params, float emissivity, float tr, const uint16_t *repair,
                    float *result, float *ambient);

#define QIR7311_IMAGE_MAX_SCALE 256
/* Numbered on from QIR7311_FRAME_DAMAGED, so image codes stay distinct from the stream and frame
   codes. */
#define QIR7311_IMAGE_BAD_SIZE 6
#define QIR7311_IMAGE_NO_MEMORY 7
int qir7311_false_colour(const float *index, int scale, int width, const uint8_t *table, uint8_t *image);
typedef struct qir7311_heat {
    float hottest_mean;
    int hottest_row;
    int hottest_column;
    int above;
} qir7311_heat;
/* There is no status to check: the answer comes back only through heat, which the caller provides. */
void qir7311_heat_of(const float *picture, int all_finite, float threshold, qir7311_heat *heat);
void qir7311_extremes(const float *picture, int *coldest, int *warmest);
