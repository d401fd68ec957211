/*
 * Runs the emulated sensor as a state machine on a virtual clock. A wire message first moves the
 * clock on through run_until, which completes the measurements due by then, so register and RAM
 * contents depend on when bits travel. Writes gather an address and a data word in receive and
 * take effect in end_message; reads go through send, which samples word by word. Each message
 * therefore needs its end_message, with times that do not run backwards. Measurements alternate
 * subpages and refresh only their own pixels, as the real handshake expects.
 */
#include "sensor.h"

#include "calibration_generator.h"

#include <algorithm>

namespace qir7311_emu {

namespace {

bool in_ram(uint16_t address) {
    return address >= QIR7311_RAM_ADDRESS && address < QIR7311_RAM_ADDRESS + kRamWords;
}

bool in_eeprom(uint16_t address) {
    return address >= QIR7311_EEPROM_ADDRESS && address < QIR7311_EEPROM_ADDRESS + QIR7311_EEPROM_WORDS;
}

bool is_register(uint16_t address) {
    return address == QIR7311_STATUS_REGISTER || address == QIR7311_CONTROL_REGISTER_1 ||
           address == kI2CConfigRegister;
}

bool mapped(uint16_t address) {
    return in_ram(address) || in_eeprom(address) || is_register(address);
}

// The words [start, start + words) lie in one block, or are one register.
bool readable(uint16_t start, uint32_t words) {
    // Needs words >= 1, which send ensures. The 32-bit sum keeps a long read from wrapping past
    // 0xFFFF and appearing to end inside the block.
    const uint32_t last = start + words - 1;
    if (in_ram(start)) {
        return last < QIR7311_RAM_ADDRESS + kRamWords;
    }
    if (in_eeprom(start)) {
        return last < QIR7311_EEPROM_ADDRESS + QIR7311_EEPROM_WORDS;
    }
    return is_register(start) && words == 1;
}

// Pixel n belongs to this subpage under the given readout pattern.
bool on_subpage(int n, bool chess, int subpage) {
    const int row = n / 32;
    const int column = n % 32;
    // Pixel 33 is row 1, column 1: chess gives (1 + 1) % 2 = subpage 0, interleaved gives subpage
    // 1.
    const int pattern = chess ? (row + column) % 2 : row % 2;
    return pattern == subpage;
}

// An image marked invalid leaves params unfilled, so the built-in calibration is decoded instead.
// Other errors concern deviating pixels, which are extracted last, so the parameters are already
// complete and are kept.
paramsQIR7311 decode(const EepromImage &image) {
    paramsQIR7311 params{};
    EepromImage copy = image;
    if (QIR7311_ExtractParameters(copy.data(), &params) == QIR7311_ERR_EEPROM_INVALID) {
        copy = default_eeprom();
        QIR7311_ExtractParameters(copy.data(), &params);
    }
    return params;
}

} // namespace

picoseconds refresh_period(int refresh_code) {
    // Code 2 gives 500,000,000,000 ps, or 0.5 s. Even code 7 divides exactly, to 15.625 ms, so
    // repeated periods build up no rounding error.
    return picoseconds(2'000'000'000'000ull >> (refresh_code & 7));
}

Sensor::Sensor(Faults &faults) : faults_(faults) {
    reset();
}

void Sensor::reset() {
    address_ = kDefaultSlaveAddress;
    eeprom_ = default_eeprom();
    calibration_ = decode(eeprom_);
    scene_ = default_scene();
    prepared_.reset();
    now_ = picoseconds{0};
    control1_ = kDefaultControl1;
    statusStored_ = 0;
    i2cConfig_ = 0;
    measurements_ = 0;
    forcedCompletion_.reset();
    pointer_ = QIR7311_STATUS_REGISTER;
    pointerBytes_ = 2;
    dataBytes_ = 0;
    refused_ = false;
    writing_ = false;
    idleStatusRead_ = false;
    idleStatusReads_ = 0;
    // Comes last because it synthesizes from the calibration, scene and control register set above
    // and schedules from now_.
    fill_power_on_ram();
}

// The sensor has been running before anyone looks: RAM holds one measurement
// of each subpage, the new-data bit is clear, the next measurement is under way.
void Sensor::fill_power_on_ram() {
    synthesisIndex_ = 0;
    for (int subpage = 0; subpage < 2; subpage++) {
        synthesize(control1_, subpage);
    }
    // The next completion takes 1 - lastSubpage_, so the first measurement after power-on is
    // subpage 0.
    lastSubpage_ = 1;
    newData_ = false;
    measuringControl1_ = control1_;
    nextCompletion_ = now_ + refresh_period((control1_ >> 7) & 7);
}

void Sensor::synthesize(uint16_t control1, int subpage) {
    // Resolution (bits 10-11) and readout pattern (bit 12) shape the readings.
    const uint16_t shaping = control1 & 0x1C00;
    if (!prepared_ || prepared_->control1 != shaping) {
        prepare_measurement(calibration_, scene_, shaping, prepared_.emplace());
    }
    RamImage fresh;
    measure(calibration_, scene_, *prepared_, subpage, synthesisIndex_++, fresh.data());
    const bool chess = control1 & 0x1000;
    for (int n = 0; n < kRamWords; n++) {
        // Pixels of the other subpage keep their earlier readings; the words after the pixels are
        // replaced every time.
        if (n >= QIR7311_PIXELS || on_subpage(n, chess, subpage)) {
            ram_[n] = fresh[n];
        }
    }
}

void Sensor::set_eeprom(const EepromImage &image) {
    // The raw image is kept even when decode falls back, so the host reads back exactly what was
    // set.
    eeprom_ = image;
    calibration_ = decode(image);
    prepared_.reset();
}

void Sensor::set_scene(const Scene &scene) {
    scene_ = scene;
    prepared_.reset();
}

void Sensor::set_control_register(uint16_t value) {
    control1_ = value;
    measuringControl1_ = value;
    // 0x1901 >> 7 is 0x32, whose low three bits give code 2: completion falls 0.5 s from now.
    nextCompletion_ = now_ + refresh_period((value >> 7) & 7);
}

uint16_t Sensor::status_register() const {
    return static_cast<uint16_t>((statusStored_ & ~(kStatusNewData | kStatusSubpage)) |
                                 (newData_ ? kStatusNewData : 0) | (lastSubpage_ & kStatusSubpage));
}

void Sensor::run_until(picoseconds t) {
    for (;;) {
        picoseconds due = nextCompletion_;
        // The comparison is strict: on a tie the scheduled measurement completes first, and the
        // forced one follows in the next pass at the same moment.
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
    // A time already passed leaves the clock where it is.
    now_ = std::max(now_, t);
}

// A measurement ends: the pixels of its subpage and every auxiliary word are
// rewritten, the status register names the subpage and raises new data, and
// the next measurement starts with the settings in force now.
void Sensor::complete_measurement_at(picoseconds t) {
    if (!faults_.noNewData) {
        const int subpage = 1 - lastSubpage_;
        synthesize(measuringControl1_, subpage);
        lastSubpage_ = subpage;
        newData_ = true;
        measurements_++;
    }
    measuringControl1_ = control1_;
    // Runs even when noNewData suppresses the result; without a later due time, run_until would
    // loop forever.
    nextCompletion_ = t + refresh_period((control1_ >> 7) & 7);
}

Sensor::Answer Sensor::message(uint8_t address, bool read, uint8_t *data, uint16_t length, picoseconds start,
                               picoseconds bit) {
    // The address byte ends 10 bits after the start condition (8 bits and the acknowledge).
    run_until(start + bit * 10);
    // Only a status read served by send sets this again. The count in idleStatusReads_ survives,
    // so the address write before each status read does not break up a poll.
    idleStatusRead_ = false;
    Answer answer;
    if (address != address_) {
        return answer;
    }
    answer.addressAcked = true;
    if (length == 0) {
        return answer; // a probe: acknowledged, and nothing changes
    }
    writing_ = !read;
    refused_ = false;
    if (!read) {
        pointerBytes_ = 0;
        dataBytes_ = 0;
        answer = receive(data, length);
        // Four acknowledged bytes end 10 + 36 = 46 bits after the start; a refused byte adds no
        // time.
        run_until(start + bit * (10 + 9 * answer.bytesAcked));
        return answer;
    }
    answer.addressAcked = send(data, length, start + bit * 10, bit);
    return answer;
}

Sensor::Answer Sensor::receive(uint8_t *data, uint16_t length) {
    Answer answer{true, 0};
    for (uint16_t i = 0; i < length; i++) {
        const uint8_t byte = data[i];
        if (pointerBytes_ < 2) {
            // Two shifts push out the old address entirely. After one byte the address is half
            // old, and pointerBytes_ makes send refuse it.
            pointer_ = static_cast<uint16_t>(pointer_ << 8 | byte);
            if (++pointerBytes_ == 2 && (!mapped(pointer_) || faults_.failRegisters.count(pointer_) != 0)) {
                refused_ = true;
                return answer;
            }
        } else if (dataBytes_ == 2 || !is_register(pointer_)) {
            // A refusal here also discards a complete data word, since end_message checks
            // refused_.
            refused_ = true;
            return answer;
        } else {
            dataWord_ = static_cast<uint16_t>(dataWord_ << 8 | byte);
            dataBytes_++;
        }
        answer.bytesAcked++;
    }
    return answer;
}

// Streams the words of a read, each sampled when its first bit goes out, so
// a measurement that completes during a long read shows in the words after it.
bool Sensor::send(uint8_t *data, uint16_t length, picoseconds firstByte, picoseconds bit) {
    if (length == 0) {
        return true;
    }
    // Rounds up, so a 3-byte read must have two readable words.
    const uint32_t words = (length + 1u) / 2;
    const auto touches = [&](uint16_t a) { return a >= pointer_ && static_cast<uint32_t>(a - pointer_) < words; };
    if (pointerBytes_ != 2 || !readable(pointer_, words) ||
        std::any_of(faults_.failRegisters.begin(), faults_.failRegisters.end(), touches)) {
        return false;
    }
    const bool ram = in_ram(pointer_);
    if (ram && faults_.overtakeReads != 0) {
        // Lands on a word boundary or inside a word near the middle: in a 1664-byte read, words
        // 416 onwards come from the newer measurement.
        forcedCompletion_ = firstByte + bit * (9 * (length / 2));
        // A negative count is never used up, so it affects every RAM read.
        if (faults_.overtakeReads > 0) {
            faults_.overtakeReads--;
        }
    }
    uint16_t value = 0;
    for (uint16_t i = 0; i < length; i++) {
        if (i % 2 == 0) {
            run_until(firstByte + bit * (9 * i));
            value = word_at(static_cast<uint16_t>(pointer_ + i / 2));
        }
        data[i] = static_cast<uint8_t>(i % 2 == 0 ? value >> 8 : value & 0xFF);
    }
    // Must precede the pointer advance below, which moves pointer_ off the status register.
    idleStatusRead_ = pointer_ == QIR7311_STATUS_REGISTER && !newData_;
    idleStatusReads_ = idleStatusRead_ ? idleStatusReads_ + 1 : 0;
    // Three bytes advance the address by one word, so the half-read word is sent again next time.
    pointer_ = static_cast<uint16_t>(pointer_ + length / 2);
    return true;
}

uint16_t Sensor::word_at(uint16_t address) const {
    if (in_ram(address)) {
        return ram_[address - QIR7311_RAM_ADDRESS];
    }
    if (in_eeprom(address)) {
        return eeprom_[address - QIR7311_EEPROM_ADDRESS];
    }
    if (address == QIR7311_STATUS_REGISTER) {
        return status_register();
    }
    return address == QIR7311_CONTROL_REGISTER_1 ? control1_ : i2cConfig_;
}

void Sensor::end_message(picoseconds at) {
    // Time passes before the write applies, so clearing new data also clears a flag raised during
    // the message.
    run_until(at);
    if (writing_ && !refused_ && pointerBytes_ == 2 && dataBytes_ == 2) {
        write_word(pointer_, dataWord_);
        idleStatusReads_ = 0;
    }
    writing_ = false;
    dataBytes_ = 0;
}

void Sensor::write_word(uint16_t address, uint16_t value) {
    if (address == QIR7311_STATUS_REGISTER) {
        // Writing 0 to the new-data bit clears it; the subpage bit is read-only.
        if (!(value & kStatusNewData)) {
            // Writing 0x0030 has bit 3 clear and so lowers the flag; writing it as 1 cannot raise
            // it.
            newData_ = false;
        }
        statusStored_ = value & ~(kStatusNewData | kStatusSubpage);
    } else if (address == QIR7311_CONTROL_REGISTER_1) {
        // The measurement under way keeps its latched settings and due time;
        // complete_measurement_at picks up the new value.
        control1_ = value;
    } else {
        i2cConfig_ = value;
    }
}

} // namespace qir7311_emu
