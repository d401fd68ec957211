"""``qir7311 info``, run as a user runs it: the sensor's settings and its calibration."""

from __future__ import annotations

from conftest import emulated_env, run_cli


def test_info_reports_settings_and_calibration(tmp_path):
    done = run_cli("info", "--emulate", "--refresh-rate", "4", env=emulated_env(preloaded=False), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    info = {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in done.stdout.splitlines())}
    assert info["refresh rate"] == "8 Hz (code 4)"
    assert info["readout pattern"] == "chess" and info["calibration pattern"] == "chess"
    assert info["broken pixels"] == "pixel 283 (row 8, column 27)"
    assert info["outlier pixels"] == "pixel 456 (row 14, column 8)"
    assert info["calibration"] == "valid"
    assert info["supply voltage"].endswith(" V") and info["ambient"].endswith(" C")


def test_info_names_a_calibration_defect(tmp_path, erased_eeprom):
    done = run_cli("info", "--emulate", "--eeprom", str(erased_eeprom), "--allow-defects", env=emulated_env(preloaded=False))
    assert done.returncode == 0, done.stderr
    assert "calibration:             -3 (more than four broken pixels)" in done.stdout.splitlines()
