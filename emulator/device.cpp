#include "device.h"

#include "i2c_wire.h"
#include "libc_next.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>

namespace qir7311_emu {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint16_t kRamStart = 0x0400;
constexpr uint16_t kEepromStart = 0x2400;
constexpr int kBlockWords = 832;
constexpr int kPixelWords = 768;

// Functionality bits the adapter reports to I2C_FUNCS: plain I2C transfers
// and messages without a repeated start.
constexpr unsigned long I2C_FUNCS = 0x0705;
constexpr unsigned long I2C_FUNC_I2C = 0x00000001;
constexpr unsigned long I2C_FUNC_NOSTART = 0x00000010;

// Longest a paced status poll sleeps when it finds no new data.
constexpr std::chrono::microseconds kIdlePollSleep{2000};

bool in_block(uint16_t address, uint16_t start) {
    return address >= start && address < start + kBlockWords;
}

// Pixel n belongs to this subpage under the given readout pattern.
bool on_subpage(int n, bool chess, int subpage) {
    const int row = n / 32;
    const int column = n % 32;
    const int pattern = chess ? (row + column) % 2 : row % 2;
    return pattern == subpage;
}

paramsQIR7311 decode(const std::array<uint16_t, 832> &image) {
    paramsQIR7311 params{};
    std::array<uint16_t, 832> copy = image;
    if (QIR7311_ExtractParameters(copy.data(), &params) == QIR7311_ERR_EEPROM_INVALID) {
        copy = default_eeprom();
        QIR7311_ExtractParameters(copy.data(), &params);
    }
    return params;
}

double seconds(picoseconds t) {
    return static_cast<double>(t.count()) * 1e-12;
}

} // namespace

picoseconds refresh_period(int refresh_code) {
    return picoseconds(2'000'000'000'000ull >> (refresh_code & 7));
}

uint64_t transfer_bits(int addressed_messages, uint64_t payload_bytes) {
    return 2 + 9 * (static_cast<uint64_t>(addressed_messages) + payload_bytes);
}

Device::Device() {
    reset();
}

void Device::reset() {
    Lock lock(mutex_);
    path_ = kDefaultDevicePath;
    address_ = kDefaultSlaveAddress;
    busHz_ = kDefaultBusHz;
    eeprom_ = default_eeprom();
    calibration_ = decode(eeprom_);
    scene_ = default_scene();
    faults_ = Faults{};
    faultDrawsSeeded_ = false;
    paced_ = false;
    trace_ = nullptr;
    now_ = picoseconds{0};
    control1_ = kDefaultControl1;
    statusStored_ = 0;
    i2cConfig_ = 0;
    measurements_ = 0;
    forcedCompletion_.reset();
    fill_power_on_ram();
    opens_ = 0;
    lastOpenFlags_ = 0;
    clear_log();
    logTransferLimit_ = 100000;
    logByteLimit_ = 64ull << 20;
}

// The sensor has been running before anyone looks: RAM holds one measurement
// of each subpage, the new-data bit is clear, the next measurement is under way.
void Device::fill_power_on_ram() {
    synthesisIndex_ = 0;
    const bool chess = control1_ & 0x1000;
    for (int subpage = 0; subpage < 2; subpage++) {
        uint16_t fresh[kBlockWords];
        synthesize_ram(calibration_, scene_, control1_, subpage, synthesisIndex_++, fresh);
        for (int n = 0; n < kBlockWords; n++) {
            if (n >= kPixelWords || on_subpage(n, chess, subpage)) {
                ram_[n] = fresh[n];
            }
        }
    }
    lastSubpage_ = 1;
    newData_ = false;
    measuringControl1_ = control1_;
    nextCompletion_ = now_ + refresh_period((control1_ >> 7) & 7);
}

void Device::set_device_path(const std::string &path) {
    Lock lock(mutex_);
    path_ = path;
}

