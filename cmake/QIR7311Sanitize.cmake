# The sanitizer build (-DQIR7311_SANITIZE=ON, with clang): every target of the
# build, library and emulator included, under AddressSanitizer and
# UndefinedBehaviorSanitizer. The first finding ends the program.
#
# Everything links the runtime as a shared object, so one runtime serves the
# test programs, the library and the preloaded emulator alike. A program that
# is not built with it (the Python interpreter, i2c-tools) gets it by
# LD_PRELOAD, which also puts it first among the loaded objects as the
# runtime requires: QIR7311_SANITIZER_RUNTIME names it for the tests.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QIR7311_SANITIZE needs clang: configure with CC=clang-14 CXX=clang++-14")
endif()

set(QIR7311_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${QIR7311_SANITIZE_FLAGS})
add_link_options(-fsanitize=address,undefined -shared-libsan)

execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
  OUTPUT_VARIABLE QIR7311_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${QIR7311_SANITIZER_RUNTIME}" OR NOT EXISTS "${QIR7311_SANITIZER_RUNTIME}")
  message(FATAL_ERROR "no shared AddressSanitizer runtime for ${CMAKE_CXX_COMPILER} "
                      "(Debian: libclang-rt-14-dev)")
endif()
get_filename_component(QIR7311_SANITIZER_RUNTIME_DIR ${QIR7311_SANITIZER_RUNTIME} DIRECTORY)
# The runtime lives beside the compiler, outside the loader's search path.
list(APPEND CMAKE_BUILD_RPATH ${QIR7311_SANITIZER_RUNTIME_DIR})

# The environment of a test that runs a program not built here. The Python
# interpreter keeps its own allocations until exit, which the leak check
# would report: leaks are checked in the programs built here only.
set(QIR7311_SANITIZER_PRELOAD_ENV "QIR7311_SANITIZER_RUNTIME=${QIR7311_SANITIZER_RUNTIME}"
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0")
