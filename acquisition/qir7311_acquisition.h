/* The acquisition engine's flat C interface: a thread that reads the sensor's
 * frames through the library's own entry points and hands pairs of subpages
 * to a bounded ring, and the computation of one picture from such a pair in
 * one call. C linkage and plain records, so that cffi loads it in ABI mode
 * (the Python package declares it in python/qir7311/acquisition.h, which a
 * test compiles against this file). */
#ifndef QIR7311_ACQUISITION_H
#define QIR7311_ACQUISITION_H

#include "QIR7311_API.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The engine's library exports these names and nothing else. */
#define QIR7311_ACQUISITION_API __attribute__((visibility("default")))

/* The library's entry points the engine calls, taken from the library the
 * host loaded (the plain one, the variant with the emulated sensor inside, or
 * either under the launcher): the engine links none of them itself, so its
 * bus calls go through the same descriptor as the host's. */
typedef struct qir7311_entry_points {
    int (*I2CRead)(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead, uint16_t *data);
    int (*I2CWrite)(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data);
    int (*GetFrameData)(uint8_t slaveAddr, uint16_t *frameData);
    int (*GetRefreshRate)(uint8_t slaveAddr);
    int (*SetRefreshRate)(uint8_t slaveAddr, uint8_t refreshRate);
    int (*GetCurResolution)(uint8_t slaveAddr);
    int (*SetResolution)(uint8_t slaveAddr, uint8_t resolution);
    int (*GetCurMode)(uint8_t slaveAddr);
    int (*SetChessMode)(uint8_t slaveAddr);
    int (*SetInterleavedMode)(uint8_t slaveAddr);
    float (*GetTa)(uint16_t *frameData, const paramsQIR7311 *params);
    void (*CalculateTo)(uint16_t *frameData, const paramsQIR7311 *params, float emissivity, float tr,
                        float *result);
    void (*BadPixelsCorrection)(uint16_t *pixels, float *to, int mode, paramsQIR7311 *params);
} qir7311_entry_points;

/* Two frames of different subpages, read one after the other. */
typedef struct qir7311_frame_pair {
    uint16_t words[2][834];
    uint64_t numbers[2];   /* sequence numbers of the frames, from 0 at the stream's start */
    double timestamps[2];  /* wall-clock seconds (CLOCK_REALTIME) when each frame was read */
    double monotonic;      /* when the second frame was read, on CLOCK_MONOTONIC */
    uint32_t generation;   /* of the settings both frames were measured with */
} qir7311_frame_pair;

typedef struct qir7311_stream_counts {
    uint64_t frames;     /* frames read */
    uint64_t pairs;      /* pairs handed to the ring */
    uint64_t dropped;    /* pairs the ring dropped, oldest first, for want of a taker */
    uint64_t overtaken;  /* frame reads overtaken by a newer measurement (-8), retried */
    uint64_t failed;     /* bus transfers that failed (-1), retried */
    uint64_t damaged;    /* frames whose words cannot come from the sensor (QIR7311_FRAME_DAMAGED), retried */
    int realtime;        /* the thread runs at SCHED_FIFO (1) or at the normal policy (0) */
    int running;
} qir7311_stream_counts;

typedef struct qir7311_stream qir7311_stream;

/* Flags of qir7311_stream_new. */
#define QIR7311_STREAM_FRUGAL 1   /* sleep until shortly before each measurement is due */
#define QIR7311_STREAM_REALTIME 2 /* try SCHED_FIFO for the thread */

/* The engine's own results, beside 0 and the library's negative codes. */
#define QIR7311_STREAM_TIMEOUT 1     /* no pair within the time given */
#define QIR7311_STREAM_ENDED 2       /* stopped, and every pair taken */
#define QIR7311_FRAME_NO_SUBPAGE 3   /* a frame whose subpage word (833) is neither 0 nor 1 */
#define QIR7311_STREAM_ONE_SUBPAGE 4 /* the sensor delivered only one subpage in 8 frames */
/* A frame whose words cannot come from the sensor: the cleared tail of a read
 * cut short, a subpage word neither 0 nor 1, or a copy of control register 1
 * other than the register as read. */
#define QIR7311_FRAME_DAMAGED 5

/* Settings of qir7311_stream_set. */
#define QIR7311_SETTING_REFRESH_RATE 0
#define QIR7311_SETTING_RESOLUTION 1
#define QIR7311_SETTING_MODE 2 /* 0 interleaved, 1 chess */

