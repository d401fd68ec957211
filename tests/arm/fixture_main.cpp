// Runs the fixture's functions: built with the fixture compiled for ARMv7, it
// must die with an illegal instruction on the ARM1176 model, which shows that
// the model enforces the ARMv6 instruction set the test suite is run on.
#include <cstdint>
#include <cstdio>

extern "C" uint32_t fixture_field(uint32_t word);
extern "C" uint32_t fixture_constant(uint32_t word);
extern "C" float fixture_scale(float value);

int main(int argc, char **) {
    const uint32_t word = static_cast<uint32_t>(argc) * 0x0C00u;
    std::printf("%u %u %g\n", static_cast<unsigned>(fixture_field(word)),
                static_cast<unsigned>(fixture_constant(word)),
                static_cast<double>(fixture_scale(static_cast<float>(argc))));
    return 0;
}
