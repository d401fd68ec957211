// Reference for the Python host's numbers: runs a recorded session through the
// library from C++ and prints every result as hex floats, so the host's results
// can be compared with it bit for bit.
//
//   qir7311_reference_compute EEPROM FRAMES EMISSIVITY (TR | ambient) REPAIR
//
// EEPROM holds 832 hex words, FRAMES lines of 834 hex words (one raw frame a
// line). A picture is complete when a frame of the other subpage than its first
// frame arrives; "ambient" takes the reflected temperature of each frame as its
// ambient temperature minus 8 C. With REPAIR 1 both deviating-pixel lists are
// repaired by the readout pattern of the picture's last frame. Output, per
// picture: "picture K", "ta A", "vdd V", "to" and the 768 temperatures, "image"
// and the 768 compensated image values.
#include "QIR7311_API.h"
#include "session_text.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void print_values(const char *name, const float *values) {
    std::printf("%s\n", name);
    for (int n = 0; n < QIR7311_PIXELS; n++) {
        std::printf("%a\n", static_cast<double>(values[n]));
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s EEPROM FRAMES EMISSIVITY (TR|ambient) REPAIR\n", argv[0]);
        return 2;
    }
    std::vector<uint16_t> eeData;
    std::vector<std::vector<uint16_t>> frames;
    if (!session_text::Read(argv[1], argv[2], eeData, frames)) {
        return 2;
    }
    const float emissivity = std::strtof(argv[3], nullptr);
    const bool ambientTr = std::string(argv[4]) == "ambient";
    const float fixedTr = ambientTr ? 0.0f : std::strtof(argv[4], nullptr);
    const bool repair = std::string(argv[5]) == "1";

    static paramsQIR7311 params;
    const int status = QIR7311_ExtractParameters(eeData.data(), &params);
    std::printf("status %d\n", status);

    static float to[QIR7311_PIXELS];
    static float image[QIR7311_PIXELS];
    uint16_t *latest[2] = {nullptr, nullptr};
    int firstSubpage = -1;
    int picture = 0;
    for (auto &frame : frames) {
        uint16_t *frameData = frame.data();
        const int subpage = QIR7311_GetSubPageNumber(frameData);
        const float tr = ambientTr ? QIR7311_GetTa(frameData, &params) - 8.0f : fixedTr;
        QIR7311_CalculateTo(frameData, &params, emissivity, tr, to);
        latest[subpage] = frameData;
        if (firstSubpage < 0) {
            firstSubpage = subpage;
            continue;
        }
        if (subpage == firstSubpage) {
            continue;
        }
        firstSubpage = -1;
        QIR7311_GetImage(latest[0], &params, image);
        QIR7311_GetImage(latest[1], &params, image);
        const int mode = (frameData[832] >> 12) & 1;
        if (repair) {
            QIR7311_BadPixelsCorrection(params.brokenPixels, to, mode, &params);
            QIR7311_BadPixelsCorrection(params.outlierPixels, to, mode, &params);
            QIR7311_BadPixelsCorrection(params.brokenPixels, image, mode, &params);
            QIR7311_BadPixelsCorrection(params.outlierPixels, image, mode, &params);
        }
        std::printf("picture %d\nta %a\nvdd %a\n", picture++,
                    static_cast<double>(QIR7311_GetTa(frameData, &params)),
                    static_cast<double>(QIR7311_GetVdd(frameData, &params)));
        print_values("to", to);
        print_values("image", image);
    }
    return 0;
}
