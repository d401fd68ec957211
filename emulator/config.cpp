#include "config.h"

#include "calibration_generator.h"
#include "eeprom_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace qir7311_emu {

namespace {

// Bus clocks from SMBus's slowest to I2C high-speed mode.
constexpr unsigned long long kMinBusHz = 10000;
constexpr unsigned long long kMaxBusHz = 3400000;

bool parse_unsigned(const std::string &text, unsigned long long max, unsigned long long &out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    out = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && out <= max;
}

bool parse_non_negative(const std::string &text, double &out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(out) && out >= 0.0;
}

bool parse_fraction(const std::string &text, double &out) {
    double value = 0.0;
    if (!parse_non_negative(text, value) || value > 1.0) {
        return false;
    }
    out = value;
    return true;
}

std::string trim(const std::string &text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool apply_fault(Faults &faults, const std::string &fault, std::string &error) {
    const auto equals = fault.find('=');
    const std::string name = trim(fault.substr(0, equals));
    const std::string value = equals == std::string::npos ? "" : trim(fault.substr(equals + 1));
    unsigned long long number = 0;
    if (name == "missing-node" && value.empty()) {
        faults.nodeMissing = true;
    } else if (name == "no-new-data" && value.empty()) {
        faults.noNewData = true;
    } else if (name == "overtake" && value.empty()) {
        faults.overtakeReads = Faults::kForever;
    } else if (name == "overtake" && parse_unsigned(value, INT64_MAX, number)) {
        faults.overtakeReads = static_cast<int64_t>(number);
    } else if (name == "fail-transfer" && parse_unsigned(value, UINT64_MAX, number) && number > 0) {
        faults.failTransfers.insert(number);
    } else if (name == "short-transfer" && parse_unsigned(value, UINT64_MAX, number) && number > 0) {
        faults.shortTransfers.insert(number);
    } else if (name == "truncated-read" && parse_unsigned(value, UINT64_MAX, number) && number > 0) {
        faults.truncatedReads.insert(number);
    } else if (name == "fail-register" && parse_unsigned(value, 0xFFFF, number)) {
        faults.failRegisters.insert(static_cast<uint16_t>(number));
    } else if (name == "random" && parse_fraction(value, faults.randomFraction)) {
        // Without a seed of its own every run fails other transfers.
        faults.randomSeed = std::random_device{}();
    } else {
        error = "unknown fault: " + fault;
        return false;
    }
    return true;
}

} // namespace

bool apply_setting(Control &control, const std::string &name, const std::string &value, std::string &error) {
    unsigned long long number = 0;
    if (name == "device") {
        if (value.empty()) {
            error = "device: empty path";
            return false;
        }
        control.adapter().set_device_path(value);
    } else if (name == "address") {
        if (!parse_unsigned(value, 0x7F, number)) {
            error = "address: not a 7-bit address: " + value;
            return false;
        }
        control.sensor().set_slave_address(static_cast<uint8_t>(number));
    } else if (name == "bus-hz") {
        if (!parse_unsigned(value, kMaxBusHz, number) || number < kMinBusHz) {
            error = "bus-hz: not a bus clock from 10000 to 3400000 Hz: " + value;
            return false;
        }
        control.adapter().set_bus_clock(static_cast<uint32_t>(number));
    } else if (name == "eeprom") {
        EepromImage image{};
        if (!load_eeprom_file(value, image, error)) {
            return false;
        }
        control.sensor().set_eeprom(image);
    } else if (name == "scene") {
        Scene scene = default_scene();
        if (!load_scene_file(value, scene, error) || !scene_fits(control.sensor().calibration(), scene, error)) {
            error = "scene: " + (error.rfind(value, 0) == 0 ? error : value + ": " + error);
            return false;
        }
        control.sensor().set_scene(scene);
    } else if (name == "noise") {
        // Sets the noise of the scene loaded so far. The environment applies
        // it after the scene, so the variable overrides a file's noise_counts.
        double counts = 0.0;
        if (!parse_non_negative(value, counts)) {
            error = "noise: not a noise level in counts: " + value;
            return false;
        }
        Scene scene = control.sensor().scene();
        scene.noise_counts = static_cast<float>(counts);
        control.sensor().set_scene(scene);
    } else if (name == "control") {
        if (!parse_unsigned(value, 0xFFFF, number)) {
            error = "control: not a 16-bit register value: " + value;
            return false;
        }
        control.sensor().set_control_register(static_cast<uint16_t>(number));
    } else if (name == "fault") {
        std::stringstream list(value);
        std::string fault;
        bool seedMayFollow = false;
        while (std::getline(list, fault, ',')) {
            fault = trim(fault);
            // random=P,SEED: a bare number after a random fault is its seed.
            if (seedMayFollow && parse_unsigned(fault, UINT64_MAX, number)) {
                control.faults().randomSeed = number;
                seedMayFollow = false;
                continue;
            }
            if (!fault.empty() && !apply_fault(control.faults(), fault, error)) {
                return false;
            }
            seedMayFollow = fault.rfind("random=", 0) == 0;
        }
    } else if (name == "trace") {
        std::FILE *stream = value == "-" ? stderr : std::fopen(value.c_str(), "w");
        if (stream == nullptr) {
            error = "trace: cannot write " + value;
            return false;
        }
        control.adapter().set_trace(stream);
    } else if (name == "realtime") {
        if (value != "0" && value != "1") {
            error = "realtime: 0 or 1, not " + value;
            return false;
        }
        control.adapter().set_pace_to_real_time(value == "1");
    } else if (name == "config") {
        return apply_config_file(control, value, error);
    } else {
        error = "unknown setting: " + name;
        return false;
    }
    return true;
}

bool apply_config_file(Control &control, const std::string &path, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot read";
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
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

bool apply_environment(Control &control, std::string &error, const std::map<std::string, std::string> &overrides) {
    static const char *const names[] = {"config", "device",  "address", "bus-hz", "eeprom",  "scene",
                                        "noise",  "control", "fault",   "trace",  "realtime"};
    for (const auto &entry : overrides) {
        if (std::find(std::begin(names), std::end(names), entry.first) == std::end(names)) {
            error = "unknown setting: " + entry.first;
            return false;
        }
    }
    for (const char *name : names) {
        std::string variable = "QIR7311_EMU_";
        for (const char *c = name; *c != '\0'; c++) {
            variable += *c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
        const auto given = overrides.find(name);
        const char *value = given != overrides.end() ? given->second.c_str() : std::getenv(variable.c_str());
        if (value != nullptr && !apply_setting(control, name, value, error)) {
            if (given == overrides.end()) {
                error = (launcher_option(name) ? std::string("--") + name : variable) + ": " + error;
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
    std::fprintf(stream,
                 "# transfers %llu, recorded %zu, bus bits %llu, measurements %llu, virtual time %.9f s\n",
                 static_cast<unsigned long long>(adapter.transfer_count()), adapter.log().size(),
                 static_cast<unsigned long long>(adapter.bus_bits()),
                 static_cast<unsigned long long>(sensor.measurements()),
                 static_cast<double>(sensor.now().count()) * 1e-12);
    std::fflush(stream);
}

} // namespace qir7311_emu
