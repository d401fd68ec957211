# Shared part of the two ARMv6 toolchain files. The including file sets
# QIR7311_ARM_TRIPLE (Debian cross toolchain prefix), QIR7311_ARM_FLOAT_ABI
# (hard or softfp) and QIR7311_ARM_EMULATOR_CPU (empty for qemu's default).
#
# The code generation is ARM state, ARMv6 with VFPv2, the way the boards of the
# Raspberry Pi Zero / 1 class run it. Debian's cross compilers default to other
# architectures (armhf: ARMv7 Thumb-2, armel: ARMv5T), so every flag is given.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER ${QIR7311_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QIR7311_ARM_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QIR7311_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No contraction into fused multiply-add, as in every build: ARMv6 VFP has no
# fused instruction anyway, but the flag keeps the rule explicit.
set(QIR7311_ARM_CODEGEN_FLAGS "-marm -march=armv6 -mfpu=vfp -mfloat-abi=${QIR7311_ARM_FLOAT_ABI} -ffp-contract=off")
# Everything here is built by one compiler, so its notes on argument passing
# that changed since GCC 7 (-Wpsabi) concern nothing we link.
set(QIR7311_ARM_WARNING_FLAGS "-Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${QIR7311_ARM_CODEGEN_FLAGS} ${QIR7311_ARM_WARNING_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QIR7311_ARM_CODEGEN_FLAGS} ${QIR7311_ARM_WARNING_FLAGS}")

# Test programs run under qemu-user with the toolchain's sysroot as the root
# of the dynamic loader and the target libraries. A program that re-executes
# itself (GoogleTest's default death-test style) cannot: without binfmt_misc
# registrations, which containers and CI machines lack, the kernel refuses to
# exec an ARM binary. So death tests fork without exec ("fast" style); each
# test case runs in a process of its own under CTest anyway.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
if(QIR7311_ARM_EMULATOR_CPU)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${QIR7311_ARM_EMULATOR_CPU})
endif()
list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L /usr/${QIR7311_ARM_TRIPLE} -E GTEST_DEATH_TEST_STYLE=fast)

# GoogleTest is built from Debian's sources with this toolchain (Debian ships
# no prebuilt ARM library for a cross build).
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/gtest-from-source)

# The target library's link recipe and the target checks, applied after the
# project's own targets are defined.
set(CMAKE_PROJECT_qir7311_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/armv6-target.cmake)
