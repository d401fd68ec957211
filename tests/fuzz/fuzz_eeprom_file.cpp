// The emulator's EEPROM-image files, on mutated file contents.
//
// Input: the contents of the file, loaded once under a text name and once
// under a ".bin" name.
// Properties: a refused file leaves the image as it was and says why, naming
// the file; a binary image (".bin", or any file with a NUL byte) is exactly
// 1664 bytes read as little-endian words; an accepted image saved again, as
// text or binary, loads back to the same words.
#include "eeprom_file.h"
#include "fuzz_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using Image = std::array<uint16_t, 832>;

constexpr const char *kFiles[] = {"/image.hex", "/image.bin", "/again.txt", "/again.bin"};

// A directory of its own for the files of each run, in memory where the
// machine has a tmpfs (a run writes four files), removed at exit.
const std::string &Directory() {
    static const std::string dir = [] {
        std::string name = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        name += "/qir7311-fuzz-eeprom-XXXXXX";
        FUZZ_CHECK(mkdtemp(name.data()) != nullptr);
        return name;
    }();
    static const bool removedAtExit = std::atexit([] {
        for (const char *file : kFiles) {
            std::remove((dir + file).c_str());
        }
        rmdir(dir.c_str());
    }) == 0;
    FUZZ_CHECK(removedAtExit);
    return dir;
}

void Write(const std::string &path, const uint8_t *data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
}

Image Marked() {
    Image image;
    image.fill(0xA5A5);
    return image;
}

Image LittleEndian(const uint8_t *data) {
    Image image;
    for (size_t i = 0; i < image.size(); i++) {
        image[i] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    }
    return image;
}

void CheckRoundTrip(const Image &image) {
    for (const char *name : {kFiles[2], kFiles[3]}) {
        const std::string path = Directory() + name;
        std::string error;
        FUZZ_CHECK(qir7311_emu::save_eeprom_file(path, image, error));
        Image back = Marked();
        FUZZ_CHECK(qir7311_emu::load_eeprom_file(path, back, error));
        FUZZ_CHECK(back == image);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const bool hasNul = std::find(data, data + size, 0) != data + size;
    for (const char *name : {kFiles[0], kFiles[1]}) {
        const std::string path = Directory() + name;
        const bool binary = hasNul || name == kFiles[1];
        Write(path, data, size);
        Image image = Marked();
        std::string error;
        if (!qir7311_emu::load_eeprom_file(path, image, error)) {
            FUZZ_CHECK(image == Marked());
            FUZZ_CHECK(error.compare(0, path.size(), path) == 0);
            FUZZ_CHECK(!binary || size != 1664);
            continue;
        }
        if (binary) {
            FUZZ_CHECK(size == 1664 && image == LittleEndian(data));
        }
        CheckRoundTrip(image);
    }
    return 0;
}
