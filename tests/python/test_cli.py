"""The qir7311 tool as a whole, run as a user runs it: its help, its errors, its
start and its end; each command's own behaviour is in the suite of its name."""

from __future__ import annotations

import os
import shlex
import signal
import subprocess

import pytest

from conftest import PYTHON, clean_env, emulated_env, one_error_line, run_cli
from qir7311 import cli
from qir7311.commands import NAMES


@pytest.mark.parametrize("command", [[]] + [[name] for name in NAMES], ids=lambda c: c[0] if c else "qir7311")
def test_every_help_is_shown_whole(capsys, command):
    for flag in ("--help", "-h"):
        with pytest.raises(SystemExit) as exit:
            cli.main([*command, flag])
        assert exit.value.code == 0
        help = capsys.readouterr().out
        assert help.startswith(f"usage: qir7311 {' '.join(command)}".rstrip()) and "--help" in help


# Ctrl-C while the tool is still importing: a finder that raises
# KeyboardInterrupt when the named module is imported, as the signal does
# when it arrives then.
INTERRUPTED_IMPORT = """
import runpy, sys
class Interrupt:
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            raise KeyboardInterrupt
sys.meta_path.insert(0, Interrupt())
sys.argv = ["qir7311", *sys.argv[1:]]
runpy.run_module("qir7311", run_name="__main__")
"""


@pytest.mark.parametrize("module", ["qir7311.cli", "qir7311.commands.snapshot", "numpy", "qir7311.camera"])
def test_ctrl_c_while_importing_is_one_line_and_status_130(tmp_path, module):
    done = subprocess.run(
        [*PYTHON, "-c", INTERRUPTED_IMPORT.format(module=module), "snapshot", "--emulate", "-o", "x.png"],
        env=emulated_env(preloaded=False), cwd=tmp_path, capture_output=True, text=True, timeout=60,
    )
    assert (done.returncode, done.stderr) == (130, "qir7311: interrupted\n")
    assert os.listdir(tmp_path) == []


MISSING_MODULE = """
import runpy, sys
class Missing:
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, Missing())
sys.argv = ["qir7311", *sys.argv[1:]]
runpy.run_module("qir7311", run_name="__main__")
"""


