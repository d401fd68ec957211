// Set-up of the preloaded form: the device takes its configuration from the
// environment when the object is loaded, before the host's own code runs, and
// closes its trace with a summary when the process ends.
#include "config.h"

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void configure() {
    qir7311_emu::Control control = qir7311_emu::control();
    std::string error;
    if (!qir7311_emu::apply_environment(control, error)) {
        // A host that runs against the wrong sensor would be worse than none.
        std::fprintf(stderr, "qir7311 emulator: %s\n", error.c_str());
        std::_Exit(2);
    }
}

__attribute__((destructor)) void summarize() {
    qir7311_emu::write_summary(qir7311_emu::control());
}

} // namespace
