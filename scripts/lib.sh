# shellcheck shell=sh
# The scripts' shared steps, sourced (". scripts/lib.sh") from the top of the
# source tree. What a step prints goes to standard error: the standard output
# of scripts/wheel and scripts/deb is the list of what they made.

# configure [-S SOURCE] DIR [CMAKE-ARGUMENT...]: configures the build tree DIR
# (Ninja) of SOURCE (default: this source tree). CMake's output is kept in
# DIR/configure.log and shown only when it fails. A tree configured before
# keeps its generator, which CMake refuses to change, and the cached options
# that are not given again.
configure() {
    configure_source=.
    if [ "$1" = -S ]; then
        configure_source=$2
        shift 2
    fi
    configure_dir=$1
    shift
    mkdir -p "$configure_dir"
    [ -f "$configure_dir/CMakeCache.txt" ] || set -- -G Ninja "$@"
    cmake -S "$configure_source" -B "$configure_dir" "$@" >"$configure_dir/configure.log" 2>&1 || {
        cat "$configure_dir/configure.log" >&2
        echo "$(basename "$0"): configuring $configure_dir failed" >&2
        exit 1
    }
}

# configure_sanitized DIR: the sanitizer build, clang with AddressSanitizer and
# UndefinedBehaviorSanitizer on everything and the fuzz targets; no benchmarks.
configure_sanitized() {
    configure "$1" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DQIR7311_SANITIZE=ON \
        -DQIR7311_BUILD_BENCHMARKS=OFF
}

# build_quietly DIR [TARGET...]: builds the targets (default all) of the tree
# DIR, the build's output kept in DIR/build.log and shown only when it fails.
build_quietly() {
    build_dir=$1
    shift
    [ $# -eq 0 ] || set -- --target "$@"
    cmake --build "$build_dir" "$@" >"$build_dir/build.log" 2>&1 || {
        cat "$build_dir/build.log" >&2
        echo "$(basename "$0"): building $build_dir failed" >&2
        exit 1
    }
}
