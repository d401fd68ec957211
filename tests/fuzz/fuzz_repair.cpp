// Pixel repair with hostile lists, and the median.
//
// Input: a selector byte, the readout pattern code, the record's ten list
// entries (brokenPixels, then outlierPixels: unterminated as after -3 or -4,
// duplicates, anything), then per selector:
//   0  a list of its own: the remaining words, at most 300 (entries above
//      767, 0xFFFE, duplicates, no end marker within 256 entries);
//   1  the record's brokenPixels;  2  the record's outlierPixels;
//   3  the median of the remaining floats, with a count from -8 to 15.
// The record and a list of its own sit in heap blocks of exactly their size,
// so that AddressSanitizer sees any read past them: past the 256 entries a
// list is read at most, or past the record's five entries.
// Properties: the list and the record are only read; nothing outside the
// array is written; only the pixels the list names (within its limit, up to
// its first end marker, 767 at most) change; the median of n < 1 values is
// NaN and touches nothing, of more it sorts them in place and takes the middle.
#include "QIR7311_API.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

namespace {

constexpr uint16_t kEnd = 0xFFFF;

// Values with no pattern a wrong neighbour could match by accident.
void Fill(float *to) {
    for (int n = 0; n < 768; n++) {
        uint32_t hash = static_cast<uint32_t>(n + 1) * 2654435761u;
        hash = (hash ^ (hash >> 15)) * 2246822519u;
        to[n] = static_cast<float>(hash >> 20) * 0.125f;
    }
}

void FuzzMedian(fuzz::Input &in) {
    const int n = in.take<uint8_t>() % 24 - 8;
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    std::unique_ptr<float[]> values(new float[count]);
    for (size_t i = 0; i < count; i++) {
        values[i] = in.take<float>(static_cast<float>(i));
    }
    std::vector<float> before(values.get(), values.get() + count);
    const float median = GetMedian(values.get(), n);
    if (n < 1) {
        FUZZ_CHECK(std::isnan(median));
        return;
    }
    // A permutation of what was given ...
    std::vector<uint32_t> was, is;
    for (size_t i = 0; i < count; i++) {
        was.push_back(fuzz::Bits(before[i]));
        is.push_back(fuzz::Bits(values[i]));
    }
    std::sort(was.begin(), was.end());
    std::sort(is.begin(), is.end());
    FUZZ_CHECK(was == is);
    // ... and, for values that order, in order with the middle taken.
    if (std::none_of(before.begin(), before.end(), [](float v) { return std::isnan(v); })) {
        FUZZ_CHECK(std::is_sorted(values.get(), values.get() + count));
        const float expected =
            count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) * 0.5f;
        FUZZ_CHECK(fuzz::Bits(median) == fuzz::Bits(expected));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t selector = in.take<uint8_t>() % 4;
    if (selector == 3) {
        FuzzMedian(in);
        return 0;
    }
    const int mode = in.take<int8_t>();
    std::unique_ptr<paramsQIR7311> params(new paramsQIR7311());
    std::fill(std::begin(params->brokenPixels), std::end(params->brokenPixels), kEnd);
    std::fill(std::begin(params->outlierPixels), std::end(params->outlierPixels), kEnd);
    in.words(params->brokenPixels, 5);
    in.words(params->outlierPixels, 5);

    std::vector<uint16_t> own;
    while (!in.empty() && own.size() < 300) {
        own.push_back(in.take<uint16_t>(kEnd));
    }
    // A list shorter than 256 entries ends within its block, as the caller
    // must see to; from 256 entries on it may have no end marker.
    if (own.size() < 256 && std::find(own.begin(), own.end(), kEnd) == own.end()) {
        own.push_back(kEnd);
    }
    std::unique_ptr<uint16_t[]> ownBlock(new uint16_t[own.size()]);
    std::copy(own.begin(), own.end(), ownBlock.get());

    uint16_t *list = selector == 0 ? ownBlock.get() : selector == 1 ? params->brokenPixels : params->outlierPixels;
    const size_t limit = selector == 0 ? 256 : 5;
    std::set<int> named;
    for (size_t i = 0; i < limit && list[i] != kEnd; i++) {
        if (list[i] < 768) {
            named.insert(list[i]);
        }
    }

    const paramsQIR7311 paramsBefore = *params;
    fuzz::Guarded<float> to(768, fuzz::FromBits(fuzz::kUnwritten));
    Fill(to.data());
    std::vector<float> before(to.data(), to.data() + 768);

    QIR7311_BadPixelsCorrection(list, to.data(), mode, params.get());

    FUZZ_CHECK(to.intact());
    for (int n = 0; n < 768; n++) {
        if (named.count(n) == 0) {
            FUZZ_CHECK(fuzz::Bits(to.data()[n]) == fuzz::Bits(before[n]));
        }
    }
    FUZZ_CHECK(std::memcmp(params.get(), &paramsBefore, sizeof paramsBefore) == 0);
    FUZZ_CHECK(std::equal(own.begin(), own.end(), ownBlock.get()));
    return 0;
}
