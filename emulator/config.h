// Configuration of the emulated device by name = value settings: the same
// names serve the launcher's options (--name), the configuration file and
// (upper-cased, '-' as '_', with QIR7311_EMU_ in front) the environment of
// the preloaded form. The settings and the faults of the `fault` setting are
// one table each (config.cpp, fault_settings.cpp); the launcher's help and
// emulator/README.md list them for users, and a test holds both to the tables.
#ifndef QIR7311_EMU_CONFIG_H
#define QIR7311_EMU_CONFIG_H

#include "device.h"

#include <map>
#include <string>
#include <vector>

namespace qir7311_emu {

struct Setting {
    const char *name;
    // Returns false with a message when the value does not parse or load.
    bool (*apply)(Control &control, const std::string &value, std::string &error);
};

// In the order the environment applies them: the configuration file first,
// so that single variables override it; the scene before its noise.
const std::vector<Setting> &settings();

struct FaultSetting {
    const char *name; // what comes before any '='
    const char *form; // as the lists for users spell it, e.g. "fail-transfer=K"
    // Returns false when the value (after '=', or empty) does not parse.
    bool (*apply)(Faults &faults, const std::string &value);
};

const std::vector<FaultSetting> &fault_settings();

// Applies the `fault` setting's comma list (fault_settings.cpp); random=P,SEED
// takes the number after it as its seed.
bool apply_fault_list(Faults &faults, const std::string &value, std::string &error);

// Applies one setting. Returns false with a message for an unknown name or a
// value that does not parse or load.
bool apply_setting(Control &control, const std::string &name, const std::string &value, std::string &error);

// Applies a configuration file of settings, one name = value a line, '#'
// comments.
bool apply_config_file(Control &control, const std::string &path, std::string &error);

// The environment variable of a setting: QIR7311_EMU_BUS_HZ for bus-hz.
std::string setting_variable(const std::string &name);

// Applies the QIR7311_EMU_* environment variables in the order of settings().
// A setting named in `overrides` takes the place of its variable.
bool apply_environment(Control &control, std::string &error,
                       const std::map<std::string, std::string> &overrides = {});

// Ends the device's trace, if it has one, with a summary line of the run.
void write_summary(const Control &control);

} // namespace qir7311_emu

#endif
