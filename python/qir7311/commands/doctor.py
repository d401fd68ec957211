"""``qir7311 doctor``: what to check, and what to change, when frames fail.

It checks the adapter node (there, permitted, the i2c-dev module loaded), the
sensor at its address, the EEPROM's validity and calibration defects; then it
times full-frame reads on the bus, derives the clock the adapter really runs
from them, finds the highest refresh rate that clock carries with a margin,
and compares it with the sensor's setting; last it reads pictures as every
command does, through the data-ready handshake, and names what fails. The advice names the change: a
lower refresh rate, or the bus clock for a Raspberry Pi's config.txt.
``--json`` prints the same as one JSON object for programs.
"""

from __future__ import annotations

import contextlib
import os
import sys

from . import SUMMARIES, options
from .stopping import stop_on_signals

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    import argparse
    from typing import Any, Iterator

    from ..camera import Camera
    from ..sources import BusSource
    from . import Commands

# Frame reads timed; the fastest counts, the one least disturbed by the host.
TIMED_READS = 16
FRAME_PICTURES = 2  # read through the handshake after the timing
CONFIG_LINE = "dtparam=i2c_arm_baudrate={clock}"
CONFIG_FILES = "/boot/firmware/config.txt (or /boot/config.txt on older systems)"


def register(commands: Commands) -> None:
    parser = commands.add_parser(
        "doctor", parents=[options.sensor(), options.emulation()], help=SUMMARIES["doctor"]
    )
    parser.add_argument("--json", action="store_true", help="print the findings as one JSON object")
    parser.set_defaults(run=run)


class Findings:
    """The checks in order, each ok, a warning or a failure, and the measurements."""

    def __init__(self) -> None:
        self.checks: list[dict[str, str]] = []
        self.measured: dict[str, object] = {}
        self.advice: list[str] = []

    def add(self, name: str, state: str, detail: str) -> None:
        self.checks.append({"check": name, "state": state, "detail": detail})

    @property
    def healthy(self) -> bool:
        return all(check["state"] != "fail" for check in self.checks)

    def as_dict(self) -> dict[str, object]:
        return {"healthy": self.healthy, "checks": self.checks, "measured": self.measured, "advice": self.advice}


def _node(findings: Findings, path: str) -> bool:
    """The adapter node: there, permitted, opened as the library opens it."""
    from .. import _library
    from ..errors import DeviceOpenError
    from ..i2c_node import check_node, node_trouble

    if _library.emulated:
        findings.add("adapter node", "ok", f"{path} is emulated inside the library")
        return True
    try:
        check_node(path)
    except DeviceOpenError as exc:
        findings.add("adapter node", "fail", f"{path} {node_trouble(exc.errno)}")
        return False
    findings.add("adapter node", "ok", f"{path} opens for reading and writing")
    return True


def _calibration(findings: Findings, args: argparse.Namespace) -> Camera | None:
    """The sensor at its address, its EEPROM and calibration; the camera, or None."""
    from ..camera import Camera
    from ..errors import EEPROMInvalidError, I2CError, error_class
    from ..i2c_node import device_path

    try:
        camera = Camera(args.address, device_path(args.bus), retries=args.retries, strict=False, frugal=False)
    except EEPROMInvalidError:
        findings.add("sensor", "ok", f"answers at {args.address:#04x}")
        findings.add("EEPROM", "fail", "marked invalid: its calibration cannot be used (a damaged or erased EEPROM)")
        return None
    except I2CError as exc:
        findings.add("sensor", "fail", f"no answer at {args.address:#04x} ({exc}); check the wiring, the supply and --address")
        return None
    findings.add("sensor", "ok", f"answers at {args.address:#04x}")
    status = camera.calibration_status
    deviating = ", ".join(f"pixel {p}" for p in camera.broken_pixels + camera.outlier_pixels) or "none"
    if status == 0:
        findings.add("EEPROM", "ok", f"valid; deviating pixels, repaired from their neighbours: {deviating}")
    else:
        findings.add(
            "EEPROM", "warn", f"valid, with a calibration defect: {error_class(status).meaning} ({deviating}); "
            "pictures need --allow-defects"
        )
    return camera


def _time_reads(source: BusSource) -> tuple[float, float]:
    """The fastest of a few full-frame (RAM) reads and of a few one-word reads, in
    seconds, timed as a source times its frame reads."""
    ram, word = float("inf"), float("inf")
    for _ in range(TIMED_READS):
        chain, poll = source.time_frame_read()
        # A frame read is the RAM read and four word transfers.
        ram, word = min(ram, chain - 4 * poll), min(word, poll)
    return ram, word


