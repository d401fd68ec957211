// Shared by the extraction tests: EEPROM images to start from, and a
// field-by-field view of the calibration record (its padding bytes are never
// written, so whole-record comparisons only hold where nothing is written).
#ifndef QIR7311_TEST_EXTRACTION_SUPPORT_H
#define QIR7311_TEST_EXTRACTION_SUPPORT_H

#include "QIR7311_API.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace extraction_test {

using Image = std::array<uint16_t, 832>;

struct Field {
    const char *name;
    std::size_t offset;
    std::size_t size;
};

#define QIR7311_FIELD(f)                                                                                     \
    Field {                                                                                                  \
#f, offsetof(paramsQIR7311, f), sizeof(paramsQIR7311::f)                                             \
    }
inline const std::vector<Field> &record_fields() {
    static const std::vector<Field> fields{
        QIR7311_FIELD(kVdd),     QIR7311_FIELD(vdd25),        QIR7311_FIELD(KvPTAT),
        QIR7311_FIELD(KtPTAT),   QIR7311_FIELD(vPTAT25),      QIR7311_FIELD(alphaPTAT),
        QIR7311_FIELD(gainEE),   QIR7311_FIELD(tgc),          QIR7311_FIELD(cpKv),
        QIR7311_FIELD(cpKta),    QIR7311_FIELD(resolutionEE), QIR7311_FIELD(calibrationModeEE),
        QIR7311_FIELD(KsTa),     QIR7311_FIELD(ksTo),         QIR7311_FIELD(ct),
        QIR7311_FIELD(alpha),    QIR7311_FIELD(offset),       QIR7311_FIELD(kta),
        QIR7311_FIELD(kv),       QIR7311_FIELD(cpAlpha),      QIR7311_FIELD(cpOffset),
        QIR7311_FIELD(ilChessC), QIR7311_FIELD(brokenPixels), QIR7311_FIELD(outlierPixels)};
    return fields;
}
#undef QIR7311_FIELD

// Names of the fields in which two records differ; empty when they agree.
inline std::string differing_fields(const paramsQIR7311 &a, const paramsQIR7311 &b) {
    std::string names;
    const auto *pa = reinterpret_cast<const unsigned char *>(&a);
    const auto *pb = reinterpret_cast<const unsigned char *>(&b);
    for (const Field &f : record_fields()) {
        if (std::memcmp(pa + f.offset, pb + f.offset, f.size) != 0)
            names += std::string(names.empty() ? "" : ", ") + f.name;
    }
    return names;
}

// An image in which every word, the device-wide ones included, carries a
// varied bit pattern, with the invalid flag clear and every pixel word
// non-zero with its outlier bit clear: no deviating pixels.
inline Image busy_image() {
    Image ee{};
    uint32_t state = 0x7311;
    for (uint16_t &word : ee) {
        state = state * 1103515245u + 12345u;
        word = static_cast<uint16_t>(state >> 12);
    }
    ee[10] &= static_cast<uint16_t>(~0x0040);
    for (int p = 0; p < 768; ++p) {
        ee[64 + p] &= 0xFFFE;
        if (ee[64 + p] == 0)
            ee[64 + p] = 0x0010;
    }
    return ee;
}

// An image with all words zero except the pixel words, which are 0x0002:
// neither broken nor outlier, so deviating pixels can be placed one by one.
inline Image clean_pixels_image() {
    Image ee{};
    for (int p = 0; p < 768; ++p)
        ee[64 + p] = 0x0002;
    return ee;
}

} // namespace extraction_test

#endif