@pytest.mark.parametrize(
    "module, package, args",
    [("numpy", "python3-numpy", ["info", "--emulate"]), ("PIL", "python3-pil", ["snapshot", "--emulate", "-o", "x.png"])],
)
def test_a_missing_dependency_is_one_line_naming_its_package(tmp_path, module, package, args):
    done = subprocess.run(
        [*PYTHON, "-c", MISSING_MODULE.format(module=module), *args],
        env=emulated_env(preloaded=False), cwd=tmp_path, capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 1
    line = one_error_line(done.stderr)
    assert f"has no module {module}: install {package}" in line
    assert os.listdir(tmp_path) == []


# A command that a first Ctrl-C ended (status 130), then a second Ctrl-C as the tool exits.
SECOND_CTRL_C = """
import os, signal, sys
from qir7311 import __main__ as tool, cli
cli.main = lambda: {outcome}
try:
    status = tool.run()
finally:
    os.kill(os.getpid(), signal.SIGINT)
sys.exit(status)
"""


@pytest.mark.parametrize("outcome", ["130", "(_ for _ in ()).throw(KeyboardInterrupt)"], ids=["told", "raised"])
def test_a_second_ctrl_c_as_the_tool_ends_is_no_traceback(outcome):
    done = subprocess.run([*PYTHON, "-c", SECOND_CTRL_C.format(outcome=outcome)], env=clean_env(),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 130 and "Traceback" not in done.stderr, done.stderr


def test_the_command_list_is_that_of_the_whole_parser():
    # `qir7311 --help` builds no command's options; it must still list them all.
    assert cli.build_parser(["--help"]).format_help() == cli.build_parser().format_help()


HEAVY = ("numpy", "cffi", "_cffi_backend", "PIL", "shutil", "textwrap", "qir7311.camera", "qir7311.commands.snapshot")


@pytest.mark.parametrize("args", [["--help"], ["snapshot", "--help"], ["snap"]], ids=["help", "command-help", "typo"])
def test_answers_without_the_heavy_modules(args):
    probe = (
        "import sys\nfrom qir7311.cli import main\ntry:\n    main(sys.argv[1:])\nexcept SystemExit:\n    pass\n"
        f"print(sorted(set(sys.modules) & set({HEAVY!r})))"
    )
    done = subprocess.run([*PYTHON, "-c", probe, *args], env=clean_env(), capture_output=True, text=True, timeout=60)
    loaded = {"snapshot": ["qir7311.commands.snapshot"]}.get(args[0], [])
    assert done.stdout.splitlines()[-1] == repr(loaded), done.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["snapshot", "-e", "0"], "argument -e/--emissivity: must lie in (0, 1], not 0"),
        (["snapshot", "--emissivity", "1.5"], "argument -e/--emissivity: must lie in (0, 1]"),
        (["snapshot", "-e", "high"], "argument -e/--emissivity: not a number: high"),
        (["snapshot", "-t", "-273.15"], "argument -t/--reflected-temperature: must lie above absolute zero"),
        (["snapshot", "-t", "nan"], "argument -t/--reflected-temperature: not a finite number"),
        (["snapshot", "--scale", "33"], "argument --scale: must be 1 to 32, not 33"),
        (["snapshot", "--scale", "0"], "argument --scale: must be 1 to 32, not 0"),
        (["record", "-o", "x.npz", "--frames", "0"], "argument --frames: must be at least 1, not 0"),
        (["watch", "--retries", "-1"], "argument --retries: must be at least 0, not -1"),
        (["watch", "--range", "10", "10"], "--range 10 10: LOW must lie below HIGH"),
        (["watch", "--range", "0", "inf"], "argument --range: not a finite number: inf"),
        (["replay", "x.npz", "--address", "0x34"], "replay does not take --address: "),
        (["replay", "x.npz", "-b", "3", "--retries=4"], "replay does not take -b, --retries: "),
        (["replay", "x.npz", "--refresh-rate", "3", "--emulate"], "replay does not take --refresh-rate, --emulate"),
        (["info", "-e", "0.5", "--reflected-temperature", "20"], "info does not take -e, --reflected-temperature"),
        (["snapshot", "--scene", "scene.csv"], "--scene and --eeprom choose what the emulated sensor sees"),
    ],
)
def test_bad_option_values_are_refused_by_name(capsys, args, message):
    with pytest.raises(SystemExit) as stop:
        cli.main(args)
    assert stop.value.code == 2
    line = one_error_line(capsys.readouterr().err)
    assert message in line and "invalid" not in line and f"see qir7311 {args[0]} --help" in line


@pytest.mark.parametrize(
    "args, settings, message",
    [
        (["snapshot", "--emulate"], {"fault": "missing-node"}, "cannot open the I2C adapter device /dev/i2c-1"),
        (["info"], None, "cannot open the I2C adapter device /dev/i2c-7"),
        (["snapshot", "--emulate", "--address", "0x34"], {}, "address 0x34"),
        (["info", "--emulate", "--eeprom", "INVALID"], {}, "EEPROM marked invalid"),
        (["info", "--emulate", "--eeprom", "ERASED"], {}, "more than four broken pixels (--allow-defects goes on"),
        (["snapshot", "--emulate", "--eeprom", "ERASED", "--allow-defects"], {}, "no finite temperature at all: is the EEPROM"),
        (["snapshot", "--emulate", "--emissivity", "1e-30"], {}, "with --emissivity 1e-30 the radiation reflected"),
        (["snapshot", "--emulate", "-t", "999.9"], {}, "with --reflected-temperature 999.9 the radiation reflected"),
        (
            ["watch", "--emulate", "--frames", "1"],
            {"fault": "overtake"},
            "no consistent frame within the allowed tries (each read was overtaken by a newer measurement); "
            "the bus clock may be too slow for the refresh-rate code: lower --refresh-rate",
        ),
        (["snapshot", "--emulate", "-o", "shot.tga2"], {}, "shot.tga2: .tga2 names no image format"),
        (["replay", "no-such-recording.npz"], None, "no-such-recording.npz"),
        (["record", "--emulate", "-o", "rec.png"], {}, "rec.png: a recording is named *.qrec"),
        (["snapshot", "--emulate", "-o", "same.png", "--npy", "same.png"], {}, "same.png: given for two outputs"),
        (["replay", "session.qrec", "-o", "a.png", "--npy", "./a.png"], None, "./a.png: given for two outputs"),
        (["replay", "session.qrec", "--index", "99"], None, "--index 99 chooses the picture of the image: add -o"),
        (["info", "--emulate", "--eeprom", "/"], {}, "emulated sensor: /: is a directory"),
    ],
    ids=[
        "missing-device",
        "no-adapter",
        "wrong-address",
        "invalid-eeprom",
        "defective-eeprom",
        "no-finite-value",
        "no-finite-value-emissivity",
        "no-finite-value-reflected",
        "overtaken",
        "unknown-image-format",
        "missing-recording",
        "recording-not-qrec",
        "one-file-for-two-outputs",
        "one-file-for-two-outputs-replay",
        "index-without-image",
        "eeprom-directory",
    ],
)
def test_errors_are_one_clear_line(tmp_path, invalid_eeprom, erased_eeprom, args, settings, message):
    files = {"INVALID": str(invalid_eeprom), "ERASED": str(erased_eeprom)}
    args = [files.get(a, a) for a in args]
    if args == ["info"]:
        args += ["--bus", "7"]  # no such adapter here
    env = clean_env() if settings is None else emulated_env(preloaded=False, **settings)
    done = run_cli(*args, env=env, cwd=tmp_path)
    assert done.returncode == 1
    assert message in one_error_line(done.stderr)
    assert os.listdir(tmp_path) == []  # nothing written


