// The `fault` setting: a comma list of the faults of fault_settings(), each
// a name, or a name = value.
#include "config.h"

#include "setting_values.h"

#include <random>
#include <set>
#include <sstream>

namespace qir7311_emu {

using namespace setting_values;

namespace {

bool positive(const std::string &value, std::set<uint64_t> &numbers) {
    unsigned long long number = 0;
    if (!parse_unsigned(value, UINT64_MAX, number) || number == 0) {
        return false;
    }
    numbers.insert(number);
    return true;
}

bool missing_node(Faults &faults, const std::string &value) {
    if (!value.empty()) {
        return false;
    }
    faults.nodeMissing = true;
    return true;
}

bool fail_transfer(Faults &faults, const std::string &value) {
    return positive(value, faults.failTransfers);
}

bool fail_register(Faults &faults, const std::string &value) {
    unsigned long long number = 0;
    if (!parse_unsigned(value, 0xFFFF, number)) {
        return false;
    }
    faults.failRegisters.insert(static_cast<uint16_t>(number));
    return true;
}

bool no_new_data(Faults &faults, const std::string &value) {
    if (!value.empty()) {
        return false;
    }
    faults.noNewData = true;
    return true;
}

bool overtake(Faults &faults, const std::string &value) {
    unsigned long long number = 0;
    if (value.empty()) {
        faults.overtakeReads = Faults::kForever;
    } else if (parse_unsigned(value, INT64_MAX, number)) {
        faults.overtakeReads = static_cast<int64_t>(number);
    } else {
        return false;
    }
    return true;
}

// The seed, when given, follows as the next list entry (random=P,SEED).
bool random_failures(Faults &faults, const std::string &value) {
    if (!parse_fraction(value, faults.randomFraction)) {
        return false;
    }
    // Without a seed of its own every run fails other transfers.
    faults.randomSeed = std::random_device{}();
    return true;
}

bool short_transfer(Faults &faults, const std::string &value) {
    return positive(value, faults.shortTransfers);
}

bool truncated_read(Faults &faults, const std::string &value) {
    return positive(value, faults.truncatedReads);
}

bool apply_fault(Faults &faults, const std::string &fault, std::string &error) {
    const auto equals = fault.find('=');
    const std::string name = trim(fault.substr(0, equals));
    const std::string value = equals == std::string::npos ? "" : trim(fault.substr(equals + 1));
    for (const FaultSetting &kind : fault_settings()) {
        // A fault refused leaves the others as they were.
        Faults changed = faults;
        if (name == kind.name && kind.apply(changed, value)) {
            faults = changed;
            return true;
        }
    }
    error = "unknown fault: " + fault;
    return false;
}

} // namespace

const std::vector<FaultSetting> &fault_settings() {
    static const std::vector<FaultSetting> table = {
        {"missing-node", "missing-node", missing_node},         // open fails with ENOENT
        {"fail-transfer", "fail-transfer=K", fail_transfer},    // transfer K fails
        {"fail-register", "fail-register=ADDR", fail_register}, // transfers touching ADDR fail
        {"no-new-data", "no-new-data", no_new_data},            // measurements stop completing
        {"overtake", "overtake[=N]", overtake},                 // (N) RAM reads overtaken halfway
        {"random", "random=P[,SEED]", random_failures},         // a fraction P of the transfers fails
        {"short-transfer", "short-transfer=K", short_transfer}, // transfer K moves a message fewer
        {"truncated-read", "truncated-read=K", truncated_read}, // transfer K's reads stop halfway
    };
    return table;
}

// A comma list; random=P,SEED: a bare number after a random fault is its seed.
bool apply_fault_list(Faults &faults, const std::string &value, std::string &error) {
    std::stringstream list(value);
    std::string fault;
    bool seedMayFollow = false;
    unsigned long long number = 0;
    while (std::getline(list, fault, ',')) {
        fault = trim(fault);
        if (seedMayFollow && parse_unsigned(fault, UINT64_MAX, number)) {
            faults.randomSeed = number;
            seedMayFollow = false;
            continue;
        }
        if (!fault.empty() && !apply_fault(faults, fault, error)) {
            return false;
        }
        seedMayFollow = fault.rfind("random=", 0) == 0;
    }
    return true;
}

} // namespace qir7311_emu
