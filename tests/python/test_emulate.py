"""The emulated sensor inside the library (emulate.in_process), with nothing preloaded."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import EMULATOR, LAUNCHER, PYTHON, clean_env, emulated_env, run_python
from qir7311 import _library, emulate

FRAMES = """
import json
from qir7311 import Camera, emulate
{setup}
with Camera() as camera:
    pictures = [camera.read_frame().tolist() for _ in range(2)]
    print(json.dumps({{"pictures": pictures, "eeprom": camera.eeprom.tolist(),
                      "emulated": emulate.running_emulated()}}))
"""


def test_the_emulator_inside_answers_as_the_preloaded_one(tmp_path):
    scene = tmp_path / "scene.txt"
    scene.write_text("die_c = 35\nnoise_counts = 2\n" + "\n".join(" ".join(["31.5"] * 32) for _ in range(24)) + "\n")
    inside = run_python(FRAMES.format(setup=f"emulate.in_process(scene={str(scene)!r}, bus_hz=1000000)"), clean_env())
    preloaded = run_python(FRAMES.format(setup=""), emulated_env(scene=scene, bus_hz=1000000))
    assert inside == preloaded
    assert inside["emulated"]
    assert abs(inside["pictures"][1][12][16] - 31.5) < 1  # the scene's, not the built-in one


def test_the_variant_is_taken_from_a_build_tree_of_this_machine(tmp_path, monkeypatch):
    # A checkout holds ARM build trees beside the native one, the newest first in the search.
    with open(os.path.realpath(sys.executable), "rb") as f:
        header = bytearray(f.read(64))
    foreign = bytearray(header)
    foreign[4] = 3 - foreign[4]  # the other ELF class
    trees = {}
    for name, content in (("build-arm", foreign), ("build", header)):
        variant = tmp_path / name / "emulator" / emulate.EMULATED_NAME
        variant.parent.mkdir(parents=True)
        variant.write_bytes(bytes(content))
        trees[name] = variant
    monkeypatch.delenv(emulate.EMULATED_ENV, raising=False)
    monkeypatch.delenv(_library.LIBRARY_ENV, raising=False)
    monkeypatch.setattr(_library, "candidate_paths",
                        lambda: [tmp_path / name / "libqir7311.so" for name in ("build-arm", "build")])
    assert emulate.find_emulated_library() == trees["build"]


def test_the_environment_applies_and_arguments_take_its_place():
    env = clean_env(QIR7311_EMU_FAULT="missing-node")
    opening = (
        "import json\nfrom qir7311 import Camera, emulate\nemulate.in_process({})\n"
        "try:\n    Camera().close()\n    print(json.dumps({{'result': 'opened'}}))\n"
        "except OSError as exc:\n    print(json.dumps({{'result': str(exc)}}))\n"
    )
    assert "cannot open the I2C adapter device /dev/i2c-1" in run_python(opening.format(""), env)["result"]
    assert run_python(opening.format("fault=''"), env)["result"] == "opened"


def test_a_node_the_emulator_does_not_stand_behind_is_refused_with_its_reason_and_the_right_one_then_opens():
    code = (
        "import json\nfrom qir7311 import Camera, emulate\nemulate.in_process()\n"
        "try:\n    Camera(bus=9).close()\nexcept OSError as exc:\n    refused = str(exc)\n"
        "with Camera(bus=1) as camera:\n    shape = list(camera.read_frame().shape)\n"
        "print(json.dumps({'refused': refused, 'shape': shape}))\n"
    )
    result = run_python(code, clean_env())
    assert result["refused"].startswith("cannot open the I2C adapter device /dev/i2c-9: the emulated sensor")
    assert result["shape"] == [24, 32]


@pytest.mark.parametrize(
    "setup, error",
    [
        (
            "emulate.in_process(bus_hz='fast')",
            "ValueError: emulated sensor: bus-hz: not a bus clock from 10000 to 3400000 Hz: fast",
        ),
        ("emulate.in_process(colour='red')", "ValueError: emulated sensor: unknown setting: colour"),
        ("Camera().close(); emulate.in_process()", "OSError: this process already uses "),
    ],
    ids=["bad-value", "unknown-setting", "library-already-loaded"],
)
def test_refusals_name_the_setting(setup, error):
    code = (
        "import json\nfrom qir7311 import Camera, emulate\n"
        f"try:\n    {setup}\nexcept Exception as exc:\n"
        "    print(json.dumps({'error': f'{type(exc).__name__}: {exc}'}))\n"
    )
    env = clean_env(QIR7311_EMU_FAULT="missing-node") if "Camera()" not in setup else emulated_env()
    assert run_python(code, env)["error"].startswith(error)


@pytest.mark.parametrize(
    "options, variables, error",
    [
        (["--fault", "bogus"], {}, "qir7311 emulator: --fault: unknown fault: bogus"),
        ([], {"QIR7311_EMU_FAULT": "bogus"}, "qir7311 emulator: QIR7311_EMU_FAULT: unknown fault: bogus"),
        (["--eeprom", "/"], {}, "qir7311 emulator: --eeprom: /: is a directory"),
        (["--scene", "/dev/zero"], {}, "qir7311 emulator: --scene: scene: /dev/zero: is not a regular file"),
    ],
    ids=["option", "variable", "eeprom-directory", "scene-device"],
)
def test_the_launcher_names_the_option_a_refused_setting_came_from(options, variables, error):
    # The program is this suite's Python, which in an ARM build is the ARM one
    # that the ARM emulator library can be preloaded into.
    done = subprocess.run(
        [str(LAUNCHER), "--virtual-time", *options, "--", *PYTHON, "-c", "pass"],
        env=clean_env(QIR7311_EMU_LIBRARY=str(EMULATOR), **variables), capture_output=True, text=True, timeout=60,
    )
    assert done.returncode != 0 and done.stderr.strip().splitlines()[-1] == error, done.stderr