@pytest.mark.parametrize(
    "command, where", [("snapshot", "missing/out.png"), ("record", "a-directory"), ("record", "a-file/out.qrec")]
)
def test_an_unwritable_output_fails_before_acquiring(tmp_path, command, where):
    (tmp_path / "a-directory").mkdir()
    (tmp_path / "a-file").write_text("")
    path = tmp_path / where
    # No adapter on this bus: an acquisition would fail with another message.
    done = run_cli(command, "--bus", "7", "-o", str(path), cwd=tmp_path)
    assert done.returncode == 1
    assert one_error_line(done.stderr).startswith(f"qir7311: error: {path}: ")
    assert sorted(os.listdir(tmp_path)) == ["a-directory", "a-file"]


@pytest.mark.parametrize(
    "args, shown",
    [
        (["publish", "--broker", "localhost", "--password", "hunter2secret"], "--password"),
        (["publish", "--broker", "localhost", "--password=hunter2secret"], "--password"),
        (["snapshot", "--out", "x.png"], "--out"),
        (["record", "-o", "x.qrec", "--frame", "3"], "--frame"),
        (["watch", "--refresh", "3"], "--refresh"),
    ],
)
def test_a_prefix_of_an_option_is_no_option_and_its_value_is_not_shown(capsys, args, shown):
    with pytest.raises(SystemExit) as stop:
        cli.main(args)
    assert stop.value.code == 2
    line = one_error_line(capsys.readouterr().err)
    assert f"unrecognized arguments: {shown} (see" in line and "hunter2secret" not in line


def test_the_library_console_line_comes_before_the_error_through_a_pipe():
    # Both streams into one pipe, as `2>&1 | cat` does; Python's own buffering
    # is left to its defaults.
    env = emulated_env(preloaded=False)
    env.pop("PYTHONUNBUFFERED", None)
    done = subprocess.run(
        f"{shlex.join(PYTHON)} -m qir7311 info --emulate --address 0x34 2>&1 | cat",
        shell=True, env=env, capture_output=True, text=True, timeout=60,
    )
    lines = done.stdout.splitlines()
    assert lines[0] == "I2C Read Error!", done.stdout
    assert lines[-1].startswith("qir7311: error: ") and "address 0x34" in lines[-1]


def test_a_closed_pipe_ends_quietly(session):
    reader, writer = os.pipe()
    os.close(reader)  # as `| head` does once it has its lines
    try:
        done = subprocess.run(
            [*PYTHON, "-m", "qir7311", "replay", str(session)], env=clean_env(), stdout=writer, stderr=subprocess.PIPE,
            timeout=60,
        )
    finally:
        os.close(writer)
    assert done.returncode == 128 + signal.SIGPIPE and done.stderr == b""


def test_only_what_the_user_gave_is_one_line_and_a_fault_of_the_program_keeps_its_traceback(monkeypatch, capsys):
    from qir7311.commands import info
    from qir7311.errors import UsageError

    def failing(exc):
        def run(args):
            raise exc
        return run

    monkeypatch.setattr(info, "run", failing(UsageError("x.txt: not a scene")))
    assert cli.main(["info"]) == 1
    assert one_error_line(capsys.readouterr().err) == "qir7311: error: x.txt: not a scene"
    monkeypatch.setattr(info, "run", failing(ValueError("a fault of the program")))
    with pytest.raises(ValueError, match="a fault of the program"):
        cli.main(["info"])
