// A user's program: includes the installed header, links the installed
// library, and calls an operation and an adjacency check whose answers are
// known without a sensor. Exit status 0 when both answer right.
#include <QIR7311_API.h>

#include <cstdio>

int main() {
    uint16_t frame[QIR7311_FRAME_WORDS] = {};
    frame[833] = 1;
    const int subpage = QIR7311_GetSubPageNumber(frame);
    const int adjacent = CheckAdjacentPixels(31, 32);
    std::printf("subpage %d adjacent %d\n", subpage, adjacent);
    return subpage == 1 && adjacent == QIR7311_ERR_ADJACENT_PIXELS ? 0 : 1;
}
