// A frame as QIR7311_GetFrameData leaves it, and the check that its words
// can have come from the sensor.
#ifndef QIR7311_ACQUISITION_FRAME_H
#define QIR7311_ACQUISITION_FRAME_H

#include <cstdint>

namespace qir7311::acquisition {

// 832 words of RAM (768 pixels, 64 auxiliary), control register 1 as read
// after them, the subpage from the status register.
constexpr int kFrameWords = 834;
constexpr int kRamWords = 832;
constexpr int kControlWord = 832;
constexpr int kSubpageWord = 833;

// Whether `frame`, read from the sensor whose control register 1 holds
// `control`, can be the sensor's: a handful of word comparisons.
bool frame_is_sound(const uint16_t *frame, uint16_t control);

} // namespace qir7311::acquisition

#endif
