"""``qir7311 watch``, run as a user runs it: the live view on a pseudo-terminal and into a pipe."""

from __future__ import annotations

import os
import re
import signal
import subprocess

import numpy as np
import pytest

from conftest import PYTHON, emulated_env, run_cli
from qir7311 import render


ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


class Terminal:
    """A command run with its output on a pseudo-terminal, as in a terminal window."""

    def __init__(self, *args: str, env: dict[str, str], cwd, columns: int = 80):
        import fcntl
        import pty
        import struct
        import termios

        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.process = subprocess.Popen(
            [*PYTHON, "-m", "qir7311", *args], env=env, cwd=cwd, stdin=slave, stdout=slave, stderr=subprocess.PIPE
        )
        os.close(slave)
        self.output = b""

    def read_until(self, text: bytes) -> None:
        while text not in self.output:
            self._read()

    def _read(self) -> bool:
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # the other end closed
            chunk = b""
        self.output += chunk
        return bool(chunk)

    def finish(self, timeout: float = 60) -> tuple[int, str, str]:
        while self._read():
            pass
        status = self.process.wait(timeout=timeout)
        os.close(self.master)
        # A signal can land while a picture is half written: the reading must
        # not fail on a character split there; the checks are on the end.
        output = self.output.decode(errors="replace").replace("\r\n", "\n")
        return status, output, self.process.stderr.read().decode()


@pytest.mark.parametrize("columns, cells, status", [(80, 2, "centre"), (40, 1, "max")])
def test_watch_draws_live_colour_pictures_that_fit_the_terminal(tmp_path, columns, cells, status):
    env = dict(emulated_env(preloaded=False), COLUMNS=str(columns), LINES="24")
    returncode, stdout, stderr = Terminal("watch", "--emulate", "--frames", "2", env=env, cwd=tmp_path).finish()
    assert returncode == 0, stderr
    frames = stdout.split("\x1b[H")[1:]
    assert len(frames) == 2
    pictures = []
    for frame in frames:
        lines = frame.split("\n")
        assert max(len(ESCAPE.sub("", line)) for line in lines) <= columns
        picture_lines = [line for line in lines if render.UPPER_HALF_BLOCK in line]
        assert len(picture_lines) == 12  # 24 rows, two to a line
        assert all(line.count("\x1b[38;2;") == 32 and line.count("48;2;") >= 32 for line in picture_lines)
        assert all(ESCAPE.sub("", line) == render.UPPER_HALF_BLOCK * 32 * cells for line in picture_lines)
        pictures.append(picture_lines)
    assert status in frames[-1] and "[2]" in frames[-1]
    # The live view gives the built-in scene readout noise: the picture lives.
    assert pictures[0] != pictures[1]
    assert stdout.endswith("\x1b[0m\x1b[?25h\n")  # cursor and colours restored


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_watch_stopped_by_a_signal_shows_the_cursor_again(tmp_path, signum):
    terminal = Terminal("watch", "--emulate", env=emulated_env(preloaded=False), cwd=tmp_path)
    terminal.read_until(b"\x1b[?25l")  # the cursor hidden
    terminal.read_until(b"\x1b[H")  # and a picture drawn
    terminal.process.send_signal(signum)
    returncode, stdout, stderr = terminal.finish()
    assert returncode == 128 + signum and stderr == ""
    assert stdout.endswith("\x1b[0m\x1b[?25h\n")


def test_watch_into_a_pipe_writes_lines_of_figures_and_no_escape_codes(tmp_path):
    done = run_cli("watch", "--emulate", "--frames", "3", env=emulated_env(preloaded=False), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "\x1b" not in done.stdout
    lines = done.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == ["picture 1", "picture 2", "picture 3"]
    assert all(re.search(r"of 1 pictures/s  ambient .* C  min .* C  max .* C  centre .* C  "
                         r"dropped 0  overtaken 0  failed 0  damaged 0$", line) for line in lines)


COUNTED = re.compile(r"dropped (\d+)  overtaken (\d+)  failed (\d+)  damaged (\d+)$")


@pytest.mark.parametrize("fault, realtime, counted, grows", [
    # The first 30 reads of the sensor's RAM overtaken: all before the first picture.
    ("overtake=30", "0", "overtaken", False),
    # Random failures in real time: the engine's back-off between retries is real time too.
    ("random=0.02,7", "1", "failed", True),
], ids=["overtaken", "failed"])
def test_the_faults_a_stream_rides_over_are_counted_on_each_line_of_watch(tmp_path, fault, realtime, counted, grows):
    # Code 6 on a 1 MHz bus: 16 pictures a second, so that 40 see several faults.
    env = dict(emulated_env(preloaded=False, fault=fault, control="0x1b01", bus_hz=1000000), QIR7311_EMU_REALTIME=realtime)
    done = run_cli("watch", "--emulate", "--frames", "40", env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    counts = [dict(zip(("dropped", "overtaken", "failed", "damaged"), map(int, COUNTED.search(line).groups())))
              for line in done.stdout.splitlines() if line.startswith("picture ")]  # not the library's lines
    assert len(counts) == 40
    series = [c[counted] for c in counts]
    assert series == sorted(series) and series[-1] >= 2 and (series[-1] > series[0]) == grows, series
    # The narrow terminal's line keeps the figures while they fit.
    from qir7311.commands import watch
    from qir7311.spots import spots

    s = spots(np.full((24, 32), 20.0, dtype=np.float32))
    last = counts[-1]
    text = f"dropped {last['dropped']}  overtaken {last['overtaken']}  failed {last['failed']}  damaged {last['damaged']}"
    assert text in watch.status_line(" 16.00 of 16 pictures/s", 25.0, s, 40, 200, text)
    narrow = watch.status_line(" 16.00 of 16 pictures/s", 25.0, s, 40, 80, text)
    assert len(narrow) <= 80 and f"lost {last['dropped']}/{last['overtaken']}/{last['failed']}/{last['damaged']}" in narrow


def test_watch_says_when_the_bus_cannot_keep_up():
    from qir7311.commands import watch

    rate = watch._Rate(selected=8.0)
    for picture in range(12):  # three seconds of 4 pictures/s
        rate.add(picture * 0.25)
    assert rate.behind and watch.rate_text(rate.achieved, rate.selected, rate.behind) == (
        " 4.00 of 8 pictures/s (the bus cannot keep up)"
    )
    rate = watch._Rate(selected=8.0)
    for picture in range(24):
        rate.add(picture * 0.125)
    assert not rate.behind
