# Included right after project() by the ARMv6 toolchain files. Once the whole
# top-level directory is processed (all targets exist), it gives the library
# its target link recipe and adds the target checks.
#
# Why the recipe: Debian's cross toolchains ship their start files and libgcc
# built for the toolchain's default architecture. For armhf that is ARMv7
# Thumb-2 code, and a shared library linked the default way carries it (the
# start files run when the library is loaded), so it would die with an illegal
# instruction on an ARMv6 board. The library has no initialisation of its own,
# throws nothing and needs no compiler helper, so it is linked with none of
# them: no start files, no default libraries (libstdc++, libgcc, libgcc_s),
# only the C and math libraries, and no undefined symbol allowed, so that a
# helper call (64-bit division, unwinding) breaks the link instead of the board.

function(qir7311_apply_armv6_target_recipe)
  if(NOT TARGET qir7311)
    message(FATAL_ERROR "ARMv6 target build: the project defines no qir7311 library")
  endif()
  # Without exceptions and unwind tables the objects reference no
  # __aeabi_unwind_cpp_pr* personality routine (which lives in libgcc).
  target_compile_options(qir7311 PRIVATE -fno-exceptions -fno-unwind-tables -fno-asynchronous-unwind-tables)
  target_link_options(qir7311 PRIVATE -nostartfiles -nodefaultlibs LINKER:--no-undefined)
  target_link_libraries(qir7311 PRIVATE m c)

  if(QIR7311_BUILD_TESTS)
    include(${CMAKE_SOURCE_DIR}/tests/arm/checks.cmake)
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qir7311_apply_armv6_target_recipe)