std::string Device::device_path() const {
    Lock lock(mutex_);
    return path_;
}

void Device::set_slave_address(uint8_t address) {
    Lock lock(mutex_);
    address_ = address;
}

uint8_t Device::slave_address() const {
    return address_;
}

void Device::set_bus_clock(uint32_t hz) {
    Lock lock(mutex_);
    busHz_ = hz == 0 ? 1 : hz;
}

uint32_t Device::bus_clock() const {
    return busHz_;
}

void Device::set_eeprom(const std::array<uint16_t, 832> &image) {
    Lock lock(mutex_);
    eeprom_ = image;
    calibration_ = decode(image);
}

bool Device::load_eeprom(const std::string &path, std::string &error) {
    std::array<uint16_t, 832> image{};
    if (!load_eeprom_file(path, image, error)) {
        return false;
    }
    set_eeprom(image);
    return true;
}

void Device::set_scene(const Scene &scene) {
    Lock lock(mutex_);
    scene_ = scene;
}

bool Device::load_scene(const std::string &path, std::string &error) {
    Scene scene = default_scene();
    if (!load_scene_file(path, scene, error)) {
        return false;
    }
    set_scene(scene);
    return true;
}

void Device::set_control_register(uint16_t value) {
    Lock lock(mutex_);
    control1_ = value;
    measuringControl1_ = value;
    nextCompletion_ = now_ + refresh_period((value >> 7) & 7);
}

void Device::set_pace_to_real_time(bool on) {
    Lock lock(mutex_);
    paced_ = on;
    // Virtual time carries on from where it is.
    wallOrigin_ = std::chrono::steady_clock::now() -
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(now_);
}

void Device::set_trace(std::FILE *stream) {
    Lock lock(mutex_);
    trace_ = stream;
}

void Device::set_log_limits(uint64_t transfers, uint64_t bytes) {
    Lock lock(mutex_);
    logTransferLimit_ = transfers;
    logByteLimit_ = bytes;
}

void Device::clear_log() {
    Lock lock(mutex_);
    log_.clear();
    loggedBytes_ = 0;
    transfers_ = 0;
    busBits_ = 0;
}

void Device::advance(picoseconds duration) {
    Lock lock(mutex_);
    run_until(now_ + duration);
}

void Device::complete_measurement() {
    Lock lock(mutex_);
    run_until(std::max(now_, nextCompletion_));
}

uint16_t Device::status_register() const {
    Lock lock(mutex_);
    return static_cast<uint16_t>((statusStored_ & ~(kStatusNewData | kStatusSubpage)) |
                                 (newData_ ? kStatusNewData : 0) | (lastSubpage_ & kStatusSubpage));
}

picoseconds Device::bit_time() const {
    return picoseconds(1'000'000'000'000ull / busHz_);
}

void Device::run_until(picoseconds t) {
    for (;;) {
        picoseconds due = nextCompletion_;
        const bool forced = forcedCompletion_ && *forcedCompletion_ < due;
        if (forced) {
            due = *forcedCompletion_;
        }
        if (due > t) {
            break;
        }
        if (forced) {
            forcedCompletion_.reset();
        }
        complete_measurement_at(due);
    }
    now_ = std::max(now_, t);
}

// A measurement ends: the pixels of its subpage and every auxiliary word are
// rewritten, the status register names the subpage and raises new data, and
// the next measurement starts with the settings in force now.
void Device::complete_measurement_at(picoseconds t) {
    if (!faults_.noNewData) {
        const int subpage = 1 - lastSubpage_;
        const bool chess = measuringControl1_ & 0x1000;
        uint16_t fresh[kBlockWords];
        synthesize_ram(calibration_, scene_, measuringControl1_, subpage, synthesisIndex_++, fresh);
        for (int n = 0; n < kBlockWords; n++) {
            if (n >= kPixelWords || on_subpage(n, chess, subpage)) {
                ram_[n] = fresh[n];
            }
        }
        lastSubpage_ = subpage;
        newData_ = true;
        measurements_++;
    }
    measuringControl1_ = control1_;
    nextCompletion_ = t + refresh_period((control1_ >> 7) & 7);
}

