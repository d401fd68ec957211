"""The qir7311 command-line tool, run as a user runs it (each command in its own process)."""

from __future__ import annotations

import inspect
import io
import json
import os
import re
import resource
import shlex
import shutil
import signal
import subprocess
import time
import zipfile

import numpy as np
import pytest
from PIL import Image

from conftest import EMULATOR, PYTHON, REPO, clean_env, run_cli, write_eeprom
from qir7311 import cli, colormap, outputs, render
from qir7311.commands import NAMES

SCALE = 10
HOT_ROWS, HOT_COLUMNS = range(4, 8), range(20, 26)


@pytest.fixture(scope="module")
def hot_scene(tmp_path_factory):
    """A 25 C room with one 70 C block."""
    grid = np.full((24, 32), 25.0)
    grid[HOT_ROWS.start : HOT_ROWS.stop, HOT_COLUMNS.start : HOT_COLUMNS.stop] = 70.0
    path = tmp_path_factory.mktemp("scene") / "hot_block.csv"
    path.write_text("# hot block\n" + "\n".join(",".join(f"{t:g}" for t in row) for row in grid) + "\n")
    return path


def emulator_env(**settings):
    env = clean_env(QIR7311_EMU_LIBRARY=str(EMULATOR), QIR7311_EMU_REALTIME="0")
    env.update({"QIR7311_EMU_" + k.upper(): str(v) for k, v in settings.items()})
    return env


def one_error_line(stderr: str) -> str:
    lines = stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("qir7311: error: "), stderr
    return lines[0]


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """A recording of three pictures of the emulated default scene."""
    path = tmp_path_factory.mktemp("session") / "session.qrec"
    done = run_cli("record", "--emulate", "--frames", "3", "-o", str(path), env=emulator_env())
    assert done.returncode == 0, done.stderr
    assert "recording pictures 3/3" in done.stderr
    return path


@pytest.fixture(scope="module")
def archive(session):
    """The session as a .npz archive, the form that numpy opens and that older versions recorded."""
    from qir7311 import Recording

    path = session.with_suffix(".npz")
    Recording.load(session).save(path)
    return path


