"""Refresh rates: the sensor's eight codes, their rates in Hz, and what a bus clock can carry.

A measurement of one subpage completes every 2 s / 2**code, so code 0 gives
0.5 subpages per second and code 7 gives 64; a complete picture takes two
subpages. Every frame read moves the same bits over the bus (the status poll
that finds the measurement, the clear, the 832 words of RAM, the status read
after them and control register 1), so the bus clock decides which codes the
host can follow: the read of a frame must end before the next measurement
completes, or the sensor overtakes it.

Kept apart from the camera so that the command line can use it without loading
numpy or the library.
"""

from __future__ import annotations

import enum
import numbers

# I2C bit times of the transfers of a frame read, as the wire carries them:
# each message a start (or repeated start) and the address byte, nine bits for
# each byte (eight and the acknowledge), one stop per transfer. A read is the
# write of the register address, then the read itself after a repeated start.
WORD_WRITE_BITS = 1 + 9 * (1 + 2 + 2) + 1  # the address byte, register, word
WORD_READ_BITS = 1 + 9 * (1 + 2) + 1 + 9 * (1 + 2) + 1
RAM_READ_BITS = 1 + 9 * (1 + 2) + 1 + 9 * (1 + 2 * 832) + 1
# From the status poll that finds new data, through the clear and the RAM, to
# the status read after them: what must end before the next measurement completes.
FRAME_CHAIN_BITS = WORD_READ_BITS + WORD_WRITE_BITS + RAM_READ_BITS + WORD_READ_BITS
# The whole read: that chain and the read of control register 1.
FRAME_READ_BITS = FRAME_CHAIN_BITS + WORD_READ_BITS

# The host follows a code when the chain of a frame read leaves this share of
# the period free, for the host's reaction to a completed measurement.
SPARE_SHARE = 0.02

# The fastest I2C mode (high speed) moves a frame in 4.5 ms: a bus that moves
# one faster is not paced in real time (an emulator in virtual time).
FASTEST_CLOCK = 3_400_000

# Bus clocks that adapters commonly run, in Hz: standard, fast and fast-mode plus.
STANDARD_CLOCKS = (100_000, 400_000, 1_000_000)


class RefreshRate(enum.IntEnum):
    """The refresh-rate codes by their rate in Hz (subpages per second)."""

    HZ_0_5 = 0
    HZ_1 = 1
    HZ_2 = 2
    HZ_4 = 3
    HZ_8 = 4
    HZ_16 = 5
    HZ_32 = 6
    HZ_64 = 7

    @property
    def hz(self) -> float:
        """Measurements (subpages) per second."""
        return 2.0**self.value / 2

    @property
    def period(self) -> float:
        """Seconds from one completed measurement to the next."""
        return 2.0 / 2.0**self.value

    @classmethod
    def of(cls, code: object) -> "RefreshRate":
        """The rate of ``code`` (0 to 7, or a RefreshRate); TypeError or ValueError otherwise."""
        if isinstance(code, bool) or not isinstance(code, numbers.Integral):
            raise TypeError(f"refresh-rate code must be a whole number 0 to 7 (or a RefreshRate), not {code!r}")
        if not 0 <= int(code) <= 7:
            raise ValueError(f"refresh-rate code must be 0 to 7, not {code}")
        return cls(int(code))

    @classmethod
    def from_hz(cls, hz: object) -> "RefreshRate":
        """The code whose rate is ``hz`` (one of 0.5, 1, 2, 4, 8, 16, 32, 64)."""
        if isinstance(hz, bool) or not isinstance(hz, numbers.Real):
            raise TypeError(f"refresh rate in Hz must be a number, not {hz!r}")
        for rate in cls:
            if rate.hz == hz:
                return rate
        choices = ", ".join(f"{rate.hz:g}" for rate in cls)
        raise ValueError(f"refresh rate must be one of {choices} Hz, not {hz}")

    def label(self) -> str:
        return f"{self.hz:g} Hz (code {self.value})"


def sustainable(chain_seconds: float, code: int) -> bool:
    """Whether a frame read whose chain takes ``chain_seconds`` keeps up with ``code``."""
    period = RefreshRate.of(code).period
    return chain_seconds <= period * (1 - SPARE_SHARE)


def fastest_code(chain_seconds: float) -> int | None:
    """The highest code that a chain of ``chain_seconds`` keeps up with (None: not even code 0)."""
    codes = [code for code in range(8) if sustainable(chain_seconds, code)]
    return max(codes) if codes else None


def chain_seconds(clock_hz: float, overhead: float = 0.0) -> float:
    """The chain of a frame read at ``clock_hz``, each of its four transfers costing ``overhead`` more."""
    return FRAME_CHAIN_BITS / clock_hz + 4 * overhead
