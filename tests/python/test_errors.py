"""Every negative status reaches the Python caller as its own exception."""

from __future__ import annotations

import errno
import json

import pytest

import qir7311
from conftest import emulated_env, run_python, write_eeprom
from qir7311 import errors
from qir7311.sources import TRANSFER_RETRIES

CODES = {
    -1: qir7311.I2CError,
    -3: qir7311.BrokenPixelsError,
    -4: qir7311.OutlierPixelsError,
    -5: qir7311.DeviatingPixelsError,
    -6: qir7311.AdjacentPixelsError,
    -7: qir7311.EEPROMInvalidError,
    -8: qir7311.FrameOvertakenError,
    -9: qir7311.NoNewDataError,
}


@pytest.mark.parametrize("code", sorted(CODES))
def test_each_status_has_its_class(code):
    exc = errors.error_for(code, "doing something")
    assert type(exc) is CODES[code]
    assert isinstance(exc, qir7311.QIR7311Error) and exc.code == code
    assert str(exc).startswith("doing something: ") and exc.meaning in str(exc)
    assert isinstance(exc, OSError) == (code == -1)
    with pytest.raises(CODES[code]):
        errors.check(code)


def test_transport_failure_is_an_oserror_and_unknown_codes_keep_their_number():
    assert errors.error_for(-1).errno == errno.EIO
    unknown = errors.error_for(-42)
    assert type(unknown) is qir7311.QIR7311Error and unknown.code == -42 and "-42" in str(unknown)
    assert errors.check(0) == 0 and errors.check(1) == 1  # subpage numbers are not errors


# Runs in a fresh process with a fresh emulated device: opens a Camera with
# the given arguments, then reads a picture, and reports how it went.
PROBE = """
import json, qir7311
PRELUDE
outcome = {}
try:
    camera = qir7311.Camera(**json.loads(ARGS))
    outcome["status"] = camera.calibration_status
    outcome["broken"], outcome["outliers"] = camera.broken_pixels, camera.outlier_pixels
    picture = camera.read_frame()
    outcome["finite"] = bool(abs(picture).max() < 1000)
except qir7311.QIR7311Error as exc:
    outcome.update(error=type(exc).__name__, code=exc.code, oserror=isinstance(exc, OSError), message=str(exc))
    outcome["errno"] = getattr(exc, "errno", None)
    outcome["after_calibration"] = getattr(exc, "after_calibration", None)
print(json.dumps(outcome))
"""


def probe(env, prelude="", **camera_args):
    return run_python(PROBE.replace("PRELUDE", prelude).replace("ARGS", repr(json.dumps(camera_args))), env)


@pytest.mark.parametrize(
    "settings, camera_args, error, says, after_calibration",
    [
        ({}, {"address": 0x34}, "I2CError", "0x34 on /dev/i2c-1 failed (no sensor at this address?)", False),
        # The transfers after the EEPROM read, failing more often in a row than a
        # register read is retried: the sensor has answered, so not a wrong address.
        ({"fault": ",".join(f"fail-transfer={k}" for k in range(2, 3 + TRANSFER_RETRIES))}, {}, "I2CError",
         "0x33 on /dev/i2c-1 failed (the sensor answered before", True),
        ({"fault": "fail-register=0x800D"}, {}, "I2CError", "the sensor answered before", True),
        ({"fault": "overtake"}, {"retries": 3}, "FrameOvertakenError", "overtaken", None),
    ],
    ids=["wrong-address", "failed-transfer", "failed-register", "always-overtaken"],
)
def test_bus_failures(settings, camera_args, error, says, after_calibration):
    outcome = probe(emulated_env(**settings), **camera_args)
    assert outcome["error"] == error
    assert outcome["code"] in (-1, -8) and outcome["oserror"] == (outcome["code"] == -1)
    assert says in outcome["message"] and outcome["after_calibration"] is after_calibration


# The check opens the node through os.open; as root a mode of 000 does not
# stop it, so there the open is refused as the kernel would refuse a user.
DENY_TO_ROOT = """
import errno, os
_open = os.open
def _refused(path, *args, **kwargs):
    if path == NODE:
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    return _open(path, *args, **kwargs)
if os.geteuid() == 0:
    os.open = _refused
"""


@pytest.mark.parametrize(
    "case, reason, says",
    [
        ("emulated-missing", errno.ENOENT, ("dtparam=i2c_arm=on", "i2c-dev")),
        ("missing", errno.ENOENT, ("dtparam=i2c_arm=on", "i2c-dev")),
        ("denied", errno.EACCES, ("permission denied", "i2c group")),
    ],
)
def test_an_adapter_node_that_cannot_be_opened_says_why(tmp_path, case, reason, says):
    node, prelude = tmp_path / "i2c-9", ""
    if case == "emulated-missing":
        node, env = "/dev/i2c-1", emulated_env(fault="missing-node")
    else:
        env = emulated_env()  # the emulator is loaded, but stands in for /dev/i2c-1 only
    if case == "denied":
        node.touch(mode=0)
        prelude = DENY_TO_ROOT.replace("NODE", repr(str(node)))
    outcome = probe(env, prelude, bus=str(node))
    assert (outcome["error"], outcome["code"], outcome["errno"]) == ("DeviceOpenError", -1, reason)
    assert outcome["message"].startswith(f"cannot open the I2C adapter device {node}: ")
    assert all(part in outcome["message"] for part in says)


def test_overtaken_frames_are_retried_when_asked():
    # Five overtaken reads use up the first acquisition's tries.
    assert probe(emulated_env(fault="overtake=5"), retries=0)["code"] == -8
    assert probe(emulated_env(fault="overtake=5"), retries=1)["finite"] is True
    # The tool's default: an overtaken read is no error of a command or of a program.
    assert probe(emulated_env(fault="overtake=10"))["finite"] is True


def test_a_sensor_that_stops_measuring():
    outcome = probe(emulated_env(fault="no-new-data"))
    assert (outcome["error"], outcome["code"]) == ("NoNewDataError", -9)


def _pixel_words(eeprom, broken=(), outliers=()):
    words = eeprom.copy()
    for p in broken:
        words[64 + p] = 0
    for p in outliers:
        words[64 + p] |= 1
    return words


# The built-in calibration has broken pixel 283 and outlier 456.
@pytest.mark.parametrize(
    "broken, outliers, code",
    [
        ((10, 100, 200, 400), (), -3),
        ((), (10, 100, 200, 400), -4),
        ((10, 100), (400,), -5),
        ((284,), (), -6),
    ],
)
def test_calibration_defects(tmp_path, default_eeprom, broken, outliers, code):
    image = write_eeprom(tmp_path / "eeprom.txt", _pixel_words(default_eeprom, broken, outliers))
    env = emulated_env(eeprom=image)
    strict = probe(env)
    assert (strict["error"], strict["code"]) == (errors.error_class(code).__name__, code)
    # Told to go on, the camera measures and repairs what the lists name, even
    # when a list filled up without its end marker.
    lenient = probe(env, strict=False)
    assert lenient["status"] == code and lenient["finite"] is True
    assert set(broken) | {283} >= set(lenient["broken"]) and lenient["broken"]


def test_invalid_eeprom_raises_even_when_lenient(tmp_path, default_eeprom):
    words = default_eeprom.copy()
    words[10] |= 0x0040
    env = emulated_env(eeprom=write_eeprom(tmp_path / "invalid.txt", words))
    for strict in (True, False):
        outcome = probe(env, strict=strict)
        assert (outcome["error"], outcome["code"]) == ("EEPROMInvalidError", -7)
