"""Frugal waits planned for a simulated sensor: the bus, the sensor's clock and the host's sleeps
as the timer meets them on a board, deterministic and in simulated time."""

from __future__ import annotations

import math
import random

import pytest

from qir7311 import rates
from qir7311.errors import FrameOvertakenError
from qir7311 import pacing
from qir7311.pacing import FrameTimer, wait_for_measurement


class SimulatedSensor:
    """A sensor completing a measurement every ``period`` of simulated time, read over a
    bus whose word transfer takes ``poll`` and whose RAM read takes ``ram``, with the
    library's handshake (poll, clear, read, check, control register) on top."""

    def __init__(self, period: float, first: float, poll: float, ram: float, rng: random.Random, noise: float):
        self.now, self.period, self.first = 0.0, period, first
        self.poll, self.ram, self.rng, self.noise = poll, ram, rng, noise
        self.cleared = -math.inf
        self.status_reads = 0
        self.measurements_read: list[int] = []

    def _latest(self) -> int:
        return math.floor((self.now - self.first) / self.period)

    def new_data(self) -> bool:
        self.now += self.poll
        self.status_reads += 1
        latest = self._latest()
        return latest >= 0 and self.first + latest * self.period > self.cleared

    def clear_new_data(self) -> None:
        self.now += self.poll
        self.cleared = self.now

    def get_frame_data(self) -> int:
        self.now += self.rng.uniform(0, self.noise)  # the host's scheduling
        while not self.new_data():
            pass
        for _ in range(5):
            self.clear_new_data()
            measurement = self._latest()
            self.now += self.ram
            if not self.new_data():
                self.now += self.poll
                self.measurements_read.append(measurement)
                return 0
        return FrameOvertakenError.code


def stream(clock_hz: float, code: int, drift: float, frames: int = 300, noise: float = 0.0, seed: int = 1):
    """Frames read as the bus source reads them; the sensor's clock ``drift`` off the host's."""
    rng = random.Random(seed)
    poll = rates.WORD_READ_BITS / clock_hz
    ram = rates.RAM_READ_BITS / clock_hz
    nominal = rates.RefreshRate(code).period
    sensor = SimulatedSensor(nominal * (1 + drift), rng.uniform(0, nominal), poll, ram, rng, noise)
    sensor.now = rng.uniform(0, 3 * nominal)

    def sleep(seconds: float) -> bool:
        sensor.now += seconds + max(0.0, rng.gauss(60e-6, 20e-6))  # a sleep ends a little late
        return False

    timer = FrameTimer(nominal, ram + 4 * poll, poll)
    failures, reads_after = 0, []
    for _ in range(frames):
        wait_for_measurement(timer, lambda: sensor.now, sleep, sensor)
        start = sensor.now
        if sensor.get_frame_data() < 0:
            failures += 1
            timer.restart()
            continue
        timer.read(start, sensor.now)
        reads_after.append(sensor.status_reads)
    read = sensor.measurements_read
    lost = sum(b - a - 1 for a, b in zip(read, read[1:]))
    half = len(reads_after) // 2
    steady = (reads_after[-1] - reads_after[half]) / (len(reads_after) - 1 - half)
    return lost, failures, sensor.status_reads / len(read), steady


def carried(clock_hz: float, code: int, drift: float) -> bool:
    """Whether the bus carries the sensor's rate when its clock runs ``drift`` fast or slow."""
    return rates.chain_seconds(clock_hz) <= rates.RefreshRate(code).period * (1 + drift) * (1 - rates.SPARE_SHARE)


@pytest.mark.parametrize(
    "clock_hz, code, drift",
    [
        (clock_hz, code, drift)
        for clock_hz, code in [(100e3, 0), (100e3, 3), (400e3, 2), (400e3, 5), (1e6, 0), (1e6, 4), (1e6, 7)]
        for drift in (-0.03, 0.0, 0.03)
        if carried(clock_hz, code, drift)  # a sensor 3 % fast at 64 Hz outruns a 1 MHz bus
    ],
)
def test_every_measurement_is_read_with_few_status_reads(clock_hz, code, drift):
    lost, failures, overall, steady = stream(clock_hz, code, drift)
    assert (lost, failures) == (0, 0)
    if rates.chain_seconds(clock_hz) > rates.RefreshRate(code).period - pacing.LEAST_SLACK:
        # 0.4 ms to spare (1 MHz, code 7): the reads follow each other at once,
        # polling through what is left of the period.
        spare = rates.RefreshRate(code).period * (1 + drift) - rates.chain_seconds(clock_hz)
        assert steady < spare * clock_hz / rates.WORD_READ_BITS + 3, steady
    else:  # polling all along would take thousands of status reads a frame at code 0
        assert overall < 3 and steady < 2.6, (overall, steady)


def test_a_noisy_host_still_reads_every_measurement():
    # Each read starting up to half a millisecond late, at random.
    lost, failures, overall, _ = stream(400e3, 4, 0.02, noise=0.5e-3)
    assert (lost, failures) == (0, 0) and overall < 8
