// The emulator's configuration: each setting by name = value, the scenes it
// refuses, the configuration file and the environment, and the lists of
// settings and faults users read, held to the code's tables.
#include "emulator_test_support.h"

#include "config.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using emulator_test::temp_path;
using qir7311_emu::control;
namespace emu = qir7311_emu;

namespace {

class EmulatorConfig : public bus_test::BusTest {};

TEST_F(EmulatorConfig, SettingsConfigureTheDevice) {
    struct Good {
        const char *name;
        const char *value;
        bool (*holds)(const emu::Control &);
    };
    const Good good[] = {
        {"device", "/dev/i2c-3",
         [](const emu::Control &) {
             return emu::device().is_node("/dev/i2c-3") && !emu::device().is_node("/dev/i2c-1");
         }},
        {"address", "0x40", [](const emu::Control &c) { return c.sensor().slave_address() == 0x40; }},
        {"bus-hz", "1000000", [](const emu::Control &c) { return c.adapter().bus_clock() == 1000000u; }},
        {"control", "0x0B81", [](const emu::Control &c) { return c.sensor().control_register() == 0x0B81; }},
        {"realtime", "1", [](const emu::Control &c) { return c.adapter().paced(); }},
        {"noise", "2.5", [](const emu::Control &c) { return c.sensor().scene().noise_counts == 2.5f; }},
        {"fault", "missing-node, fail-transfer=3,fail-register=0x800D,no-new-data,overtake=2",
         [](const emu::Control &c) {
             const emu::Faults &f = c.faults();
             return f.nodeMissing && f.failTransfers == std::set<uint64_t>{3} &&
                    f.failRegisters == std::set<uint16_t>{0x800D} && f.noNewData && f.overtakeReads == 2;
         }},
        {"fault", "overtake",
         [](const emu::Control &c) { return c.faults().overtakeReads == emu::Faults::kForever; }},
        {"fault", "random=0.25,42, no-new-data",
         [](const emu::Control &c) {
             return c.faults().randomFraction == 0.25 && c.faults().randomSeed == 42 && c.faults().noNewData;
         }},
    };
    for (const Good &g : good) {
        SCOPED_TRACE(std::string(g.name) + " = " + g.value);
        control().reset();
        std::string error;
        emu::Control emulator = control();
        EXPECT_TRUE(emu::apply_setting(emulator, g.name, g.value, error)) << error;
        EXPECT_TRUE(g.holds(emulator));
    }

    const std::pair<const char *, const char *> bad[] = {
        {"address", "0x80"},
        {"address", "-1"},
        {"bus-hz", "fast"},
        {"bus-hz", "0"},
        {"bus-hz", "1"},
        {"bus-hz", "3400001"},
        {"control", "0x10000"},
        {"fault", "sometimes"},
        {"fault", "fail-transfer=0"},
        {"fault", "random=1.5"},
        {"fault", "random=0.1,seed"},
        {"realtime", "yes"},
        {"noise", "-1"},
        {"noise", "loud"},
        {"colour", "red"},
        {"eeprom", "/nonexistent/eeprom.hex"},
        {"scene", "/nonexistent/scene.txt"},
    };
    for (const auto &[name, value] : bad) {
        SCOPED_TRACE(std::string(name) + " = " + value);
        control().reset();
        std::string error;
        emu::Control emulator = control();
        EXPECT_FALSE(emu::apply_setting(emulator, name, value, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(control().sensor().slave_address(), emu::kDefaultSlaveAddress);
    }
}

// Scenes are refused with the reason: a row that is not temperatures, or
// readings the sensor's ADC cannot hold (a vanishing emissivity magnifies
// the background; a furnace outshines the range).
TEST_F(EmulatorConfig, SceneSettingsTheSensorCannotShowAreRefused) {
    struct Case {
        const char *header;
        const char *temperature;
        const char *message; // empty: accepted
    };
    const Case cases[] = {
        {"emissivity = 0.05", "300", ""},
        {"", "nan", "line 1: 'nan' is not a temperature above absolute zero"},
        {"", "-inf", "line 1: '-inf' is not a temperature above absolute zero"},
        {"emissivity = 1e-30", "300", "emissivity 1e-30, would read"},
        {"", "1000", "pixel 0 (row 0, column 0) at 1000 C, emissivity 1, would read"},
    };
    const std::string path = temp_path("scene");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.header) + " " + c.temperature);
        {
            std::ofstream file(path);
            for (int row = 0; row < 24; row++) {
                for (int column = 0; column < 32; column++) {
                    file << c.temperature << (column < 31 ? " " : "\n");
                }
            }
            file << c.header << "\n";
        }
        control().reset();
        std::string error;
        emu::Control emulator = control();
        const bool accepted = emu::apply_setting(emulator, "scene", path, error);
        EXPECT_EQ(accepted, *c.message == '\0') << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(control().sensor().scene().object_c[0],
                  accepted ? std::stof(c.temperature) : emu::default_scene().object_c[0]);
    }
    std::remove(path.c_str());
}

