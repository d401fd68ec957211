"""How every long-running command stops on a signal: 128 + the signal's number,
whatever the command was doing, with no traceback (each command a real process
on the emulated sensor, in real time, as a user or a service manager stops it)."""

from __future__ import annotations

import signal
import subprocess
import time

import pytest

from conftest import PYTHON, emulated_env
from mosquitto_broker import PASSWORD, USER, Mosquitto, free_port


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    directory = tmp_path_factory.mktemp("broker")
    broker = Mosquitto(directory)
    broker.start()
    (directory / "client-password").write_text(PASSWORD + "\n")
    yield broker
    broker.stop()


def login(broker) -> list[str]:
    return ["--broker", broker.url(), "--username", USER, "--password-file", str(broker.directory / "client-password")]


# Each command, and the text of its output that shows it is in the state named.
CASES = {
    "watch": (lambda tmp, broker: ["watch", "--emulate", "-r", "6"], "picture 1:"),
    "record": (lambda tmp, broker: ["record", "--emulate", "-r", "6", "--frames", "100", "-o", str(tmp / "r.qrec")],
               "recording pictures 10/100"),
    "serve": (lambda tmp, broker: ["serve", "--emulate", "--port", "0"], "live view at"),
    "publish-waiting": (lambda tmp, broker: ["publish", "--emulate", "--broker", f"mqtt://127.0.0.1:{free_port()}"],
                        "is not reachable"),
    "publish": (lambda tmp, broker: ["publish", "--emulate", *login(broker)], "publishing to"),
    "listen": (lambda tmp, broker: ["listen", *login(broker)], "listening to"),
    # Its frames never come: the doctor waits for them.
    "doctor": (lambda tmp, broker: ["doctor", "--emulate"], None),
}


def handles_signals(pid: int) -> bool:
    """Whether the process catches SIGINT and SIGTERM (its handlers are in place)."""
    with open(f"/proc/{pid}/status") as status:
        caught = int(next(line for line in status if line.startswith("SigCgt:")).split()[1], 16)
    return all(caught >> (signum - 1) & 1 for signum in (signal.SIGINT, signal.SIGTERM))


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_signal_stops_every_long_running_command_with_128_plus_its_number(tmp_path, broker, case, signum):
    arguments, ready = CASES[case]
    env = emulated_env(preloaded=False, bus_hz=1000000, **({"fault": "no-new-data"} if case == "doctor" else {}))
    del env["QIR7311_EMU_REALTIME"]  # the live commands' own pace: the sensor's
    output = tmp_path / "output"
    with open(output, "w") as out:
        process = subprocess.Popen([*PYTHON, "-m", "qir7311", *arguments(tmp_path, broker)], env=env,
                                   stdout=out, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 30
        while not (handles_signals(process.pid) and (ready is None or ready in output.read_text())):
            assert process.poll() is None, output.read_text()
            assert time.monotonic() < deadline, output.read_text()
            time.sleep(0.05)
        process.send_signal(signum)
        assert process.wait(30) == 128 + signum, output.read_text()
    finally:
        process.kill()
    assert "Traceback" not in output.read_text()


# A numpy whose C part, as numpy's own does, turns the interruption that reaches
# it while it loads into an ImportError of its own: the signal comes as it first
# loads, and the broken package fails every later import too.
INTERRUPTED_NUMPY = """
import os, signal, sys, time
try:
    if not hasattr(sys, "numpy_tried"):
        sys.numpy_tried = True
        os.kill(os.getpid(), signal.{signal})
        time.sleep(5)
except BaseException:
    pass
raise ImportError('PyCapsule_Import could not import module "datetime"')
"""


# A command whose handlers are in place when its import is broken off.
IMPORTING_COMMAND = """
import sys
from qir7311 import __main__ as tool, cli
from qir7311.commands.stopping import stop_on_signals

def main():
    with stop_on_signals():
        import numpy
cli.main = main
sys.exit(tool.run())
"""


@pytest.mark.parametrize("arguments, signum", [
    (["-c", IMPORTING_COMMAND], signal.SIGTERM),  # within a command's handlers
    (["-m", "qir7311", "snapshot", "--emulate", "-o", "x.png"], signal.SIGINT),  # before the command runs
], ids=["in-a-command-SIGTERM", "snapshot-SIGINT"])
def test_a_signal_that_breaks_off_an_import_still_stops_the_command_with_its_status(tmp_path, arguments, signum):
    (tmp_path / "numpy").mkdir()
    (tmp_path / "numpy" / "__init__.py").write_text(INTERRUPTED_NUMPY.format(signal=signum.name))
    env = emulated_env(preloaded=False)
    env["PYTHONPATH"] = f"{tmp_path}:{env['PYTHONPATH']}"
    completed = subprocess.run([*PYTHON, *arguments], env=env, cwd=tmp_path,
                               capture_output=True, text=True, timeout=60)
    assert (completed.returncode, completed.stderr) == (128 + signum, "qir7311: interrupted\n")
