"""Standard I2C clients against the emulated sensor under the launcher: Debian's
i2c-tools and smbus2, as a user tries them on a new board."""

from __future__ import annotations

import json
import shutil
import subprocess

import pytest

from conftest import LAUNCHER, LIBRARY, PYTHON, clean_env, write_eeprom

SBIN = "/usr/sbin:/usr/bin:/sbin:/bin"


def tool(name: str) -> str:
    path = shutil.which(name, path=SBIN)
    if path is None:
        pytest.fail(f"{name} is missing: scripts/setup-debian installs i2c-tools")
    return path


def emulate(*command: str, options: tuple[str, ...] = ()) -> subprocess.CompletedProcess:
    return subprocess.run(
        [str(LAUNCHER), "--virtual-time", *options, "--", *command],
        env=clean_env(), capture_output=True, text=True, timeout=60,
    )


def detected(output: str) -> set[str]:
    """The addresses an i2cdetect table shows as answering."""
    cells = [cell for line in output.splitlines()[1:] for cell in line.split()[1:]]
    return {cell for cell in cells if cell not in ("--", "UU")}


@pytest.mark.parametrize("options, shown", [((), {"33"}), (("--address", "0x40"), {"40"})], ids=["default", "moved"])
def test_i2cdetect_shows_the_sensor_and_nothing_else(options, shown):
    done = emulate(tool("i2cdetect"), "-y", "1", options=options)
    assert done.returncode == 0, done.stderr
    assert detected(done.stdout) == shown


@pytest.fixture(scope="module")
def eeprom(tmp_path_factory, default_eeprom):
    words = default_eeprom.copy()
    words[:2] = [0x1234, 0xABCD]
    return write_eeprom(tmp_path_factory.mktemp("eeprom") / "eeprom.txt", words)


@pytest.mark.parametrize(
    "messages, printed",
    [
        (["w2@0x33", "0x80", "0x0D", "r2"], "0x19 0x01"),
        (["w2@0x33", "0x24", "0x00", "r4"], "0x12 0x34 0xab 0xcd"),
        # One invocation, one process: the write lands, the read sees it.
        (["w4@0x33", "0x80", "0x0D", "0x09", "0x01", "w2@0x33", "0x80", "0x0D", "r2"], "0x09 0x01"),
    ],
    ids=["control-register", "eeprom", "write-and-read-back"],
)
def test_i2ctransfer_reads_and_writes_registers(eeprom, messages, printed):
    done = emulate(tool("i2ctransfer"), "-y", "1", *messages, options=("--eeprom", str(eeprom)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == printed


def test_i2cget_i2cset_i2cdump_do_what_the_wire_rules_say(tmp_path):
    # A receive byte reads the current address: after power-on the status register's high byte.
    done = emulate(tool("i2cget"), "-y", "1", "0x33")
    assert (done.returncode, done.stdout.strip()) == (0, "0x00"), done.stderr
    # Every SMBus read with a register carries a one-byte address, which the sensor cannot read from.
    done = emulate(tool("i2cget"), "-y", "1", "0x33", "0x80", "w")
    assert done.returncode != 0 and "Read failed" in done.stderr
    done = emulate(tool("i2cdump"), "-y", "1", "0x33", "b")
    assert done.returncode == 0, done.stderr
    cells = [cell for line in done.stdout.splitlines()[1:] for cell in line.split()[1:17]]
    assert len(cells) == 256 and set(cells) == {"XX"}

    # An I2C block write of the address and one word is a register write; RAM and EEPROM refuse it.
    trace = tmp_path / "trace.txt"
    done = emulate(tool("i2cset"), "-y", "1", "0x33", "0x80", "0x0D", "0x09", "0x01", "i",
                   options=("--trace", str(trace)))
    assert done.returncode == 0, done.stderr
    assert "addr=0x33 flags=0x0000 len=4 80 0d 09 01 -> 1" in trace.read_text()
    done = emulate(tool("i2cset"), "-y", "1", "0x33", "0x24", "0x00", "0x12", "0x34", "i")
    assert done.returncode != 0 and "Write failed" in done.stderr


# The library's acquisition, with smbus2 and plain messages: the same
# transfers, so the same virtual time and the same measurement.
SMBUS2_FRAME = """
import json
from smbus2 import SMBus, i2c_msg

def read(bus, address, words):
    data = i2c_msg.read(0x33, 2 * words)
    bus.i2c_rdwr(i2c_msg.write(0x33, [address >> 8, address & 0xFF]), data)
    raw = list(data)
    return [raw[2 * i] << 8 | raw[2 * i + 1] for i in range(words)]

with SMBus(1) as bus:
    eeprom = read(bus, 0x2400, 832)
    while not read(bus, 0x8000, 1)[0] & 0x0008:
        pass
    bus.i2c_rdwr(i2c_msg.write(0x33, [0x80, 0x00, 0x00, 0x30]))
    frame = read(bus, 0x0400, 832)
    status = read(bus, 0x8000, 1)[0]
    frame += read(bus, 0x800D, 1) + [status & 1]
print(json.dumps({"eeprom": eeprom, "frame": frame, "overtaken": bool(status & 0x0008)}))
"""

LIBRARY_FRAME = f"""
import ctypes, json
lib = ctypes.CDLL({str(LIBRARY)!r})
eeprom = (ctypes.c_uint16 * 832)()
frame = (ctypes.c_uint16 * 834)()
assert lib.DumpEE(0x33, eeprom) == 0
assert lib.GetFrameData(0x33, frame) >= 0
print(json.dumps({{"eeprom": list(eeprom), "frame": list(frame), "overtaken": False}}))
"""


def test_smbus2_frames_equal_the_librarys():
    options = ("--bus-hz", "1000000", "--noise", "2")
    ours, theirs = (emulate(*PYTHON, "-c", code, options=options) for code in (LIBRARY_FRAME, SMBUS2_FRAME))
    assert ours.returncode == 0 and theirs.returncode == 0, ours.stderr + theirs.stderr
    ours, theirs = json.loads(ours.stdout), json.loads(theirs.stdout)
    assert theirs == ours
    assert theirs["frame"][832] == 0x1901 and len(set(theirs["frame"][:768])) > 100
