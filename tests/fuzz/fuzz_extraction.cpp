// Calibration extraction on mutated EEPROM images.
//
// Input: up to 832 little-endian words of the image; words the input does not
// hold come from the emulated sensor's factory image.
// Properties: the image is only read; nothing outside the record is written;
// an image marked invalid gives -7 and leaves the record untouched; otherwise
// the status and the two deviating-pixel lists are exactly what the pixel
// words say, with end markers where the status promises them; the same image
// gives the same record.
#include "QIR7311_API.h"
#include "calibration_generator.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t kEnd = 0xFFFF;

struct GuardedRecord {
    uint8_t before[64];
    paramsQIR7311 record;
    uint8_t after[64];
};

void Prefill(GuardedRecord &g) {
    std::memset(&g, 0xA5, sizeof g);
}

bool AllA5(const void *p, size_t n) {
    const auto *bytes = static_cast<const uint8_t *>(p);
    return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0xA5; });
}

bool Adjacent(int a, int b) {
    const int d = a - b;
    return d == -33 || d == -32 || d == -31 || d == -1 || d == 0 || d == 1 || d == 31 || d == 32 || d == 33;
}

// The entries of a five-entry list before its end marker, checking that the
// marker is followed only by markers.
std::vector<int> Entries(const uint16_t (&list)[5], bool &terminated) {
    std::vector<int> entries;
    size_t i = 0;
    while (i < 5 && list[i] != kEnd) {
        entries.push_back(list[i++]);
    }
    terminated = i < 5;
    for (; i < 5; i++) {
        FUZZ_CHECK(list[i] == kEnd);
    }
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const qir7311_emu::EepromImage factory = qir7311_emu::default_eeprom();
    uint16_t ee[832];
    std::copy(factory.begin(), factory.end(), ee);
    fuzz::Input in(data, size);
    in.words(ee, 832);
    uint16_t eeBefore[832];
    std::memcpy(eeBefore, ee, sizeof ee);

    GuardedRecord g;
    Prefill(g);
    const int status = QIR7311_ExtractParameters(ee, &g.record);

    FUZZ_CHECK(std::memcmp(ee, eeBefore, sizeof ee) == 0);
    FUZZ_CHECK(AllA5(g.before, sizeof g.before) && AllA5(g.after, sizeof g.after));
    const bool invalid = (ee[10] & 0x0040) != 0;
    if (invalid) {
        FUZZ_CHECK(status == -7);
        FUZZ_CHECK(AllA5(&g.record, sizeof g.record));
        return 0;
    }
    FUZZ_CHECK(status == 0 || (status >= -6 && status <= -3));

    // What the pixel words say, scanning as far as the extraction may.
    std::vector<int> broken, outliers;
    int stop = 768;
    for (int p = 0; p < 768; p++) {
        const uint16_t word = ee[64 + p];
        if (word == 0) {
            broken.push_back(p);
        } else if (word & 1) {
            outliers.push_back(p);
        }
        if (broken.size() > 4 || outliers.size() > 4) {
            stop = p;
            break;
        }
    }
    bool brokenEnded = false, outliersEnded = false;
    const std::vector<int> listedBroken = Entries(g.record.brokenPixels, brokenEnded);
    const std::vector<int> listedOutliers = Entries(g.record.outlierPixels, outliersEnded);
    FUZZ_CHECK(listedBroken == broken);
    FUZZ_CHECK(listedOutliers == outliers);

    if (broken.size() > 4) {
        FUZZ_CHECK(status == -3 && !brokenEnded && outliersEnded);
    } else if (outliers.size() > 4) {
        FUZZ_CHECK(status == -4 && brokenEnded && !outliersEnded);
    } else {
        FUZZ_CHECK(stop == 768 && brokenEnded && outliersEnded);
        std::vector<int> all = broken;
        all.insert(all.end(), outliers.begin(), outliers.end());
        bool adjacent = false;
        for (size_t i = 0; i < all.size(); i++) {
            for (size_t j = i + 1; j < all.size(); j++) {
                adjacent = adjacent || Adjacent(all[i], all[j]);
            }
        }
        if (all.size() > 4) {
            FUZZ_CHECK(status == -5);
        } else {
            FUZZ_CHECK(status == (adjacent ? -6 : 0));
        }
    }

    // The record depends on the image alone.
    GuardedRecord again;
    Prefill(again);
    FUZZ_CHECK(QIR7311_ExtractParameters(ee, &again.record) == status);
    FUZZ_CHECK(std::memcmp(&again, &g, sizeof g) == 0);
    return 0;
}
