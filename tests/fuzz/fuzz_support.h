// What the fuzz targets share: reading typed values off the fuzzer's input,
// buffers with guard regions, and the check that stops the fuzzer with the
// property that failed.
#ifndef QIR7311_FUZZ_SUPPORT_H
#define QIR7311_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sanitizer/asan_interface.h>
#include <vector>

namespace fuzz {

// A property of the code under test failed: say which, and abort so that
// libFuzzer keeps the input that shows it.
[[noreturn]] inline void Fail(const char *file, int line, const char *what) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                                   \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            ::fuzz::Fail(__FILE__, __LINE__, #condition);                                                      \
        }                                                                                                      \
    } while (0)

// The input read front to back as little-endian values; past its end every
// read gives the fallback, so short inputs are as meaningful as long ones.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return empty() ? 0 : size_ - pos_; }

    template <typename T> T take(T fallback = T{}) {
        if (left() < sizeof(T)) {
            pos_ = size_;
            return fallback;
        }
        T value;
        std::memcpy(&value, data_ + pos_, sizeof value);
        pos_ += sizeof value;
        return value;
    }

    // Up to `n` words into `out`; the words the input does not hold keep their value.
    void words(uint16_t *out, size_t n) {
        for (size_t i = 0; i < n && left() >= 2; i++) {
            out[i] = take<uint16_t>();
        }
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

inline uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline float FromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A signalling NaN: arithmetic never produces one (every operation on a NaN
// gives a quiet NaN), so an entry that holds it was not written.
constexpr uint32_t kUnwritten = 0x7F8A5A5Au;

// `n` elements of T with `kGuard` guard elements on each side, all filled
// with `fill`. AddressSanitizer reports any access to the guards as it
// happens; intact() tells whether they still hold `fill`.
template <typename T> class Guarded {
  public:
    static constexpr size_t kGuard = 16;

    Guarded(size_t n, T fill) : storage_(n + 2 * kGuard, fill), n_(n), fill_(fill) { poison(true); }
    ~Guarded() { poison(false); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    T *data() { return storage_.data() + kGuard; }
    const T *data() const { return storage_.data() + kGuard; }

    bool intact() {
        poison(false);
        bool same = true;
        for (size_t i = 0; i < kGuard; i++) {
            same = same && std::memcmp(&storage_[i], &fill_, sizeof(T)) == 0 &&
                   std::memcmp(&storage_[kGuard + n_ + i], &fill_, sizeof(T)) == 0;
        }
        poison(true);
        return same;
    }

  private:
    void poison(bool on) {
        const size_t bytes = kGuard * sizeof(T);
        if (on) {
            ASAN_POISON_MEMORY_REGION(storage_.data(), bytes);
            ASAN_POISON_MEMORY_REGION(storage_.data() + kGuard + n_, bytes);
        } else {
            ASAN_UNPOISON_MEMORY_REGION(storage_.data(), bytes);
            ASAN_UNPOISON_MEMORY_REGION(storage_.data() + kGuard + n_, bytes);
        }
    }

    std::vector<T> storage_;
    size_t n_;
    T fill_;
};

} // namespace fuzz

#endif
