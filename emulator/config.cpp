/*
 * Turns name = value text into changes of the emulated device. Settings come from the environment,
 * from a configuration file or from a single call, and each route ends in a setter of the table in
 * settings(), which parses the text and works on the sensor, adapter or faults through the Control
 * it is given. A setter refuses a value by returning false with a message in error, and the
 * callers put the place it came from in front. Order matters, since settings take effect one by
 * one and those applied before a refusal stay in force.
 */
#include "config.h"

#include "calibration_generator.h"
#include "eeprom_file.h"
#include "setting_values.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qir7311_emu {

using namespace setting_values;

namespace {

// Bus clocks from SMBus's slowest to I2C high-speed mode.
constexpr unsigned long long kMinBusHz = 10000;
// Also the parser's limit in set_bus_hz, which keeps the number within the uint32_t it is cast to.
constexpr unsigned long long kMaxBusHz = 3400000;

bool set_device(Control &control, const std::string &value, std::string &error) {
    if (value.empty()) {
        error = "device: empty path";
        return false;
    }
    control.adapter().set_device_path(value);
    return true;
}

bool set_address(Control &control, const std::string &value, std::string &error) {
    unsigned long long number = 0;
    if (!parse_unsigned(value, 0x7F, number)) {
        error = "address: not a 7-bit address: " + value;
        return false;
    }
    control.sensor().set_slave_address(static_cast<uint8_t>(number));
    return true;
}

// The parser enforces the upper bound and the comparison the lower one: 10000 and 3400000 pass,
// 9999 and 3400001 do not.
bool set_bus_hz(Control &control, const std::string &value, std::string &error) {
    unsigned long long number = 0;
    if (!parse_unsigned(value, kMaxBusHz, number) || number < kMinBusHz) {
        error = "bus-hz: not a bus clock from 10000 to 3400000 Hz: " + value;
        return false;
    }
    control.adapter().set_bus_clock(static_cast<uint32_t>(number));
    return true;
}

// Loads into a local image first, so a file that fails to load leaves the sensor's EEPROM as it
// was.
bool set_eeprom(Control &control, const std::string &value, std::string &error) {
    EepromImage image{};
    if (!load_eeprom_file(value, image, error)) {
        return false;
    }
    control.sensor().set_eeprom(image);
    return true;
}

// Starts from the built-in scene, not the current one, so noise set earlier does not carry over.
// The fit is judged against the calibration in force now, so an EEPROM meant for this scene has to
// be set before it.
bool set_scene(Control &control, const std::string &value, std::string &error) {
    Scene scene = default_scene();
    if (!load_scene_file(value, scene, error) || !scene_fits(control.sensor().calibration(), scene, error)) {
        // rfind(value, 0) == 0 tests whether the message already starts with the path, so that the
        // path is not named twice: for room.txt, "room.txt:3: bad" stays as it is, while "too hot"
        // becomes "room.txt: too hot".
        error = "scene: " + (error.rfind(value, 0) == 0 ? error : value + ": " + error);
        return false;
    }
    control.sensor().set_scene(scene);
    return true;
}

// Sets the noise of the scene loaded so far. The environment applies it
// after the scene, so the variable overrides a file's noise_counts.
bool set_noise(Control &control, const std::string &value, std::string &error) {
    double counts = 0.0;
    if (!parse_non_negative(value, counts)) {
        error = "noise: not a noise level in counts: " + value;
        return false;
    }
    // The scene is copied, changed in one field and set again as a whole, so everything but the
    // noise is kept.
    Scene scene = control.sensor().scene();
    scene.noise_counts = static_cast<float>(counts);
    control.sensor().set_scene(scene);
    return true;
}

bool set_control(Control &control, const std::string &value, std::string &error) {
    unsigned long long number = 0;
    if (!parse_unsigned(value, 0xFFFF, number)) {
        error = "control: not a 16-bit register value: " + value;
        return false;
    }
    control.sensor().set_control_register(static_cast<uint16_t>(number));
    return true;
}

bool set_fault(Control &control, const std::string &value, std::string &error) {
    return apply_fault_list(control.faults(), value, error);
}

// Mode "w" empties an existing file. A path that cannot be opened leaves the adapter's present
// trace in place.
bool set_trace(Control &control, const std::string &value, std::string &error) {
    std::FILE *stream = value == "-" ? stderr : std::fopen(value.c_str(), "w");
    if (stream == nullptr) {
        error = "trace: cannot write " + value;
        return false;
    }
    control.adapter().set_trace(stream);
    return true;
}

bool set_realtime(Control &control, const std::string &value, std::string &error) {
    if (value != "0" && value != "1") {
        error = "realtime: 0 or 1, not " + value;
        return false;
    }
    control.adapter().set_pace_to_real_time(value == "1");
    return true;
}

// Being in the table itself, config also works inside a configuration file: the named file's
// settings are applied at that point, before the lines that follow.
bool set_config(Control &control, const std::string &value, std::string &error) {
    return apply_config_file(control, value, error);
}

} // namespace

