// Configuration of the emulated device by name = value settings: the same
// names serve the launcher's options, the configuration file and (upper-cased,
// with QIR7311_EMU_ in front) the environment of the preloaded form.
//
//   device   adapter node to emulate          (default /dev/i2c-1)
//   address  7-bit slave address              (default 0x33)
//   bus-hz   bus clock in Hz                  (default 400000)
//   eeprom   EEPROM image file                (default: built-in image)
//   scene    scene file                       (default: built-in scene)
//   noise    readout noise of the scene, in counts (as the scene file's
//            noise_counts, which it replaces; default: the scene's, 0 built in)
//   control  initial control register 1       (default 0x1901)
//   fault    comma-separated faults: missing-node, fail-transfer=K,
//            fail-register=ADDRESS, no-new-data, overtake[=N],
//            short-transfer=K, truncated-read=K,
//            random=P[,SEED] (a fraction P of the transfers fails; a seed
//            makes the choice repeat)
//   trace    file that receives one line per transfer ("-": standard error)
//   realtime 1: virtual time follows the wall clock
//   config   file of further settings, one name = value per line, # comments
#ifndef QIR7311_EMU_CONFIG_H
#define QIR7311_EMU_CONFIG_H

#include "device.h"

#include <map>
#include <string>

namespace qir7311_emu {

// Applies one setting. Returns false with a message for an unknown name or a
// value that does not parse or load.
bool apply_setting(Control &control, const std::string &name, const std::string &value, std::string &error);

// Applies a configuration file of settings.
bool apply_config_file(Control &control, const std::string &path, std::string &error);

// Applies the QIR7311_EMU_* environment variables: first QIR7311_EMU_CONFIG,
// then the single settings, which thus override the file. A setting named in
// `overrides` takes the place of its variable.
bool apply_environment(Control &control, std::string &error,
                       const std::map<std::string, std::string> &overrides = {});

// Ends the device's trace, if it has one, with a summary line of the run.
void write_summary(const Control &control);

} // namespace qir7311_emu

#endif
