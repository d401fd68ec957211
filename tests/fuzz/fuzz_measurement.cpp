// Supply voltage, ambient and object temperature and the compensated image
// on mutated frames, with hostile emissivity and reflected temperature.
//
// Input: the bits of the emissivity and of the reflected temperature (4
// bytes each: NaN, infinities, zero, denormals, anything), up to 834 frame
// words, then up to 832 words of an EEPROM image whose record is used. Frame
// words the input does not hold are 0; image words come from the emulated
// sensor's factory image.
// Properties: frame and record are only read; nothing outside the result
// arrays is written; exactly the entries of the frame's subpage are written
// (none when word 833 is neither 0 nor 1), by the object temperature and the
// image alike; every call repeats its results to the bit.
#include "QIR7311_API.h"
#include "calibration_generator.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstring>

namespace {

// Whether pixel n belongs to the subpage a frame carries: its row parity in
// the interleaved pattern, the parity of row + column in the chess pattern.
bool Carried(const uint16_t *frame, int n) {
    const int row = n / 32;
    const int column = n % 32;
    const bool chess = (frame[832] & 0x1000) != 0;
    const int pattern = chess ? (row + column) % 2 : row % 2;
    return frame[833] == pattern;
}

void CheckWritten(fuzz::Guarded<float> &result, const uint16_t *frame) {
    FUZZ_CHECK(result.intact());
    for (int n = 0; n < 768; n++) {
        const bool untouched = fuzz::Bits(result.data()[n]) == fuzz::kUnwritten;
        FUZZ_CHECK(untouched != Carried(frame, n));
    }
}

bool SameBits(const float *a, const float *b, size_t n) {
    return std::memcmp(a, b, n * sizeof(float)) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const qir7311_emu::EepromImage factory = qir7311_emu::default_eeprom();
    fuzz::Input in(data, size);
    const float emissivity = fuzz::FromBits(in.take<uint32_t>(fuzz::Bits(0.95f)));
    const float tr = fuzz::FromBits(in.take<uint32_t>(fuzz::Bits(22.0f)));
    uint16_t frame[834] = {};
    in.words(frame, 834);
    uint16_t ee[832];
    std::copy(factory.begin(), factory.end(), ee);
    in.words(ee, 832);

    paramsQIR7311 params;
    if (QIR7311_ExtractParameters(ee, &params) == -7) {
        return 0; // no record to measure with
    }
    paramsQIR7311 paramsBefore;
    std::memcpy(&paramsBefore, &params, sizeof params);
    uint16_t frameBefore[834];
    std::memcpy(frameBefore, frame, sizeof frame);

    const float vdd = QIR7311_GetVdd(frame, &params);
    const float ta = QIR7311_GetTa(frame, &params);
    FUZZ_CHECK(fuzz::Bits(QIR7311_GetVdd(frame, &params)) == fuzz::Bits(vdd));
    FUZZ_CHECK(fuzz::Bits(QIR7311_GetTa(frame, &params)) == fuzz::Bits(ta));

    const float unwritten = fuzz::FromBits(fuzz::kUnwritten);
    fuzz::Guarded<float> to(768, unwritten);
    QIR7311_CalculateTo(frame, &params, emissivity, tr, to.data());
    CheckWritten(to, frame);
    fuzz::Guarded<float> image(768, unwritten);
    QIR7311_GetImage(frame, &params, image.data());
    CheckWritten(image, frame);

    fuzz::Guarded<float> toAgain(768, unwritten);
    QIR7311_CalculateTo(frame, &params, emissivity, tr, toAgain.data());
    FUZZ_CHECK(SameBits(to.data(), toAgain.data(), 768));
    fuzz::Guarded<float> imageAgain(768, unwritten);
    QIR7311_GetImage(frame, &params, imageAgain.data());
    FUZZ_CHECK(SameBits(image.data(), imageAgain.data(), 768));

    FUZZ_CHECK(std::memcmp(frame, frameBefore, sizeof frame) == 0);
    FUZZ_CHECK(std::memcmp(&params, &paramsBefore, sizeof params) == 0);
    return 0;
}
