# Checks of the ARMv6 target library itself, run on the build machine with the
# cross binutils (included by cmake/armv6-target.cmake in the ARM builds only).
set(QIR7311_HOST_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter of the build machine")
set(QIR7311_NATIVE_LIBRARY "" CACHE FILEPATH
    "libqir7311.so of a native build, whose exported symbols the target library must match")

set(check ${QIR7311_HOST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_target_library.py
    --readelf ${CMAKE_READELF} --objdump ${CMAKE_OBJDUMP} --float-abi ${QIR7311_ARM_FLOAT_ABI})

add_test(NAME arm_target_library COMMAND ${check} $<TARGET_FILE:qir7311>)
if(QIR7311_NATIVE_LIBRARY)
  add_test(NAME arm_target_symbols_match_native
           COMMAND ${check} --native-library ${QIR7311_NATIVE_LIBRARY} $<TARGET_FILE:qir7311>)
endif()

# The check must be able to fail. Fixture 1: code built for ARMv7 + VFPv3 and
# linked like the target library; its instructions and attributes give it away.
add_library(qir7311_fixture_armv7 SHARED ${CMAKE_CURRENT_LIST_DIR}/fixture.cpp)
target_compile_options(qir7311_fixture_armv7 PRIVATE -march=armv7-a -mfpu=vfpv3-d16
                       -fno-exceptions -fno-unwind-tables -fno-asynchronous-unwind-tables)
target_link_options(qir7311_fixture_armv7 PRIVATE -nostartfiles -nodefaultlibs LINKER:--no-undefined)
target_link_libraries(qir7311_fixture_armv7 PRIVATE c)
add_test(NAME arm_check_rejects_armv7_code
         COMMAND ${check} --expect-findings cpu-arch,fp-arch,instruction $<TARGET_FILE:qir7311_fixture_armv7>)

# Fixture 2 (hard-float toolchain only, whose runtime is ARMv7 Thumb-2): ARMv6
# code linked the toolchain's default way, the trap the target recipe avoids.
if(QIR7311_ARM_FLOAT_ABI STREQUAL "hard")
  add_library(qir7311_fixture_default_link SHARED ${CMAKE_CURRENT_LIST_DIR}/fixture.cpp)
  add_test(NAME arm_check_rejects_default_link
           COMMAND ${check} --expect-findings cpu-arch,thumb-isa,thumb-code,instruction
                   $<TARGET_FILE:qir7311_fixture_default_link>)
endif()

add_test(NAME arm_check_instruction_classifier
         COMMAND ${QIR7311_HOST_PYTHON} -m pytest -q -p no:cacheprovider
                 ${CMAKE_CURRENT_LIST_DIR}/test_check_target_library.py)

# On the ARM1176 model (soft-float proof build), ARMv7 code must not run: the
# model would otherwise prove nothing about the library's instruction set.
if(QIR7311_ARM_EMULATOR_CPU)
  add_executable(qir7311_fixture_armv7_program ${CMAKE_CURRENT_LIST_DIR}/fixture_main.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/fixture.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fixture.cpp TARGET_DIRECTORY qir7311_fixture_armv7_program
                              PROPERTIES COMPILE_OPTIONS "-march=armv7-a;-mfpu=vfpv3-d16")
  # Run through a shell: CTest counts a death by signal as a failure whatever
  # the output says, and here the death is the expected outcome.
  add_test(NAME arm_${QIR7311_ARM_EMULATOR_CPU}_rejects_armv7_code
           COMMAND sh -c "\"$@\" 2>&1; echo \"exit status $?\"" sh
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:qir7311_fixture_armv7_program>)
  set_tests_properties(arm_${QIR7311_ARM_EMULATOR_CPU}_rejects_armv7_code PROPERTIES
                       PASS_REGULAR_EXPRESSION "signal 4 \\(Illegal instruction\\).*exit status 132")
endif()
