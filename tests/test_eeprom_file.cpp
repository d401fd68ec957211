// EEPROM image files: the hex text format and raw little-endian binary.
#include "calibration_generator.h"
#include "eeprom_file.h"
#include "scene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using qir7311_emu::EepromImage;
using qir7311_emu::load_eeprom_file;
using qir7311_emu::save_eeprom_file;

namespace {

// Gives each test a fresh directory. File names have to be obtained through path() or write(),
// which note them for removal: rmdir() takes away only an empty directory, so an unnoted file
// would stay behind together with it.
class EepromFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to be a writable array, not a pointer to a literal, because mkdtemp() replaces the X
        // characters in place.
        char pattern[] = "/tmp/qir7311-eeprom-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Files go before their directory. The results are ignored, so a name that was never
        // created, or was noted several times as "bad.txt" is, does no harm.
        for (const std::string &f : files_)
            std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const std::string &name) {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }
    std::string write(const std::string &name, const std::string &content) {
        const std::string p = path(name);
        // The temporary stream is closed at the end of the statement, so the content is on file
        // before a loader opens it. Binary mode keeps "\r\n" and NUL bytes as given.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    static std::string read(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // 832 text lines, word i = i * 77 (mod 2^16).
    static std::string numbered_text() {
        // The largest word is 831 * 77 = 63987, below 65536, so no two words are equal and a
        // shifted or swapped word would show.
        std::string text;
        char line[16];
        for (int i = 0; i < 832; ++i) {
            std::snprintf(line, sizeof line, "%X\n", (i * 77) & 0xFFFF);
            text += line;
        }
        return text;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(EepromFile, SavedImagesLoadBackInBothFormats) {
    const EepromImage image = qir7311_emu::default_eeprom();
    std::string error;
    for (const char *name : {"image.txt", "image.bin", "image"}) {
        SCOPED_TRACE(name);
        const std::string p = path(name);
        ASSERT_TRUE(save_eeprom_file(p, image, error)) << error;
        // Starts zeroed for each name, so an image left from the previous format cannot satisfy
        // the comparison.
        EepromImage loaded{};
        ASSERT_TRUE(load_eeprom_file(p, loaded, error)) << error;
        EXPECT_EQ(loaded, image);
    }
    const std::string binary = read(dir_ + "/image.bin");
    ASSERT_EQ(binary.size(), 1664u);
    // Word 48 occupies bytes 96 and 97. The cast is needed because char may be signed: a byte of
    // 0xFF would otherwise compare as -1.
    EXPECT_EQ(static_cast<uint8_t>(binary[2 * 48]), image[48] & 0xFF); // little-endian
    EXPECT_EQ(static_cast<uint8_t>(binary[2 * 48 + 1]), image[48] >> 8);
}

TEST_F(EepromFile, TextAcceptsCommentsBlankLinesPrefixesAndShortWords) {
    std::string text = "\xEF\xBB\xBF# dumped from a sensor, saved with a byte-order mark\n\n";
    for (int i = 0; i < 832; ++i) {
        const int word = (i * 77) & 0xFFFF;
        char line[48];
        // Four spellings take turns, so a parser that miscounts one of them misplaces the words
        // after it. Word 1 is 77, written "0x004D   # word 1", where the number in the comment
        // must not count as a second word; word 2 is 154, written with a tab, "0X9a", a space and
        // a carriage return.
        switch (i % 4) {
        case 0:
            std::snprintf(line, sizeof line, "%x\n", word);
            break;
        case 1:
            std::snprintf(line, sizeof line, "0x%04X   # word %d\n", word, i);
            break;
        case 2:
            std::snprintf(line, sizeof line, "\t0X%x \r\n", word);
            break;
        default:
            std::snprintf(line, sizeof line, "%04x\n\n", word);
            break;
        }
        text += line;
    }
    text += "# end\n";
    EepromImage loaded{};
    std::string error;
    ASSERT_TRUE(load_eeprom_file(write("dump.txt", text), loaded, error)) << error;
    for (int i = 0; i < 832; ++i)
        ASSERT_EQ(loaded[i], (i * 77) & 0xFFFF) << "word " << i;
}

// A raw dump under another name is still recognised by its content.
TEST_F(EepromFile, BinaryWithoutBinExtensionIsRecognised) {
    EepromImage image{};
    image[0] = 0x1234;
    image[831] = 0xABCD; // image[1] is zero: the file holds NUL bytes
    std::string error;
    // The .bin name makes the save write raw bytes, which are then copied unchanged to a name
    // without that ending.
    const std::string p = path("dump.raw.bin");
    ASSERT_TRUE(save_eeprom_file(p, image, error)) << error;
    EepromImage loaded{};
    ASSERT_TRUE(load_eeprom_file(write("dump.raw", read(p)), loaded, error)) << error;
    EXPECT_EQ(loaded, image);
}

TEST_F(EepromFile, BadInputIsRefusedWithTheLineNamed) {
    const std::string good = numbered_text();
    // Lines count from 1. The loop steps past line - 1 newlines to reach the start, and the
    // replacement stops before the line's own newline, so the text keeps its 832 lines and just
    // the one word is wrong.
    auto replace_line = [&](int line, const std::string &with) {
        std::string text = good;
        std::size_t start = 0;
        for (int l = 1; l < line; ++l)
            start = text.find('\n', start) + 1;
        text.replace(start, text.find('\n', start) - start, with);
        return text;
    };
    struct Case {
        const char *what;
        std::string content;
        std::string message; // a part of the expected error
    };
    const std::vector<Case> cases{
        {"not hex", replace_line(5, "12G4"), ":5: '12G4' is not a 16-bit hex word"},
        {"five digits", replace_line(9, "10000"), ":9: '10000' is not a 16-bit hex word"},
        {"prefix alone", replace_line(2, "0x"), ":2: '0x'"},
        {"negative", replace_line(3, "-1"), ":3: '-1'"},
        {"two words on a line", replace_line(7, "12 34"), ":7: expected one hex word per line"},
        {"too many words", good + "0\n", ":833: more than 832 words"},
        {"too few words", good.substr(0, good.rfind('\n', good.size() - 2) + 1),
         "831 words, an EEPROM image has 832"},
        {"empty", "", "0 words"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EepromImage loaded{};
        // Word 0 of the good text is 0, so a loader that stored words while still parsing would
        // overwrite this mark before it met the bad line.
        loaded[0] = 0x5555;
        std::string error;
        EXPECT_FALSE(load_eeprom_file(write("bad.txt", c.content), loaded, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find("bad.txt"), std::string::npos) << error;
        EXPECT_EQ(loaded[0], 0x5555); // untouched on failure
    }
}

TEST_F(EepromFile, BinaryOfTheWrongSizeAndMissingFilesAreRefused) {
    EepromImage loaded{};
    std::string error;
    // One byte short of 832 words. The 1666 bytes below are a whole number of words, 833, so an
    // even length alone must not be enough.
    EXPECT_FALSE(load_eeprom_file(write("short.bin", std::string(1663, '\x01')), loaded, error));
    EXPECT_NE(error.find("1664 bytes"), std::string::npos) << error;
    EXPECT_NE(error.find("1663"), std::string::npos) << error;
    EXPECT_FALSE(load_eeprom_file(write("long.bin", std::string(1666, '\x01')), loaded, error));
    EXPECT_FALSE(load_eeprom_file(dir_ + "/absent.txt", loaded, error));
    EXPECT_NE(error.find("absent.txt: cannot open"), std::string::npos) << error;
    EXPECT_FALSE(save_eeprom_file(dir_ + "/no/such/dir/image.txt", loaded, error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

// What is no small regular file is refused by name, by the EEPROM and the
// scene loader alike, before anything is read from it.
TEST_F(EepromFile, WhatIsNoSmallRegularFileIsRefusedBeforeItIsRead) {
    const std::string big = path("big.txt");
    // The braces matter: with parentheses this statement would declare a new stream named big
    // instead of creating the file.
    std::ofstream{big};
    ASSERT_EQ(truncate(big.c_str(), (1 << 20) + 1), 0);  // sparse: a megabyte and one byte
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // loader that opened it without checking its type would hang the test.
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir_ + "/sub";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    // The two devices deliver bytes without end, so a loader that read up to the end of the file
    // would not return. The expected text is compared whole, path and reason.
    const struct {
        std::string path, reason;
    } cases[] = {
        {directory, ": is a directory"},
        {"/dev/zero", ": is not a regular file"},
        {"/dev/urandom", ": is not a regular file"},
        {fifo, ": is not a regular file"},
        {big, ": 1048577 bytes, more than the 1048576 such a file can hold"},
    };
    for (const auto &c : cases) {
        EepromImage image{};
        qir7311_emu::Scene scene{};
        std::string error;
        EXPECT_FALSE(load_eeprom_file(c.path, image, error)) << c.path;
        EXPECT_EQ(error, c.path + c.reason);
        error.clear();
        EXPECT_FALSE(qir7311_emu::load_scene_file(c.path, scene, error)) << c.path;
        EXPECT_EQ(error, c.path + c.reason);
    }
    // Removed here because the directory was not noted through path(), and TearDown() can remove
    // the parent only once it is empty.
    rmdir(directory.c_str());
}

} // namespace
