// The QIR7311 chip: its memory and registers, its measurements on a virtual
// clock, and what it does with the bytes that reach it on the wire. It knows
// nothing of descriptors or ioctls; the adapter (adapter.h) turns the host's
// requests into the messages it answers.
//
// Wire rules, as a device with 16-bit register addresses:
//   - It acknowledges its own 7-bit address, in either direction, and no other.
//   - A write message starts with the two address bytes (high byte first);
//     the second is refused (NACK) when the address is not in the map, or is
//     a register named in failRegisters. The next two bytes are one data word,
//     refused at the first byte for RAM and EEPROM (read-only) and at a fifth
//     byte (one word per write). The word takes effect when the message ends
//     (stop or repeated start) with no byte refused.
//   - A read message streams words from the current address, high byte
//     first, byte by byte: an odd length ends with a high byte. The address
//     comes from the write before it (in the same transfer or an earlier one)
//     and advances by the words read whole. A read is refused at its address
//     byte when the address is incomplete (a write of one address byte), or
//     when its words would run past the end of the block or register it starts
//     in, or touch a register named in failRegisters: a real part would send
//     undefined bytes there, the emulated one lets the host see its mistake.
//   - A zero-length message (a probe) is acknowledged at the address alone.
//   - After power-on the address is the status register.
#ifndef QIR7311_EMU_SENSOR_H
#define QIR7311_EMU_SENSOR_H

#include "QIR7311_API.h"
#include "faults.h"
#include "images.h"
#include "scene.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qir7311_emu {

constexpr uint8_t kDefaultSlaveAddress = 0x33;
// Chess readout, resolution code 2, refresh code 2, subpage mode on.
constexpr uint16_t kDefaultControl1 = 0x1901;

// The address map is the library's (QIR7311_API.h): RAM, EEPROM, the status
// register and control register 1, which carry the handshake and the
// settings; and the I2C configuration register, which the library never
// touches and the sensor keeps as plain storage.
constexpr uint16_t kI2CConfigRegister = 0x800F;

constexpr uint16_t kStatusSubpage = 0x0001;
constexpr uint16_t kStatusNewData = 0x0008;

// Virtual time in picoseconds: exact for every bit time of the usual clocks
// and for every refresh period.
using picoseconds = std::chrono::duration<uint64_t, std::pico>;

// Seconds of a refresh-rate code: 2 s at code 0, halving with each step.
picoseconds refresh_period(int refresh_code);

class Sensor {
  public:
    explicit Sensor(Faults &faults);

    // Power-on state: built-in calibration and scene, default control
    // register and address, virtual time 0.
    void reset();

    // --- control face ------------------------------------------------------
    void set_slave_address(uint8_t address) { address_ = address; }
    uint8_t slave_address() const { return address_; }
    // A new calibration or scene applies from the next measurement.
    void set_eeprom(const EepromImage &image);
    const EepromImage &eeprom() const { return eeprom_; }
    const paramsQIR7311 &calibration() const { return calibration_; }
    void set_scene(const Scene &scene);
    const Scene &scene() const { return scene_; }
    // As a power-on strap: the measurement under way restarts with it.
    void set_control_register(uint16_t value);

    picoseconds now() const { return now_; }
    // Lets time pass; measurements due meanwhile complete.
    void run_until(picoseconds t);
    void advance(picoseconds duration) { run_until(now_ + duration); }
    // Idles until the next measurement has completed.
    void complete_measurement() { run_until(std::max(now_, nextCompletion_)); }
    picoseconds next_measurement() const { return nextCompletion_; }

    uint16_t status_register() const;
    uint16_t control_register() const { return control1_; }
    const RamImage &ram() const { return ram_; }
    uint64_t measurements() const { return measurements_; } // completed since reset()
    int last_subpage() const { return lastSubpage_; }

    // --- wire face -----------------------------------------------------------
    // One message: `start` is the moment of its start (or repeated start)
    // condition, `bit` one bit time; the address byte follows, then the data
    // bytes, 9 bits each with the acknowledge. Read messages fill `data`.
    struct Answer {
        bool addressAcked = false;
        uint16_t bytesAcked = 0; // writes: the data bytes acknowledged before a NACK
    };
    Answer message(uint8_t address, bool read, uint8_t *data, uint16_t length, picoseconds start,
                   picoseconds bit);
    // The stop (or repeated start) that ends a message, at `at`.
    void end_message(picoseconds at);
    // The last message read the status register and found no new data, and
    // so did the status read before it with nothing else read or written in
    // between: the host is polling. A single such read is no poll (the frame
    // handshake reads the status once after the RAM, and a real bus lets the
    // host go at once), nor is one during which a measurement completed after
    // the word was sampled: the next poll finds it.
    bool idle_status_poll() const { return idleStatusRead_ && idleStatusReads_ >= 2 && !newData_; }
    // The host put a transfer on the bus that never reached the sensor (a
    // fault refused it): whatever it was, it was no poll, so the next status
    // read starts a new one.
    void transfer_refused() {
        idleStatusRead_ = false;
        idleStatusReads_ = 0;
    }

  private:
    Answer receive(uint8_t *data, uint16_t length);
    bool send(uint8_t *data, uint16_t length, picoseconds firstByte, picoseconds bit);
    uint16_t word_at(uint16_t address) const;
    void write_word(uint16_t address, uint16_t value);
    void complete_measurement_at(picoseconds t);
    void fill_power_on_ram();
    // Fills the RAM words of `subpage` for a measurement made with `control1`.
    void synthesize(uint16_t control1, int subpage);

    Faults &faults_;
    uint8_t address_ = kDefaultSlaveAddress;
    EepromImage eeprom_{};
    paramsQIR7311 calibration_{};
    Scene scene_{};
    // The noise-free part of a measurement, for the settings it names; made
    // again when the calibration, the scene or those settings change.
    std::optional<Measurement> prepared_;

    RamImage ram_{};
    uint16_t control1_ = kDefaultControl1;
    uint16_t statusStored_ = 0; // the writable bits of the status register
    bool newData_ = false;
    int lastSubpage_ = 1;
    uint16_t measuringControl1_ = kDefaultControl1; // latched when a measurement starts
    uint64_t measurements_ = 0;
    uint64_t synthesisIndex_ = 0;
    uint16_t i2cConfig_ = 0;
    picoseconds now_{0};
    picoseconds nextCompletion_{0};
    std::optional<picoseconds> forcedCompletion_;

    // Wire state: the register address and the word being written.
    uint16_t pointer_ = QIR7311_STATUS_REGISTER;
    int pointerBytes_ = 2; // address bytes received: 2 = complete
    int dataBytes_ = 0;    // of the word being written
    uint16_t dataWord_ = 0;
    bool refused_ = false; // a byte of this message was refused
    bool writing_ = false;
    bool idleStatusRead_ = false;
    unsigned idleStatusReads_ = 0; // consecutive status reads that found no new data
};

} // namespace qir7311_emu

#endif