void Device::sync_to_wall_clock() {
    const auto elapsed = std::chrono::steady_clock::now() - wallOrigin_;
    run_until(std::chrono::duration_cast<picoseconds>(elapsed));
}

bool Device::is_node(const char *path) const {
    if (path == nullptr) {
        return false;
    }
    Lock lock(mutex_);
    return path_ == path;
}

int Device::open_node(int flags) {
    Lock lock(mutex_);
    opens_++;
    lastOpenFlags_ = flags;
    if (faults_.nodeMissing) {
        errno = ENOENT;
        return -1;
    }
    // A real descriptor stands for the adapter, so close, dup and poll behave.
    const int fd = libc_open("/dev/null", (flags & O_ACCMODE) | (flags & O_CLOEXEC), 0);
    if (fd >= 0) {
        fds_.insert(fd);
    }
    return fd;
}

bool Device::is_emulated_fd(int fd) const {
    Lock lock(mutex_);
    return fds_.count(fd) != 0;
}

void Device::adopt_duplicate(int original, int copy) {
    Lock lock(mutex_);
    if (copy >= 0 && fds_.count(original) != 0) {
        fds_.insert(copy);
    }
}

void Device::forget_fd(int fd) {
    Lock lock(mutex_);
    fds_.erase(fd);
}

int Device::ioctl(int, unsigned long request, void *argument) {
    std::chrono::microseconds idle{0};
    int result = 0;
    {
        Lock lock(mutex_);
        if (request == I2C_FUNCS) {
            if (argument == nullptr) {
                errno = EFAULT;
                return -1;
            }
            *static_cast<unsigned long *>(argument) = I2C_FUNC_I2C | I2C_FUNC_NOSTART;
            return 0;
        }
        if (request != wire::I2C_RDWR) {
            errno = ENOTTY;
            return -1;
        }
        if (paced_) {
            sync_to_wall_clock();
        }
        result = transfer_locked(argument);
        // A paced host polling the status register with nothing new to read
        // waits a little, as the bus would keep it waiting in real time.
        if (paced_ && idlePoll_) {
            const auto remaining = nextCompletion_ > now_ ? nextCompletion_ - now_ : picoseconds{0};
            idle = std::min(kIdlePollSleep, std::chrono::duration_cast<std::chrono::microseconds>(remaining));
        }
    }
    if (idle.count() > 0) {
        const int saved = errno;
        std::this_thread::sleep_for(idle);
        errno = saved;
    }
    return result;
}

