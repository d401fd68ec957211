// The C++ side of the Python-path benchmark: the computation of one picture,
// exactly as Camera.read_frame() runs it over a recording (per frame GetTa for
// the reflected temperature and CalculateTo, then the repair of both lists),
// timed over the frames of a recording without any Python in the loop.
//
//   qir7311_bench_frame_compute EEPROM FRAMES [PICTURES_PER_ROUND [ROUNDS]]
//
// EEPROM holds 832 hex words, FRAMES one frame of 834 hex words a line.
// Prints the fastest and the median round's time per picture in nanoseconds;
// the fastest is the least disturbed by the rest of the machine.
#include "QIR7311_API.h"
#include "session_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s EEPROM FRAMES [PICTURES_PER_ROUND [ROUNDS]]\n", argv[0]);
        return 2;
    }
    std::vector<uint16_t> eeData;
    std::vector<std::vector<uint16_t>> frames;
    if (!session_text::Read(argv[1], argv[2], eeData, frames)) {
        return 2;
    }
    if (frames.size() < 2) {
        std::fprintf(stderr, "%s: need at least two frames\n", argv[2]);
        return 2;
    }
    const int picturesPerRound = argc > 3 ? std::atoi(argv[3]) : 2000;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 15;
    const float emissivity = 0.95f;

    static paramsQIR7311 params;
    QIR7311_ExtractParameters(eeData.data(), &params);
    static float to[QIR7311_PIXELS];
    size_t next = 0;
    auto frame = [&]() {
        uint16_t *frameData = frames[next++ % frames.size()].data();
        const float tr = QIR7311_GetTa(frameData, &params) - 8.0f;
        QIR7311_CalculateTo(frameData, &params, emissivity, tr, to);
        return frameData;
    };

    std::vector<double> perPicture;
    for (int round = 0; round < rounds; round++) {
        const auto start = std::chrono::steady_clock::now();
        for (int picture = 0; picture < picturesPerRound; picture++) {
            frame();
            uint16_t *last = frame();
            const int mode = (last[832] >> 12) & 1;
            QIR7311_BadPixelsCorrection(params.brokenPixels, to, mode, &params);
            QIR7311_BadPixelsCorrection(params.outlierPixels, to, mode, &params);
        }
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        perPicture.push_back(elapsed.count() / picturesPerRound);
    }
    std::sort(perPicture.begin(), perPicture.end());
    std::printf("min_ns %.1f median_ns %.1f\n", perPicture.front(), perPicture[perPicture.size() / 2]);
    // Keeps the results observable, so no step can be optimised away.
    std::fprintf(stderr, "checksum %a\n", static_cast<double>(to[0] + to[767]));
    return 0;
}