/* A stream of the sensor at `address`, keeping up to `ring_size` pairs; NULL
 * when out of memory or given no entry points. Not started. */
QIR7311_ACQUISITION_API qir7311_stream *qir7311_stream_new(const qir7311_entry_points *library, uint8_t address, size_t ring_size,
                                   int flags);
/* Starts the thread (again, after a stop, with counts and ring emptied): 0, or an errno. */
QIR7311_ACQUISITION_API int qir7311_stream_start(qir7311_stream *stream);
/* Stops the thread and waits for it: at most the frame read under way. The
 * pairs in the ring can still be taken. Idempotent. */
QIR7311_ACQUISITION_API void qir7311_stream_stop(qir7311_stream *stream);
/* Stops and frees. NULL is allowed. */
QIR7311_ACQUISITION_API void qir7311_stream_free(qir7311_stream *stream);
/* The oldest pair into `pair`, waiting up to `timeout` seconds (negative: as
 * long as it takes): 0; QIR7311_STREAM_TIMEOUT; QIR7311_STREAM_ENDED; or,
 * after the pairs read before it, the library's code of the error that ended
 * the stream. */
QIR7311_ACQUISITION_API int qir7311_stream_take(qir7311_stream *stream, qir7311_frame_pair *pair, double timeout);
/* Writes a setting between two frame reads: 1 when it changed, 0 when the
 * sensor held it already, or the library's error code. Frames measured before
 * the change are discarded and pairs never mix settings. */
QIR7311_ACQUISITION_API int qir7311_stream_set(qir7311_stream *stream, int setting, int value);
QIR7311_ACQUISITION_API void qir7311_stream_get_counts(const qir7311_stream *stream, qir7311_stream_counts *counts);

/* One picture from a pair: each frame's object temperatures with `emissivity`
 * and the reflected temperature `tr` (NaN: the frame's ambient - 8 C), then,
 * with a `repair` list (ended by 0xFFFF; NULL: none), the repair of those
 * pixels in the pattern of the second frame. Into `result` (768 floats); the
 * second frame's ambient into `ambient` (may be NULL). 0, or
 * QIR7311_FRAME_NO_SUBPAGE (nothing is computed then). */
QIR7311_ACQUISITION_API int qir7311_picture(const qir7311_entry_points *library, const qir7311_frame_pair *pair,
                    const paramsQIR7311 *params, float emissivity, float tr, const uint16_t *repair,
                    float *result, float *ambient);

/* The false-colour image of a picture at `scale` image pixels per sensor
 * pixel (1 to QIR7311_IMAGE_MAX_SCALE), upscaled smoothly as Pillow's bicubic
 * resize of a float image does, to the bit: `index` holds the 768 values
 * already in steps of the colour table (plus a half, to round); each value of
 * the upscaled image is truncated and clipped to 0..255 (NaN: 0) and takes
 * that entry of `table` (256 colours of 3 bytes). Into `image`: 24 * scale
 * rows of `width` pixels of 3 bytes, those right of the picture black. 0,
 * QIR7311_IMAGE_BAD_SIZE, or QIR7311_IMAGE_NO_MEMORY. */
#define QIR7311_IMAGE_MAX_SCALE 256
#define QIR7311_IMAGE_BAD_SIZE 6   /* scale out of range, or width narrower than the picture */
#define QIR7311_IMAGE_NO_MEMORY 7  /* no memory for the rows upscaled across */
QIR7311_ACQUISITION_API int qir7311_false_colour(const float *index, int scale, int width, const uint8_t *table,
                                                 uint8_t *image);

/* What a picture's summary says of its heat (768 floats, row after row): the
 * warmest 3 x 3 block, its mean (its nine pixels summed in single precision in
 * reading order, then divided by 9) and its centre pixel, the first of the
 * largest, where with `all_finite` 0 a block whose mean is not finite ranks
 * below every other; and the number of pixels warmer than `threshold`. */
typedef struct qir7311_heat {
    float hottest_mean;
    int hottest_row;
    int hottest_column;
    int above;
} qir7311_heat;

QIR7311_ACQUISITION_API void qir7311_heat_of(const float *picture, int all_finite, float threshold, qir7311_heat *heat);

/* The first of the coldest and the first of the warmest pixels of a picture
 * whose 768 pixels all hold a finite value, as indices in reading order. */
QIR7311_ACQUISITION_API void qir7311_extremes(const float *picture, int *coldest, int *warmest);

#ifdef __cplusplus
}
#endif

#endif