def _bus(findings: Findings, camera: Camera) -> None:
    """Times frame reads, derives the bus clock, and compares what it carries with the setting."""
    from typing import cast

    from .. import rates
    from ..rates import RefreshRate

    ram, word = _time_reads(cast("BusSource", camera.source))  # the doctor's camera is on the bus
    # The two reads differ only in data bits: their difference leaves out the
    # cost of a transfer that does not depend on its length.
    clock = (rates.RAM_READ_BITS - rates.WORD_READ_BITS) / (ram - word)
    overhead = max(0.0, word - rates.WORD_READ_BITS / clock)
    chain = ram + 3 * word
    fastest = rates.fastest_code(chain)
    current = camera.refresh_rate
    findings.measured.update(
        {
            "ram_read_seconds": ram,
            "word_read_seconds": word,
            "bus_clock_hz": round(clock),
            "transfer_overhead_seconds": overhead,
            "frame_read_seconds": chain + word,
            "refresh_rate_code": int(current),
            "refresh_rate_hz": current.hz,
            "fastest_code": fastest,
            "fastest_hz": None if fastest is None else RefreshRate(fastest).hz,
        }
    )
    findings.add(
        "bus clock", "ok", f"{clock / 1000:.0f} kHz, from full-frame reads of {ram * 1000:.2f} ms"
        f" (a frame read takes {(chain + word) * 1000:.2f} ms)"
    )
    if fastest is None:
        findings.add("refresh rate", "fail", f"{current.label()}: the bus carries no refresh rate at all")
    elif current <= fastest:
        findings.add(
            "refresh rate", "ok", f"{current.label()}: the bus carries up to {RefreshRate(fastest).label()}"
        )
        return
    else:
        findings.add(
            "refresh rate", "fail", f"{current.label()} is faster than the bus carries, up to "
            f"{RefreshRate(fastest).label()}: every frame read is overtaken by the next measurement (-8)"
        )
    needed = next((hz for hz in rates.STANDARD_CLOCKS if rates.sustainable(rates.chain_seconds(hz, overhead), current)), None)
    if needed is not None and needed > clock:
        findings.advice.append(
            f"raise the bus clock to {needed // 1000} kHz for {current.label()}: on a Raspberry Pi, put the line "
            f"{CONFIG_LINE.format(clock=needed)} in {CONFIG_FILES} and reboot"
        )
    if fastest is not None:
        findings.advice.append(
            f"{'or ' if findings.advice else ''}lower the refresh rate to {RefreshRate(fastest).label()}: "
            f"--refresh-rate {fastest} (the sensor keeps a code until it is powered off)"
        )


def _frames(findings: Findings, camera: Camera) -> None:
    """Pictures read as every command reads them, through the sensor's data-ready
    handshake: the faults that the timed reads pass by (no new data, reads
    overtaken, a register that fails) show here."""
    import time

    from ..errors import QIR7311Error
    from .sensor import message

    # Two frames a picture, and a frame period of slack for each, then a second.
    timeout = 4 / camera.refresh_rate.hz + 1.0
    failures: dict[str, int] = {}
    began = time.monotonic()
    for _ in range(FRAME_PICTURES):
        try:
            camera.read_frame(timeout=timeout)
        except TimeoutError:
            reason = f"no picture within {timeout:.1f} s: the sensor reports no new data"
            failures[reason] = failures.get(reason, 0) + 1
        except (QIR7311Error, OSError) as exc:
            reason = message(exc)
            failures[reason] = failures.get(reason, 0) + 1
    took = time.monotonic() - began
    findings.measured["pictures_failed"] = sum(failures.values())
    if failures:
        findings.add(
            "frames", "fail", f"{sum(failures.values())} of {FRAME_PICTURES} pictures failed: " + "; ".join(failures)
        )
    else:
        findings.add("frames", "ok", f"{FRAME_PICTURES} pictures read through the data-ready handshake in {took:.2f} s")


def _priority(findings: Findings, camera: Camera) -> None:
    """Whether a stream's reading thread gets real-time priority: without it, a
    busy core can start a read too late and the frame is overtaken."""
    from .. import engine

    realtime, text = engine.priority_text(camera.source)
    findings.measured["realtime"] = realtime
    findings.add("priority", "ok" if realtime else "warn", text)


@contextlib.contextmanager
def _console_lines_to_stderr() -> Iterator[None]:
    """The library's console line for each failed transfer, which it prints on
    standard output, goes to standard error meanwhile: the JSON stays alone."""
    import cffi

    libc = cffi.FFI()
    libc.cdef("int fflush(void *stream);")
    c = libc.dlopen(None)
    sys.stdout.flush()
    saved = os.dup(1)
    os.dup2(2, 1)
    try:
        yield
    finally:
        c.fflush(libc.NULL)
        os.dup2(saved, 1)
        os.close(saved)


def run(args: argparse.Namespace) -> int:
    import json

    from ..errors import QIR7311Error
    from ..i2c_node import device_path

    # What the checks use, loaded before a signal may stop the command where it
    # is: a signal that breaks off an import leaves a package half loaded.
    import importlib

    for module in ("..camera", "..engine", "..rates"):
        importlib.import_module(module, __package__)

    findings = Findings()
    path = device_path(args.bus)
    camera = None
    # A signal stops the checks where they are, and the command with its status.
    with stop_on_signals(), _console_lines_to_stderr() if args.json else contextlib.nullcontext():
        try:
            if _node(findings, path):
                camera = _calibration(findings, args)
            if camera is not None:
                with camera:
                    if args.refresh_rate is not None:
                        camera.refresh_rate = args.refresh_rate
                    _bus(findings, camera)
                    _priority(findings, camera)
                    _frames(findings, camera)
        except (QIR7311Error, OSError) as exc:
            findings.add("bus", "fail", str(exc))
    if args.json:
        print(json.dumps(findings.as_dict(), indent=2))
    else:
        marks = {"ok": "ok  ", "warn": "warn", "fail": "FAIL"}
        for check in findings.checks:
            print(f"{marks[check['state']]}  {check['check'] + ':':14} {check['detail']}")
        for line in findings.advice:
            print(f"advice: {line}")
        if findings.healthy and not findings.advice:
            print("nothing to change")
    return 0 if findings.healthy else 1