TEST_F(EmulatorConfig, ConfigFileAndEnvironmentConfigureTheDevice) {
    const std::string path = temp_path("config");
    {
        std::ofstream(path) << "# emulated bench\n"
                               "bus-hz = 100000\n"
                               "address=0x41   # a second sensor\n\n"
                               "control = 0x0901\n";
    }
    std::string error;
    emu::Control emulator = control();
    ASSERT_TRUE(emu::apply_config_file(emulator, path, error)) << error;
    EXPECT_EQ(control().adapter().bus_clock(), 100000u);
    EXPECT_EQ(control().sensor().slave_address(), 0x41);
    EXPECT_EQ(control().sensor().control_register(), 0x0901);

    // Single variables override the file.
    control().reset();
    setenv("QIR7311_EMU_CONFIG", path.c_str(), 1);
    setenv("QIR7311_EMU_BUS_HZ", "1000000", 1);
    EXPECT_TRUE(emu::apply_environment(emulator, error)) << error;
    EXPECT_EQ(control().adapter().bus_clock(), 1000000u);
    EXPECT_EQ(control().sensor().slave_address(), 0x41);

    setenv("QIR7311_EMU_BUS_HZ", "fast", 1);
    EXPECT_FALSE(emu::apply_environment(emulator, error));
    EXPECT_NE(error.find("QIR7311_EMU_BUS_HZ"), std::string::npos) << error;
    unsetenv("QIR7311_EMU_CONFIG");
    unsetenv("QIR7311_EMU_BUS_HZ");

    { std::ofstream(path) << "bus-hz\n"; }
    EXPECT_FALSE(emu::apply_config_file(emulator, path, error));
    EXPECT_NE(error.find(":1:"), std::string::npos) << error;
    std::remove(path.c_str());
}

std::string text_of(std::FILE *stream) {
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        text.append(buffer, n);
    }
    return text;
}

// The launcher's help and the README's table of variables are what users
// read: they name every setting and every fault of the tables, and nothing
// else (but --virtual-time, the launcher's realtime = 0, and the variables
// of the launcher itself).
TEST(SettingsTable, LauncherHelpAndReadmeListEverySettingAndFault) {
    std::set<std::string> names, variables;
    for (const emu::Setting &setting : emu::settings()) {
        names.insert(setting.name);
        variables.insert(emu::setting_variable(setting.name));
    }

    std::FILE *launcher = popen(QIR7311_LAUNCHER " --help 2>&1", "r");
    ASSERT_NE(launcher, nullptr);
    const std::string help = text_of(launcher);
    pclose(launcher);
    std::set<std::string> options;
    std::istringstream helpLines(help);
    for (std::string line; std::getline(helpLines, line);) {
        if (line.rfind("  --", 0) == 0) {
            options.insert(line.substr(4, line.find(' ', 4) - 4));
        }
    }
    EXPECT_EQ(options.erase("virtual-time"), 1u) << help;
    EXPECT_EQ(options, names) << help;

    std::ifstream readmeFile(QIR7311_EMULATOR_README);
    ASSERT_TRUE(readmeFile) << QIR7311_EMULATOR_README;
    std::set<std::string> listed;
    std::string faultRow;
    for (std::string line; std::getline(readmeFile, line);) {
        const std::string start = "| `QIR7311_EMU_";
        if (line.rfind(start, 0) != 0 || line.find("(launcher only)") != std::string::npos) {
            continue;
        }
        const std::string variable = line.substr(3, line.find('`', 3) - 3);
        listed.insert(variable);
        if (variable == "QIR7311_EMU_FAULT") {
            faultRow = line;
        }
    }
    EXPECT_EQ(listed, variables);

    for (const emu::FaultSetting &fault : emu::fault_settings()) {
        EXPECT_NE(help.find(fault.form), std::string::npos) << fault.form << " not in the launcher's help";
        EXPECT_NE(faultRow.find(std::string("`") + fault.form + "`"), std::string::npos)
            << fault.form << " not in the README's fault row";
    }
}

} // namespace
