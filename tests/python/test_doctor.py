"""``qir7311 doctor`` against the emulated sensor at the three usual bus clocks, in real time."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import PYTHON, clean_env, emulated_env, run_cli, write_eeprom


def doctor(*args: str, **settings) -> tuple[int, dict]:
    env = clean_env(QIR7311_EMU_REALTIME="1", **{"QIR7311_EMU_" + k.upper(): str(v) for k, v in settings.items()})
    done = run_cli("doctor", "--json", *args, env=env)
    return done.returncode, json.loads(done.stdout)


@pytest.mark.parametrize(
    "clock, code, fastest, advice",
    [
        (100_000, 5, 3, ["dtparam=i2c_arm_baudrate=400000", "--refresh-rate 3"]),
        (400_000, 6, 5, ["dtparam=i2c_arm_baudrate=1000000", "--refresh-rate 5"]),
        (400_000, 5, 5, []),
        (1_000_000, 7, 7, []),
    ],
)
def test_the_bus_clock_and_the_fastest_refresh_rate_it_carries(clock, code, fastest, advice):
    status, found = doctor("--emulate", "--refresh-rate", str(code), bus_hz=clock)
    measured = found["measured"]
    assert abs(measured["bus_clock_hz"] / clock - 1) < 0.05
    assert (measured["fastest_code"], measured["refresh_rate_code"]) == (fastest, code)
    assert found["healthy"] == (status == 0) == (code <= fastest)
    assert len(found["advice"]) == len(advice) and all(a in line for a, line in zip(advice, found["advice"]))
    checks = ["adapter node", "sensor", "EEPROM", "bus clock", "refresh rate", "priority", "frames"]
    assert [check["check"] for check in found["checks"]] == checks


def test_it_names_what_is_missing_before_the_bus(tmp_path):
    # No emulator: a node this machine has not got.
    status, found = doctor("--bus", "/dev/i2c-97")
    assert status == 1 and found["checks"][0]["check"] == "adapter node"
    assert found["checks"][0]["state"] == "fail" and "/dev/i2c-97 does not exist" in found["checks"][0]["detail"]
    # Nobody at the address asked.
    status, found = doctor("--emulate", "--address", "0x40")
    assert status == 1 and [c["state"] for c in found["checks"]] == ["ok", "fail"]
    assert "no answer at 0x40" in found["checks"][1]["detail"]  # and the library's console line not in the JSON


def test_it_reports_a_calibration_defect(tmp_path, default_eeprom):
    # Six broken pixels: more than the calibration can repair.
    eeprom = default_eeprom.copy()
    for pixel in (0, 100, 200, 300, 400, 500):
        eeprom[64 + pixel] = 0
    path = write_eeprom(tmp_path / "broken.txt", eeprom)
    status, found = doctor("--emulate", "--eeprom", str(path))
    check = found["checks"][2]
    assert check["check"] == "EEPROM" and check["state"] == "warn" and "more than four broken pixels" in check["detail"]
    assert status == 0 and found["measured"]["bus_clock_hz"] > 0


@pytest.mark.parametrize(
    "fault, reason",
    [
        ("no-new-data", "the sensor reports no new data"),
        ("overtake", "overtaken by a newer measurement"),
        ("fail-register=0x8000", "reading"),
    ],
)
def test_it_reads_pictures_through_the_handshake_and_names_what_fails(fault, reason):
    status, found = doctor("--emulate", fault=fault)
    frames = found["checks"][-1]
    assert frames["check"] == "frames" and frames["state"] == "fail" and reason in frames["detail"], found
    assert status == 1 and not found["healthy"] and found["measured"]["pictures_failed"] == 2


@pytest.mark.parametrize("refused, expected", [
    (False, r"real-time \(SCHED_FIFO 10\)"),
    (True, r"normal: SCHED_FIFO refused: .*RLIMIT_RTPRIO"),
], ids=["permitted", "refused"])
def test_info_and_doctor_say_whether_the_reading_thread_gets_real_time_priority(tmp_path, refused, expected):
    limits = []
    if refused:
        # No real-time budget, and for root no CAP_SYS_NICE: the engine's thread would run at the normal policy.
        limits = ["prlimit", "--rtprio=0"] + (["setpriv", "--bounding-set=-sys_nice"] if os.geteuid() == 0 else [])
        if not all(shutil.which(tool) for tool in limits[::2]):
            pytest.skip("needs prlimit and setpriv (util-linux)")
    from qir7311 import engine

    if not limits and engine.realtime_priority() is not None:
        pytest.skip("this process may not use SCHED_FIFO")
    for command, line in (("info", r"reading priority: +"), ("doctor", r"(ok|warn) +priority: +")):
        done = subprocess.run([*limits, *PYTHON, "-m", "qir7311", command, "--emulate"], env=emulated_env(preloaded=False),
                              cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert re.search(line + expected, done.stdout, re.MULTILINE), (command, done.stdout, done.stderr)