def test_snapshot_shows_the_hot_spot_where_the_scene_has_it(tmp_path, hot_scene):
    # Exports are written under exactly the names given.
    png, npy, csv = tmp_path / "shot.png", tmp_path / "temperatures", tmp_path / "shot.txt"
    # The emulator is found beside the library here, not through QIR7311_EMU_LIBRARY.
    done = run_cli("snapshot", "--emulate", "--scene", str(hot_scene), "-e", "1", "--scale", str(SCALE),
                   "-o", str(png), "--npy", str(npy), "--csv", str(csv), "--text", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    head, heatmap = done.stdout.split("\n\n")
    summary = dict(line.split(None, 1) for line in head.splitlines()[1:])
    assert set(summary) == {"ambient", "min", "max", "centre"}
    assert abs(float(summary["max"].split()[0]) - 70) < 1 and abs(float(summary["centre"].split()[0]) - 25) < 1
    # The text heatmap: the block in the brightest shade, the room in the darkest.
    text = [line[2:] for line in heatmap.splitlines()]  # under a two-space indent
    assert len(text) == 24 and all(len(line) == 32 for line in text)
    hot = {(r, c) for r, line in enumerate(text) for c, shade in enumerate(line) if shade == render.TEXT_SHADES[-1]}
    assert hot == {(r, c) for r in HOT_ROWS for c in HOT_COLUMNS}
    assert {text[r][c] for r in range(24) for c in range(32) if (r, c) not in hot} == {render.TEXT_SHADES[0]}

    picture = np.load(npy)
    assert picture.shape == (24, 32) and picture.dtype == np.float32
    np.testing.assert_array_equal(np.loadtxt(csv, delimiter=",", dtype=np.float32), picture)
    hottest = np.unravel_index(np.argmax(picture), picture.shape)
    assert hottest[0] in HOT_ROWS and hottest[1] in HOT_COLUMNS

    image = np.asarray(Image.open(png).convert("RGB")).astype(int)
    assert image.shape[:2][::-1] == render.png_size(SCALE)
    area = image[:, : 32 * SCALE]
    near = lambda colour: np.abs(area - colour).sum(axis=2) < 12  # noqa: E731
    rows, columns = np.nonzero(near(colormap.TABLE[-1]))
    # Hottest colours: inside the block (one sensor pixel of smoothing around
    # it allowed) and covering most of it.
    assert len(rows) > 0.5 * len(HOT_ROWS) * len(HOT_COLUMNS) * SCALE**2
    assert rows.min() >= (HOT_ROWS.start - 1) * SCALE and rows.max() < (HOT_ROWS.stop + 1) * SCALE
    assert columns.min() >= (HOT_COLUMNS.start - 1) * SCALE and columns.max() < (HOT_COLUMNS.stop + 1) * SCALE
    # The colour bar runs from the hottest colour at the top to the coldest at the bottom.
    bar = image[10 : image.shape[0] - 10, 32 * SCALE + 18]
    assert np.abs(bar[0] - colormap.TABLE[-1]).sum() < 12 and np.abs(bar[-1] - colormap.TABLE[0]).sum() < 12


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
    env = dict(emulator_env(), COLUMNS=str(columns), LINES="24")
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
    terminal = Terminal("watch", "--emulate", env=emulator_env(), cwd=tmp_path)
    terminal.read_until(b"\x1b[?25l")  # the cursor hidden
    terminal.read_until(b"\x1b[H")  # and a picture drawn
    terminal.process.send_signal(signum)
    returncode, stdout, stderr = terminal.finish()
    assert returncode == 128 + signum and stderr == ""
    assert stdout.endswith("\x1b[0m\x1b[?25h\n")


def test_watch_into_a_pipe_writes_lines_of_figures_and_no_escape_codes(tmp_path):
    done = run_cli("watch", "--emulate", "--frames", "3", env=emulator_env(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "\x1b" not in done.stdout
    lines = done.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == ["picture 1", "picture 2", "picture 3"]
    assert all(re.search(r"of 1 pictures/s  ambient .* C  min .* C  max .* C  centre .* C  "
                         r"dropped 0  overtaken 0  failed 0$", line) for line in lines)


COUNTED = re.compile(r"dropped (\d+)  overtaken (\d+)  failed (\d+)$")


@pytest.mark.parametrize("fault, realtime, counted, grows", [
    # The first 30 reads of the sensor's RAM overtaken: all before the first picture.
    ("overtake=30", "0", "overtaken", False),
    # Random failures in real time: the engine's back-off between retries is real time too.
    ("random=0.02,7", "1", "failed", True),
], ids=["overtaken", "failed"])
def test_the_faults_a_stream_rides_over_are_counted_on_each_line_of_watch(tmp_path, fault, realtime, counted, grows):
    # Code 6 on a 1 MHz bus: 16 pictures a second, so that 40 see several faults.
    env = dict(emulator_env(fault=fault, control="0x1b01", bus_hz=1000000), QIR7311_EMU_REALTIME=realtime)
    done = run_cli("watch", "--emulate", "--frames", "40", env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    counts = [dict(zip(("dropped", "overtaken", "failed"), map(int, COUNTED.search(line).groups())))
              for line in done.stdout.splitlines() if line.startswith("picture ")]  # not the library's lines
    assert len(counts) == 40
    series = [c[counted] for c in counts]
    assert series == sorted(series) and series[-1] >= 2 and (series[-1] > series[0]) == grows, series
    # The narrow terminal's line keeps the figures while they fit.
    from qir7311.commands import watch
    from qir7311.spots import spots

    s = spots(np.full((24, 32), 20.0, dtype=np.float32))
    text = f"dropped {counts[-1]['dropped']}  overtaken {counts[-1]['overtaken']}  failed {counts[-1]['failed']}"
    assert text in watch.status_line(" 16.00 of 16 pictures/s", 25.0, s, 40, 200, text)
    narrow = watch.status_line(" 16.00 of 16 pictures/s", 25.0, s, 40, 80, text)
    assert len(narrow) <= 80 and f"lost {counts[-1]['dropped']}/{counts[-1]['overtaken']}/{counts[-1]['failed']}" in narrow


def test_record_keeps_the_streams_counts_in_its_metadata(tmp_path):
    from qir7311.recording import Recording

    path = tmp_path / "counted.qrec"
    # In real time, as a sensor delivers: in virtual time the emulator outruns
    # any writer, and a live stream then drops pictures by design.
    done = run_cli("record", "--emulate", "--frames", "3", "-o", str(path), env=emulator_env(realtime=1), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    metadata = Recording.load(path).metadata
    assert metadata["pictures"] == 3 and metadata["dropped"] == 0
    assert metadata["overtaken"] == metadata["failed"] == 0 and isinstance(metadata["realtime"], bool)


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
        done = subprocess.run([*limits, *PYTHON, "-m", "qir7311", command, "--emulate"], env=emulator_env(),
                              cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert re.search(line + expected, done.stdout, re.MULTILINE), (command, done.stdout, done.stderr)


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


def test_a_summary_is_over_the_finite_pixels_and_counts_the_others(tmp_path):
    # At an emissivity far below the scene's a third of the pixels, the
    # centre's among them, get no temperature.
    done = run_cli("snapshot", "--emulate", "--emissivity", "0.01", env=emulator_env(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "nan" not in done.stdout and "inf" not in done.stdout
    assert lines[4] == "centre         n/a  (no finite pixel there)"
    assert re.fullmatch(r"not finite: \d+ of 768 pixels, left out of the above", lines[5])
    assert re.fullmatch(r"min +-?\d+\.\d\d C  at row \d+, column \d+", lines[2])
    # The live view's lines too.
    done = run_cli("watch", "--emulate", "--frames", "1", "--emissivity", "0.01", env=emulator_env(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "centre n/a" in done.stdout and "nan" not in done.stdout


def test_the_main_commands_picture_is_not_tracked_by_git():
    if not (REPO / ".git").exists() or shutil.which("git") is None:
        pytest.skip("not a git checkout")
    done = subprocess.run(["git", "-C", str(REPO), "check-ignore", "-q", "snapshot.png"])
    assert done.returncode == 0, "snapshot.png, which scripts/demo writes, is not ignored"


def test_info_reports_settings_and_calibration(tmp_path):
    done = run_cli("info", "--emulate", "--refresh-rate", "4", env=emulator_env(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    info = {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in done.stdout.splitlines())}
    assert info["refresh rate"] == "8 Hz (code 4)"
    assert info["readout pattern"] == "chess" and info["calibration pattern"] == "chess"
    assert info["broken pixels"] == "pixel 283 (row 8, column 27)"
    assert info["outlier pixels"] == "pixel 456 (row 14, column 8)"
    assert info["calibration"] == "valid"
    assert info["supply voltage"].endswith(" V") and info["ambient"].endswith(" C")


@pytest.fixture(scope="module")
def erased_eeprom(tmp_path_factory):
    """All zero: far more than four broken pixels, and no usable calibration."""
    return write_eeprom(tmp_path_factory.mktemp("eeprom") / "erased.txt", [0] * 832)


def test_info_names_a_calibration_defect(tmp_path, erased_eeprom):
    done = run_cli("info", "--emulate", "--eeprom", str(erased_eeprom), "--allow-defects", env=emulator_env())
    assert done.returncode == 0, done.stderr
    assert "calibration:             -3 (more than four broken pixels)" in done.stdout.splitlines()


@pytest.mark.parametrize("form", ["stream", "archive"])
def test_record_then_replay_offline_reproduces_the_temperatures(tmp_path, session, archive, form):
    path = session if form == "stream" else archive
    with np.load(archive) as arrays:
        recorded = arrays["temperatures"]
        frames = arrays["frames"]
        assert arrays["eeprom"].shape == (832,) and len(arrays["timestamps"]) == len(frames)
    assert recorded.shape == (3, 24, 32) and frames.shape == (6, 834)

    # Offline: no emulator and no I2C adapter on this machine.
    replayed = tmp_path / "replayed.npy"
    done = run_cli("replay", str(path), "--npy", str(replayed), "-o", str(tmp_path / "r.png"), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "identical to the recorded temperatures, bit for bit" in done.stdout
    np.testing.assert_array_equal(np.load(replayed).view(np.uint32), recorded.view(np.uint32))
    assert Image.open(tmp_path / "r.png").size == render.png_size(20)

    done = run_cli("replay", str(path), "-q", "-e", "0.5", "--npy", str(replayed), cwd=tmp_path)
    assert done.returncode == 0 and "not compared" in done.stdout
    assert np.abs(np.load(replayed) - recorded).max() > 1


@pytest.mark.parametrize("index", [1, -3])
def test_a_stream_replayed_in_parts_is_the_stream_replayed_whole(tmp_path, session, archive, monkeypatch, capsys, index):
    from qir7311 import recording

    monkeypatch.setattr(recording, "PART_PICTURES", 2)  # the three pictures in two parts
    assert [len(part.temperatures) for part in recording.Recording.parts(session)] == [2, 1]
    outputs = {}
    for path in (session, archive):
        npy, png = tmp_path / f"{path.suffix[1:]}.npy", tmp_path / f"{path.suffix[1:]}.png"
        assert cli.main(["replay", str(path), "--npy", str(npy), "-o", str(png), "--index", str(index)]) == 0
        out = capsys.readouterr().out
        assert "3 pictures from 6 frames" in out and "identical to the recorded temperatures, bit for bit" in out
        assert f"image of picture {index % 3}" in out and "picture 2: ambient" in out
        outputs[path.suffix] = (np.load(npy).tobytes(), png.read_bytes())
    assert outputs[".qrec"] == outputs[".npz"]


def test_a_changed_recording_does_not_pass_for_the_original(tmp_path, archive):
    with np.load(archive) as archive:
        contents = {name: archive[name] for name in archive.files}
    contents["frames"][1, 100] ^= 0x0100
    np.savez(tmp_path / "changed.npz", **contents)
    done = run_cli("replay", str(tmp_path / "changed.npz"), "-q", cwd=tmp_path)
    assert done.returncode == 1 and "DIFFERS" in done.stdout


def paced_record_interrupted(path):
    """A record run, which --emulate paces to the wall clock, stopped by Ctrl-C once it has reported progress."""
    env = emulator_env(bus_hz=1000000)
    del env["QIR7311_EMU_REALTIME"]
    command = [*PYTHON, "-m", "qir7311", "record", "--emulate", "--refresh-rate", "6", "--frames", "100", "-o", path]
    with subprocess.Popen(command, env=env, stderr=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as record:
        assert record.stderr.readline().startswith("recording pictures ")
        record.send_signal(signal.SIGINT)
        stdout, stderr = record.communicate(timeout=60)
    return record.returncode, stderr, 100


def record_failing(path):
    """A record run whose bus fails for good after some pictures."""
    done = run_cli("record", "--emulate", "--frames", "5", "-o", path, env=emulator_env(fault="fail-transfer=17000"))
    return done.returncode, done.stderr, 5


@pytest.mark.parametrize(
    "run, status, reason",
    [(paced_record_interrupted, 130, "qir7311: interrupted: "), (record_failing, 1, "qir7311: error: reading a frame")],
    ids=["ctrl-c", "bus-failure"],
)
def test_a_record_cut_short_keeps_the_pictures_taken(tmp_path, run, status, reason):
    path = tmp_path / "short.qrec"
    returncode, stderr, requested = run(str(path))
    assert returncode == status, stderr
    last = stderr.strip().splitlines()[-1]
    taken = int(re.search(rf"saved the (\d+) of {requested} pictures taken to ", last).group(1))
    assert last.startswith(reason) and 1 <= taken < requested
    assert "no sensor at this address" not in last  # the sensor had answered

    done = run_cli("replay", str(path), "-q", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # Two frames a picture, more where a slow host missed the sensor's pace.
    frames = int(re.search(rf"{taken} pictures from (\d+) frames", done.stdout).group(1))
    assert frames >= 2 * taken and "bit for bit" in done.stdout
    from qir7311 import Recording

    assert "stopped" in Recording.load(path).metadata
    assert os.listdir(tmp_path) == ["short.qrec"]  # no temporary file left


def record_interrupted(path, line: int, storm: bool) -> tuple[int, str]:
    """``record`` run in this process, Ctrl-C coming as it reaches ``line`` of its code and,
    with ``storm``, again at every line after that."""
    import sys

    from qir7311.commands import record

    code, sent = record.run.__code__, []

    def on_line(frame, event, arg):
        if event == "line" and ((not sent and frame.f_lineno == line) or (sent and storm)):
            sent.append(frame.f_lineno)
            os.kill(os.getpid(), signal.SIGINT)
        return on_line

    sys.settrace(lambda frame, event, arg: on_line if frame.f_code is code else None)
    try:
        return cli.main(["record", "--frames", "3", "-o", str(path)]), sent
    finally:
        sys.settrace(None)


def test_a_recording_interrupted_anywhere_is_saved_whole_or_not_at_all(tmp_path, capsys):
    from qir7311 import Camera, Recording, RecordedSource
    from qir7311.commands import record

    code = record.run.__code__
    lines = sorted({line for _, _, line in code.co_lines() if line is not None and line > code.co_firstlineno})
    source, first = inspect.getsourcelines(record.run)
    # Up to the line that takes Ctrl-C over, it ends the command as any other.
    marks = [i for i, text in enumerate(source) if "enter_context(stop)" in text] or [len(source)]
    begun = first + marks[0]
    saved = 0
    for line in lines:
        for storm in (False, True):
            path = tmp_path / f"at-{line}-{storm}.qrec"
            status, sent = record_interrupted(path, line, storm)
            err = capsys.readouterr().err
            if not sent:
                continue  # a line this run does not reach
            assert status in (0, 130), err
            if not path.exists():
                assert status == 130 and ("interrupted: nothing saved" in err or line <= begun), (line, err)
                continue
            saved += 1
            recording = Recording.load(path)
            taken = len(recording.temperatures)
            assert len(recording.frames) == 2 * taken and taken >= 1, (line, storm)
            with Camera(source=RecordedSource(recording)) as replay:
                for recorded in recording.temperatures:
                    assert replay.read_frame().tobytes() == recorded.tobytes(), (line, storm)
    assert saved > len(lines) // 2


def record_with_file_limit(path, limit: int):
    def small_files():  # writes beyond ``limit`` bytes fail as on a full disk
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run(
        [*PYTHON, "-m", "qir7311", "record", "--emulate", "--frames", "20", "-o", str(path)],
        env=emulator_env(), capture_output=True, text=True, timeout=60, preexec_fn=small_files,
    )


@pytest.mark.parametrize("limit, kept", [(4096, 0), (20000, 2)], ids=["no-picture", "two-pictures"])
def test_a_full_disk_stops_at_once_keeping_what_was_written(tmp_path, session, limit, kept):
    from qir7311 import Recording

    path = tmp_path / "session.qrec"
    path.write_bytes(session.read_bytes())
    done = record_with_file_limit(path, limit)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith(f"qir7311: error: {path}: cannot write: ")
    assert os.listdir(tmp_path) == ["session.qrec"]
    if not kept:  # the older recording stays when not one picture of the new one could be written
        assert last.endswith("nothing saved") and path.read_bytes() == session.read_bytes()
    else:
        assert last.endswith(f"saved the {kept} of 20 pictures taken to {path}")
        recording = Recording.load(path)
        assert len(recording.temperatures) == kept and "cut short" in recording.metadata["stopped"]
        assert run_cli("replay", str(path), "-q").returncode == 0


def test_the_next_recording_removes_what_a_killed_one_left_of_that_name(tmp_path):
    (tmp_path / ".log.qrec.k1ll3d.part").write_bytes(b"QIR7311 recording\n")  # killed before its first picture
    (tmp_path / ".other.qrec.k1ll3d.part").write_bytes(b"")  # another name's: not this recording's to remove
    done = run_cli("record", "--emulate", "--frames", "1", "-o", "log.qrec", env=emulator_env(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path)) == [".other.qrec.k1ll3d.part", "log.qrec"]


def test_a_full_tmpfs_stops_the_recording_with_its_pictures_kept(tmp_path):
    from qir7311 import Recording

    mount = tmp_path / "small"
    mount.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)]).returncode:
        pytest.skip("mounting a tmpfs needs root (and the right to mount)")
    try:
        path = mount / "full.qrec"
        done = run_cli("record", "--emulate", "--frames", "100", "-o", str(path), env=emulator_env())
        assert done.returncode == 1
        last = done.stderr.strip().splitlines()[-1]
        assert last.startswith(f"qir7311: error: {path}: cannot write: No space left on device; saved the ")
        taken = int(re.search(r"saved the (\d+) of 100", last).group(1))
        assert 1 <= taken < 100 and len(Recording.load(path).temperatures) == taken
        assert os.listdir(mount) == ["full.qrec"]
    finally:
        subprocess.run(["umount", str(mount)], check=True)


def test_a_recording_killed_at_any_moment_replays_what_it_wrote(tmp_path):
    from qir7311 import Recording

    rng = np.random.default_rng(7)
    path = tmp_path / "killed.qrec"
    env = emulator_env(bus_hz=1000000)
    del env["QIR7311_EMU_REALTIME"]  # paced: the kill lands anywhere in a running session
    command = [*PYTHON, "-m", "qir7311", "record", "--emulate", "--refresh-rate", "6", "--frames", "10000", "-o", str(path)]
    replayed = 0
    for _ in range(12):
        path.unlink(missing_ok=True)
        with subprocess.Popen(command, env=env, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL) as record:
            while not path.exists():  # named once the first picture is on the disk
                time.sleep(0.005)
            time.sleep(rng.uniform(0, 0.5))
            record.kill()
        shown = {name for name in os.listdir(tmp_path)}
        assert shown == {"killed.qrec"}, shown  # no temporary file beside it
        recording = Recording.load(path)
        assert len(recording.frames) == 2 * len(recording.temperatures) >= 2
        assert "cut short" in recording.metadata["stopped"]
        done = run_cli("replay", str(path), "-q")
        assert done.returncode == 0 and "bit for bit" in done.stdout, done.stderr
        replayed += 1
    assert replayed == 12


def test_a_log_rotates_into_numbered_whole_recordings_until_its_duration(tmp_path):
    from qir7311 import Recording

    began = time.monotonic()
    done = run_cli("record", "--emulate", "--duration", "0.6", "--rotate", "0.15", "-o", "log.qrec", env=emulator_env(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - began < 30
    parts = sorted(os.listdir(tmp_path))
    taken = int(re.match(rf"log-0001.qrec to {parts[-1]}: (\d+) pictures$", done.stdout.splitlines()[0]).group(1))
    assert len(parts) >= 2 and parts == [f"log-{n:04d}.qrec" for n in range(1, len(parts) + 1)]
    recordings = [Recording.load(tmp_path / part) for part in parts]
    assert sum(len(r.temperatures) for r in recordings) == taken
    assert [r.metadata.get("next") for r in recordings] == parts[1:] + [None]
    times = np.concatenate([r.timestamps for r in recordings])
    assert np.all(np.diff(times) > 0)  # one session, split: no picture twice, none out of order


def test_a_long_recording_takes_flat_memory():
    command = [*PYTHON, "-m", "qir7311", "record", "--emulate", "--frames", "3000", "-o", "/dev/null"]
    rss = {}
    with subprocess.Popen(command, env=emulator_env(), stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True) as record:
        for line in record.stderr:  # a line every 300 pictures, in virtual time
            taken = int(line.split()[-1].split("/")[0])
            with open(f"/proc/{record.pid}/status") as status:
                rss[taken] = next(int(l.split()[1]) for l in status if l.startswith("VmRSS:"))
            if taken == 2700:
                break
    # Kept in memory, the 1800 pictures between would take 11 MB.
    assert rss[2700] - rss[900] < 2048, rss


def test_a_power_cut_keeps_every_picture_synced_before_it(tmp_path, monkeypatch):
    from qir7311 import recording as module

    now = [0.0]
    synced = []
    real_fsync = os.fsync
    monkeypatch.setattr(module.os, "fsync", lambda fd: (synced.append(writer.pictures), real_fsync(fd)))
    path = tmp_path / "cut.qrec"
    writer = module.StreamWriter(path, clock=lambda: now[0])
    writer.begin(np.zeros(832, np.uint16), {"source": "test"})
    frames = np.zeros((2, 834), np.uint16)
    frames[1, 833] = 1
    for number in range(20):
        writer.add(frames, [number, number + 0.1], np.full((24, 32), number, np.float32))
        now[0] += 0.3  # pictures every 0.3 s
    writer.close()
    # The first picture at once (it names the file, and its directory is synced too), then at most a second apart.
    synced = sorted(set(synced))
    assert synced[0] == 1 and all(0 < b - a <= 4 for a, b in zip(synced, synced[1:])), synced
    data = path.read_bytes()
    head = len(data) - 20 * module.PICTURE_BLOCK
    for kept in range(20):
        # What a cut leaves of the picture after the last one kept: nothing, part of it, or zeros.
        for tail in (b"", data[head + kept * module.PICTURE_BLOCK :][:100], bytes(module.PICTURE_BLOCK)):
            path.write_bytes(data[: head + kept * module.PICTURE_BLOCK] + tail)
            if kept == 0:
                with pytest.raises(ValueError, match="the recording holds no frames"):
                    module.Recording.load(path)
                continue
            loaded = module.Recording.load(path)
            assert [picture[0, 0] for picture in loaded.temperatures] == list(range(kept))
            assert loaded.metadata["stopped"] == f"cut short after {kept} pictures (the file ends there)"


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


def _damaged(session, tmp_path, name: str) -> str:
    """``session`` changed as the case ``name`` says; returns the new file's name."""
    with np.load(session) as archive:
        contents = {key: archive[key] for key in archive.files}
    metadata = json.loads(str(contents["metadata"]))
    path = tmp_path / f"{name}.npz"

    def rewritten(**change):
        np.savez(path, **dict(contents, **change))

    def with_metadata(**change):
        rewritten(metadata=np.array(json.dumps(dict(metadata, **change))))

    if name == "bad-crc":
        rewritten()  # stored uncompressed: one changed byte leaves the zip valid but its CRC wrong
        data = bytearray(path.read_bytes())
        data[data.find(b"frames.npy") + 500] ^= 0xFF
        path.write_bytes(data)
    elif name == "bad-deflate":
        data = bytearray(session.read_bytes())
        with zipfile.ZipFile(session) as z:
            member = z.getinfo("frames.npy")
        start = member.header_offset + 30 + len(member.filename) + len(member.extra)
        data[start + 100 : start + 200] = bytes(100)
        path.write_bytes(data)
    elif name == "truncated":
        path.write_bytes(session.read_bytes()[:3000])
    elif name == "empty":
        path.write_bytes(b"")
    elif name == "csv":
        path = tmp_path / "picture.csv"
        path.write_text("1,2,3\n4,5,6\n")
    elif name == "npy":
        path = tmp_path / "frames.npy"
        np.save(path, contents["frames"])
    elif name == "metadata-not-json":
        rewritten(metadata=np.array("{format: 1"))
    elif name == "metadata-not-object":
        rewritten(metadata=np.array("[1]"))
    elif name == "emissivity-text":
        with_metadata(emissivity="0.95")
    elif name == "repair-number":
        with_metadata(repair=1)
    elif name == "newer-format":
        with_metadata(format=2)
    elif name == "float-frames":
        rewritten(frames=contents["frames"].astype(np.float64))
    elif name == "bad-array-header":
        rewritten()  # stored uncompressed: the header of frames.npy is plain text
        data = bytearray(path.read_bytes())
        start = data.find(b"'shape': (", data.find(b"frames.npy"))
        data[start : start + 11] = b"'shape': (("  # a bracket never closed
        path.write_bytes(data)
    elif name in ("huge-shape", "zip-bomb"):
        # frames.npy whose header claims far more than the member holds, or
        # whose zeros inflate a thousandfold
        header = io.BytesIO()
        rows = 10**12 if name == "huge-shape" else 10 * 1024
        np.lib.format.write_array_header_1_0(header, {"descr": "<u2", "fortran_order": False, "shape": (rows, 834)})
        body = bytes(4096 if name == "huge-shape" else rows * 834 * 2)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for key, value in contents.items():
                z.writestr(f"{key}.npy", header.getvalue() + body if key == "frames" else outputs.npy_bytes(value))
    elif name == "deep-metadata":
        rewritten(metadata=np.array("[" * 100000 + "]" * 100000))
    elif name == "subpage-2":
        frames = contents["frames"].copy()
        frames[1, 833] = 2
        rewritten(frames=frames)
    return str(path)


@pytest.mark.parametrize(
    "name, message",
    [
        ("bad-crc", "damaged recording: Bad CRC-32"),
        ("bad-deflate", "damaged recording: Error -3"),
        ("truncated", "damaged recording"),
        ("empty", "empty file"),
        ("csv", "not a recording"),
        ("npy", "not a recording"),
        ("metadata-not-json", "metadata is not JSON"),
        ("metadata-not-object", "metadata is not a JSON object"),
        ("emissivity-text", 'emissivity should be a number in (0, 1], not "0.95"'),
        ("repair-number", "repair should be true or false, not 1"),
        ("newer-format", "recording format 2; this tool reads an archive of format 1"),
        ("huge-shape", "frames.npy claims shape [1000000000000, 834] of uint16, more than its 4224 bytes hold"),
        ("zip-bomb", "(at most 256 times)"),
        ("deep-metadata", "metadata nested deeper than 32"),
        ("float-frames", "needs 16-bit words"),
        ("bad-array-header", "damaged recording"),
        ("subpage-2", "frame 1 holds subpage word 2; a frame is of subpage 0 or 1"),
    ],
)
def test_a_damaged_recording_is_one_line_naming_the_file(tmp_path, archive, capsys, name, message):
    path = _damaged(archive, tmp_path, name)
    assert cli.main(["replay", path, "-q"]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    line = one_error_line(captured.err)
    assert line.startswith(f"qir7311: error: {path}: ") and message in line


@pytest.mark.parametrize("form", ["stream", "archive"])
def test_a_recording_larger_than_the_free_memory_is_refused_before_loading(session, archive, monkeypatch, form):
    from qir7311 import Recording, recording

    monkeypatch.setattr(recording, "_available_memory", lambda: 20000)
    path = session if form == "stream" else archive
    with pytest.raises(ValueError, match=r"MiB free here") as refused:
        Recording.load(path)
    assert str(refused.value).startswith(f"{path}: ")


@pytest.mark.parametrize("index", [3, -4])
def test_replay_refuses_an_index_out_of_range_before_writing(tmp_path, session, capsys, index):
    image, npy = tmp_path / "picture.png", tmp_path / "all.npy"
    assert cli.main(["replay", str(session), "-q", "--index", str(index), "-o", str(image), "--npy", str(npy)]) == 1
    assert "the recording holds 3 pictures (0 to 2)" in one_error_line(capsys.readouterr().err)
    assert os.listdir(tmp_path) == []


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
        env=emulator_env(), cwd=tmp_path, capture_output=True, text=True, timeout=60,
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
        env=emulator_env(), cwd=tmp_path, capture_output=True, text=True, timeout=60,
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


@pytest.fixture(scope="module")
def invalid_eeprom(tmp_path_factory, default_eeprom):
    words = default_eeprom.copy()
    words[10] |= 0x0040
    return write_eeprom(tmp_path_factory.mktemp("eeprom") / "invalid.txt", words)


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
    env = clean_env() if settings is None else emulator_env(**settings)
    done = run_cli(*args, env=env, cwd=tmp_path)
    assert done.returncode == 1
    assert message in one_error_line(done.stderr)
    assert os.listdir(tmp_path) == []  # nothing written


def test_a_directory_given_for_the_image_is_named_as_one(tmp_path):
    (tmp_path / "adir").mkdir()
    done = run_cli("snapshot", "--emulate", "-o", "adir", env=emulator_env(), cwd=tmp_path)
    assert done.returncode == 1
    assert one_error_line(done.stderr) == "qir7311: error: adir: cannot write there: is a directory"
    assert os.listdir(tmp_path) == ["adir"]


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
    env = emulator_env()
    env.pop("PYTHONUNBUFFERED", None)
    done = subprocess.run(
        f"{shlex.join(PYTHON)} -m qir7311 info --emulate --address 0x34 2>&1 | cat",
        shell=True, env=env, capture_output=True, text=True, timeout=60,
    )
    lines = done.stdout.splitlines()
    assert lines[0] == "I2C Read Error!", done.stdout
    assert lines[-1].startswith("qir7311: error: ") and "address 0x34" in lines[-1]


@pytest.mark.parametrize("suffix, kind", [(".jpg", "JPEG"), (".bmp", "BMP")])
def test_snapshot_writes_the_format_its_suffix_names(tmp_path, suffix, kind):
    path = tmp_path / f"shot{suffix}"
    done = run_cli("snapshot", "--emulate", "--scale", "2", "-o", str(path), env=emulator_env())
    assert done.returncode == 0, done.stderr
    with Image.open(path) as image:
        assert image.format == kind and image.size == render.png_size(2)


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
