# Target build: 32-bit ARM Linux, ARMv6 + VFPv2, hard-float calling convention
# (Debian's arm-linux-gnueabihf cross toolchain). This is the library that goes
# on the board.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armv6-hf.cmake
#
# Debian's armhf C and C++ runtimes are ARMv7 code, so the test programs run
# under qemu's default CPU; the library itself is checked to be ARMv6 only.
set(QIR7311_ARM_TRIPLE arm-linux-gnueabihf)
set(QIR7311_ARM_FLOAT_ABI hard)
set(QIR7311_ARM_EMULATOR_CPU "")
include(${CMAKE_CURRENT_LIST_DIR}/armv6-common.cmake)
