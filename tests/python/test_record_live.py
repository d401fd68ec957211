"""``qir7311 record`` as a live session: stopped, cut short, killed, rotated on the
clock and running long, the recording kept whole."""

from __future__ import annotations

import inspect
import os
import re
import signal
import subprocess
import time

import numpy as np
import pytest

from conftest import PYTHON, emulated_env, run_cli
from qir7311 import cli


def test_record_rides_over_faults_counts_them_and_keeps_frames_that_replay_to_its_pictures(tmp_path):
    from qir7311 import Camera, RecordedSource
    from qir7311.recording import Recording

    path = tmp_path / "counted.qrec"
    # In real time, as a sensor delivers: in virtual time the emulator outruns
    # any writer, and a live stream then drops pictures by design. Code 6 on
    # a 1 MHz bus, 2 % of the transfers failing: 30 pictures see several.
    env = emulated_env(preloaded=False, realtime=1, fault="random=0.02,7", control="0x1b01", bus_hz=1000000)
    done = run_cli("record", "--emulate", "--frames", "30", "-o", str(path), env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    recording = Recording.load(path)
    metadata = recording.metadata
    assert metadata["pictures"] == 30 and metadata["dropped"] == 0
    # (A read overtaken while the machine is busy is counted too, and ridden over.)
    assert metadata["failed"] >= 2 and metadata["damaged"] == 0
    assert isinstance(metadata["realtime"], bool)
    times = recording.timestamps.reshape(-1, 2)
    assert (times[:, 0] < times[:, 1]).all() and (times[1:, 0] > times[:-1, 1]).all()
    # Each picture's frames are the ones it was computed from.
    with Camera(source=RecordedSource(recording)) as camera:
        for kept in recording.temperatures:
            assert np.array_equal(camera.read_frame(), kept, equal_nan=True)


@pytest.mark.parametrize("transfer", range(1, 7))
def test_a_transfer_failing_alone_while_the_sensor_is_set_up_is_tried_again(tmp_path, transfer):
    # The EEPROM, the settings read, the frame read timed: each of the first transfers.
    env = emulated_env(preloaded=False, fault=f"fail-transfer={transfer}")
    done = run_cli("record", "--emulate", "--frames", "2", "-o", str(tmp_path / "set-up.qrec"), env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr


def paced_record_interrupted(path):
    """A record run, which --emulate paces to the wall clock, stopped by Ctrl-C once it has reported progress."""
    env = emulated_env(preloaded=False, bus_hz=1000000)
    del env["QIR7311_EMU_REALTIME"]
    command = [*PYTHON, "-m", "qir7311", "record", "--emulate", "--refresh-rate", "6", "--frames", "100", "-o", path]
    with subprocess.Popen(command, env=env, stderr=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as record:
        assert record.stderr.readline().startswith("recording pictures ")
        record.send_signal(signal.SIGINT)
        stdout, stderr = record.communicate(timeout=60)
    return record.returncode, stderr, 100


def record_failing(path):
    """A record run whose bus fails for good after some pictures: a hundred
    transfers in a row, past the stream's ten tries of a few transfers each."""
    dead = ",".join(f"fail-transfer={17000 + k}" for k in range(100))
    done = run_cli("record", "--emulate", "--frames", "5", "-o", path, env=emulated_env(preloaded=False, fault=dead))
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


def test_a_recording_killed_at_any_moment_replays_what_it_wrote(tmp_path):
    from qir7311 import Recording

    rng = np.random.default_rng(7)
    path = tmp_path / "killed.qrec"
    env = emulated_env(preloaded=False, bus_hz=1000000)
    del env["QIR7311_EMU_REALTIME"]  # paced: the kill lands anywhere in a running session
    command = [*PYTHON, "-m", "qir7311", "record", "--emulate", "--refresh-rate", "6", "--frames", "10000", "-o", str(path)]
    replayed = 0
    for _ in range(12):
        path.unlink(missing_ok=True)
        with subprocess.Popen(command, env=env, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL) as record:
            while not path.exists():  # named once the first picture is on the disk
                assert record.poll() is None, "record ended before its first picture"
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
    done = run_cli("record", "--emulate", "--duration", "0.6", "--rotate", "0.15", "-o", "log.qrec", env=emulated_env(preloaded=False), cwd=tmp_path)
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
    with subprocess.Popen(command, env=emulated_env(preloaded=False), stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True) as record:
        for line in record.stderr:  # a line every 300 pictures, in virtual time
            taken = int(line.split()[-1].split("/")[0])
            with open(f"/proc/{record.pid}/status") as status:
                rss[taken] = next(int(l.split()[1]) for l in status if l.startswith("VmRSS:"))
            if taken == 2700:
                break
    # Kept in memory, the 1800 pictures between would take 11 MB.
    assert rss[2700] - rss[900] < 2048, rss