// One I2C_RDWR request: check it as the adapter and the sensor would, spend its
// bus time, and answer it from the model. Returns the message count, or -1
// with errno: EINVAL for a request the adapter refuses before the bus, ENXIO
// when no device acknowledges the address, EREMOTEIO when the sensor refuses a
// byte (malformed transfer, unmapped register, injected fault).
int Device::transfer_locked(void *argument) {
    const auto *request = static_cast<const wire::i2c_rdwr_ioctl_data *>(argument);
    if (request == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (request->msgs == nullptr || request->nmsgs == 0 || request->nmsgs > wire::I2C_RDWR_IOCTL_MAX_MSGS) {
        errno = EINVAL;
        return -1;
    }
    const wire::i2c_msg *msgs = request->msgs;
    for (uint32_t i = 0; i < request->nmsgs; i++) {
        if (msgs[i].len > wire::MAX_MESSAGE_BYTES || (msgs[i].len > 0 && msgs[i].buf == nullptr)) {
            errno = msgs[i].len > wire::MAX_MESSAGE_BYTES ? EINVAL : EFAULT;
            return -1;
        }
    }

    idlePoll_ = false;
    Transfer t;
    t.number = ++transfers_;
    t.start = now_;
    for (uint32_t i = 0; i < request->nmsgs; i++) {
        Message m;
        m.addr = msgs[i].addr;
        m.flags = msgs[i].flags;
        m.len = msgs[i].len;
        if (!(m.flags & wire::I2C_M_RD)) {
            m.bytes.assign(msgs[i].buf, msgs[i].buf + m.len);
        }
        t.messages.push_back(std::move(m));
    }

    const picoseconds bit = bit_time();
    int error = 0;
    uint64_t bits = 0;
    const auto fail = [&](int errnum, uint64_t bitsOnWire) {
        error = errnum;
        bits = bitsOnWire;
    };

    const bool addressed = std::all_of(msgs, msgs + request->nmsgs, [&](const wire::i2c_msg &m) {
        return m.addr == address_ && !(m.flags & wire::I2C_M_TEN);
    });
    const bool isRead = request->nmsgs == 2 && msgs[0].flags == 0 && msgs[0].len == 2 &&
                        msgs[1].flags == (wire::I2C_M_RD | wire::I2C_M_NOSTART) && msgs[1].len % 2 == 0;
    const bool isWrite = request->nmsgs == 1 && msgs[0].flags == 0 && msgs[0].len == 4;
    const uint16_t start = msgs[0].len >= 2 ? static_cast<uint16_t>(msgs[0].buf[0] << 8 | msgs[0].buf[1]) : 0;
    const uint16_t words = isRead ? msgs[1].len / 2 : 1;
    const auto touches = [&](uint16_t address) {
        return address >= start && address - start < std::max<uint16_t>(words, 1);
    };
    const bool faultRegister =
        std::any_of(faults_.failRegisters.begin(), faults_.failRegisters.end(), touches);

    if (!addressed) {
        fail(ENXIO, transfer_bits(1, 0));
    } else if (faults_.failTransfers.count(t.number) != 0 || random_fault()) {
        fail(EREMOTEIO, transfer_bits(1, 0));
    } else if (!isRead && !isWrite) {
        fail(EREMOTEIO, transfer_bits(1, 0));
    } else if (faultRegister) {
        fail(EREMOTEIO, transfer_bits(1, 2));
    } else if (isRead) {
        bool mapped = mapped_for_read(start);
        for (uint32_t w = 1; w < words && mapped; w++) {
            mapped = mapped_for_read(static_cast<uint16_t>(start + w));
        }
        if (!mapped) {
            fail(EREMOTEIO, transfer_bits(1, 2));
        } else {
            bits = transfer_bits(1, 2 + msgs[1].len);
            // Data bits start after the start bit, the address byte and the two register bytes.
            const picoseconds dataStart = now_ + bit * (1 + 9 * 3);
            const bool ram = start < kRamStart + kBlockWords && start + words > kRamStart;
            if (ram && faults_.overtakeReads != 0) {
                forcedCompletion_ = dataStart + bit * (9 * msgs[1].len / 2);
                if (faults_.overtakeReads > 0) {
                    faults_.overtakeReads--;
                }
            }
            read_words(start, msgs[1].buf, words, dataStart);
            idlePoll_ = start == kStatusRegister && !newData_;
            t.messages[1].bytes.assign(msgs[1].buf, msgs[1].buf + msgs[1].len);
        }
    } else {
        const uint16_t value = static_cast<uint16_t>(msgs[0].buf[2] << 8 | msgs[0].buf[3]);
        if (!mapped_for_write(start)) {
            fail(EREMOTEIO, transfer_bits(1, 2));
        } else {
            bits = transfer_bits(1, 4);
            run_until(now_ + bit * bits);
            write_word(start, value);
        }
    }

    busBits_ += bits;
    run_until(t.start + bit * bits);
    t.end = now_;
    t.result = error == 0 ? static_cast<int>(request->nmsgs) : -1;
    t.error = error;
    const int result = t.result;
    record(std::move(t));
    errno = error == 0 ? errno : error;
    return result;
}

// One draw per transfer, so a seed fails the same transfers of the same run.
bool Device::random_fault() {
    if (faults_.randomFraction <= 0.0) {
        return false;
    }
    if (!faultDrawsSeeded_) {
        faultDraws_.seed(faults_.randomSeed);
        faultDrawsSeeded_ = true;
    }
    return std::uniform_real_distribution<double>(0.0, 1.0)(faultDraws_) < faults_.randomFraction;
}

bool Device::mapped_for_read(uint16_t address) const {
    return in_block(address, kRamStart) || in_block(address, kEepromStart) || address == kStatusRegister ||
           address == kControlRegister1 || address == kI2CConfigRegister;
}

// RAM and EEPROM are read-only to the host; only the registers take writes.
bool Device::mapped_for_write(uint16_t address) const {
    return address == kStatusRegister || address == kControlRegister1 || address == kI2CConfigRegister;
}

// Each word is sampled when its first bit goes out, so a measurement that
// completes during a long read shows in the words read after it.
void Device::read_words(uint16_t start, uint8_t *out, uint16_t words, picoseconds dataStart) {
    const picoseconds bit = bit_time();
    for (uint32_t w = 0; w < words; w++) {
        run_until(dataStart + bit * (18 * w));
        const uint16_t address = static_cast<uint16_t>(start + w);
        uint16_t value = 0;
        if (in_block(address, kRamStart)) {
            value = ram_[address - kRamStart];
        } else if (in_block(address, kEepromStart)) {
            value = eeprom_[address - kEepromStart];
        } else if (address == kStatusRegister) {
            value = status_register();
        } else if (address == kControlRegister1) {
            value = control1_;
        } else if (address == kI2CConfigRegister) {
            value = i2cConfig_;
        }
        out[2 * w] = static_cast<uint8_t>(value >> 8);
        out[2 * w + 1] = static_cast<uint8_t>(value & 0xFF);
    }
}

void Device::write_word(uint16_t address, uint16_t value) {
    if (address == kStatusRegister) {
        // Writing 0 to the new-data bit clears it; the subpage bit is read-only.
        if (!(value & kStatusNewData)) {
            newData_ = false;
        }
        statusStored_ = value & ~(kStatusNewData | kStatusSubpage);
    } else if (address == kControlRegister1) {
        control1_ = value;
    } else {
        i2cConfig_ = value;
    }
}

void Device::record(Transfer &&transfer) {
    if (transfer.number > logTransferLimit_) {
        return;
    }
    uint64_t bytes = 0;
    for (const Message &m : transfer.messages) {
        bytes += m.bytes.size();
    }
    if (loggedBytes_ + bytes > logByteLimit_) {
        return;
    }
    loggedBytes_ += bytes;
    if (trace_ != nullptr) {
        std::fprintf(trace_, "%llu %.9f %.9f", static_cast<unsigned long long>(transfer.number),
                     seconds(transfer.start), seconds(transfer.end));
        for (const Message &m : transfer.messages) {
            std::fprintf(trace_, " | addr=0x%02x flags=0x%04x len=%u", m.addr, m.flags, m.len);
            for (uint8_t b : m.bytes) {
                std::fprintf(trace_, " %02x", b);
            }
        }
        if (transfer.result < 0) {
            std::fprintf(trace_, " -> -1 %s\n", std::strerror(transfer.error));
        } else {
            std::fprintf(trace_, " -> %d\n", transfer.result);
        }
    }
    log_.push_back(std::move(transfer));
}

Device &device() {
    // Never destroyed: interposed calls may still arrive from other static
    // destructors and atexit handlers while the process ends.
    static Device *const instance = new Device();
    return *instance;
}

} // namespace qir7311_emu
