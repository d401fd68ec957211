/* A C user's program: the flat entry points from the installed declarations,
 * linked with pkg-config's flags. Exit status 0 when the answers are right. */
#include <stdint.h>
#include <stdio.h>

#include <qir7311.h>

int main(void) {
    uint16_t frame[834] = {0};
    float to[768] = {0};
    paramsQIR7311 params = {0};
    frame[833] = 1;
    to[33] = 21.5f;
    params.brokenPixels[0] = 0xFFFF;
    params.outlierPixels[0] = 0xFFFF;
    uint16_t pixels[2] = {0, 0xFFFF};
    BadPixelsCorrection(pixels, to, 1, &params); /* chess rule: pixel 0 takes pixel 33 */
    const int subpage = GetSubPageNumber(frame);
    printf("subpage %d repaired %.1f on %s\n", subpage, to[0], i2c_device);
    return subpage == 1 && to[0] == 21.5f ? 0 : 1;
}