// The row order is behaviour, not layout, because apply_environment walks it: besides the orders
// named in the header, eeprom has to precede scene, whose check uses the calibration.
const std::vector<Setting> &settings() {
    static const std::vector<Setting> table = {
        {"config", set_config},     // file of further settings
        {"device", set_device},     // adapter node to emulate (/dev/i2c-1)
        {"address", set_address},   // 7-bit slave address (0x33)
        {"bus-hz", set_bus_hz},     // bus clock in Hz (400000)
        {"eeprom", set_eeprom},     // EEPROM image file (the built-in image)
        {"scene", set_scene},       // scene file (the built-in scene)
        {"noise", set_noise},       // readout noise in counts (the scene's)
        {"control", set_control},   // initial control register 1 (0x1901)
        {"fault", set_fault},       // comma list of fault_settings()
        {"trace", set_trace},       // file of one line per transfer ("-": stderr)
        {"realtime", set_realtime}, // 1: virtual time follows the wall clock (0)
    };
    return table;
}

bool apply_setting(Control &control, const std::string &name, const std::string &value, std::string &error) {
    for (const Setting &setting : settings()) {
        if (name == setting.name) {
            return setting.apply(control, value, error);
        }
    }
    error = "unknown setting: " + name;
    return false;
}

bool apply_config_file(Control &control, const std::string &path, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot read";
        return false;
    }
    std::string line;
    // The counter advances for blank and comment lines too, so messages give the line number an
    // editor shows.
    for (int number = 1; std::getline(in, line); number++) {
        // The cut at '#' comes before any other parsing, so a value cannot contain that character.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        // Only the first '=' separates, so "fault = fail-transfer=3" gives the name fault and the
        // value fail-transfer=3.
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            error = path + ":" + std::to_string(number) + ": expected name = value";
            return false;
        }
        if (!apply_setting(control, trim(line.substr(0, equals)), trim(line.substr(equals + 1)), error)) {
            error = path + ":" + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

namespace {

// Whether the launcher set `name` from its own option of that name: it lists
// them in QIR7311_EMU_OPTIONS, so that a refusal names what the user typed.
bool launcher_option(const std::string &name) {
    const char *options = std::getenv("QIR7311_EMU_OPTIONS");
    if (options == nullptr)
        return false;
    std::istringstream words(options);
    std::string word;
    while (words >> word)
        if (word == name)
            return true;
    return false;
}

} // namespace

std::string setting_variable(const std::string &name) {
    std::string variable = "QIR7311_EMU_";
    for (const char c : name) {
        // toupper is undefined for negative arguments other than EOF, hence the cast through
        // unsigned char.
        variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return variable;
}

bool apply_environment(Control &control, std::string &error,
                       const std::map<std::string, std::string> &overrides) {
    // Override names are all checked before anything is applied, so an unknown one is refused with
    // the device untouched.
    for (const auto &entry : overrides) {
        const auto known = [&](const Setting &setting) { return entry.first == setting.name; };
        if (std::none_of(settings().begin(), settings().end(), known)) {
            error = "unknown setting: " + entry.first;
            return false;
        }
    }
    for (const Setting &setting : settings()) {
        const std::string variable = setting_variable(setting.name);
        const auto given = overrides.find(setting.name);
        // An override wins even when empty. A variable that is set but empty is not null either,
        // so it reaches the setter, and an empty device path is refused there.
        const char *value = given != overrides.end() ? given->second.c_str() : std::getenv(variable.c_str());
        if (value != nullptr && !setting.apply(control, value, error)) {
            // An override's message goes back unchanged; otherwise the prefix is the launcher's
            // option, such as --bus-hz, or the variable, QIR7311_EMU_BUS_HZ.
            if (given == overrides.end()) {
                error = (launcher_option(setting.name) ? std::string("--") + setting.name : variable) + ": " +
                        error;
            }
            return false;
        }
    }
    return true;
}

void write_summary(const Control &control) {
    const Adapter &adapter = control.adapter();
    const Sensor &sensor = control.sensor();
    std::FILE *stream = adapter.trace();
    if (stream == nullptr) {
        return;
    }
    // The factor 1e-12 turns the virtual clock's count into seconds: 2500000000 prints as
    // 0.002500000.
    std::fprintf(stream,
                 "# transfers %llu, recorded %zu, bus bits %llu, measurements %llu, virtual time %.9f s\n",
                 static_cast<unsigned long long>(adapter.transfer_count()), adapter.log().size(),
                 static_cast<unsigned long long>(adapter.bus_bits()),
                 static_cast<unsigned long long>(sensor.measurements()),
                 static_cast<double>(sensor.now().count()) * 1e-12);
    // The stream stays open, so flushing is what hands the summary to the system now.
    std::fflush(stream);
}

} // namespace qir7311_emu
