# Proof build: the same ARMv6 + VFPv2 code with the soft-float calling
# convention (Debian's arm-linux-gnueabi cross toolchain, -mfloat-abi=softfp).
#   cmake -S . -B build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armv6-el.cmake
#
# Debian's armel runtimes are ARMv5T code, which an ARM1176 runs, so here the
# whole test suite runs on qemu's ARM1176 model: any instruction of the library
# newer than ARMv6 or VFPv2 stops it with an illegal instruction.
set(QIR7311_ARM_TRIPLE arm-linux-gnueabi)
set(QIR7311_ARM_FLOAT_ABI softfp)
set(QIR7311_ARM_EMULATOR_CPU arm1176)
include(${CMAKE_CURRENT_LIST_DIR}/armv6-common.cmake)
