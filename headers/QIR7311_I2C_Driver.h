// Word transfers to the QIR7311 through the Linux I2C character device.
//
// The sensor is addressed in 16-bit words; register addresses and data travel
// high byte first. A read is one combined I2C_RDWR request (address message,
// then the data message), a write one four-byte message; a request counts as
// done only when the adapter reports every message moved. The adapter device
// is opened by the first transfer of the process and never closed.
#ifndef QIR7311_I2C_DRIVER_H
#define QIR7311_I2C_DRIVER_H

#include <cstdint>

// Largest read in words: the receive buffer holds one whole RAM or EEPROM block.
constexpr uint16_t QIR7311_MAX_READ_WORDS = 832;

// Descriptor of the adapter device: 0 not opened yet, positive open (always
// above 2), negative the failed open's result (the open is not tried again).
extern int i2c_fd;
// Path of the adapter device node, read when the device is opened. A host may
// point it at another bus before its first transfer.
extern const char *i2c_device;

// Bus set-up hooks of the host platform. On Linux the adapter owns the clock,
// so both do nothing; nothing in the library calls them.
void QIR7311_I2CInit(void);
void QIR7311_I2CFreqSet(int freq);

// Reads nMemAddressRead (at most QIR7311_MAX_READ_WORDS) words starting at
// startAddress into data. Returns 0, or -1 when the transfer fails or the
// request is larger than the receive buffer; data is untouched on failure.
int QIR7311_I2CRead(uint8_t slaveAddr, uint16_t startAddress, uint16_t nMemAddressRead, uint16_t *data);

// Writes one word. Returns 0, or -1 when the transfer fails.
int QIR7311_I2CWrite(uint8_t slaveAddr, uint16_t writeAddress, uint16_t data);

#endif
