// Fixture for the target library check: ordinary code that an ARMv7 + VFPv3
// compiler turns into instructions an ARMv6 core lacks. Built for ARMv7 it must
// be rejected for its instructions; built for ARMv6 but linked the toolchain's
// default way it must be rejected for the start files the link brings in.
#include <cstdint>

// A bit field: ubfx on ARMv6T2 and later.
extern "C" uint32_t fixture_field(uint32_t word) {
    return (word >> 10) & 3;
}

// A 32-bit constant: movw/movt on ARMv6T2 and later.
extern "C" uint32_t fixture_constant(uint32_t word) {
    return word ^ 0x12345678u;
}

// A float constant: vmov.f32 with an immediate on VFPv3.
extern "C" float fixture_scale(float value) {
    return value * 0.5f + 1.0f;
}
