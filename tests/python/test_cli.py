"""The qir7311 command-line tool, run as a user runs it (each command in its own process)."""

from __future__ import annotations

import numpy as np
import pytest
from PIL import Image

from conftest import EMULATOR, clean_env, run_cli, write_eeprom
from qir7311 import colormap, render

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


def test_snapshot_shows_the_hot_spot_where_the_scene_has_it(tmp_path, hot_scene):
    png, npy, csv = tmp_path / "shot.png", tmp_path / "shot.npy", tmp_path / "shot.csv"
    # The emulator is found beside the library here, not through QIR7311_EMU_LIBRARY.
    done = run_cli("snapshot", "--emulate", "--scene", str(hot_scene), "-e", "1", "--scale", str(SCALE),
                   "-o", str(png), "--npy", str(npy), "--csv", str(csv), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    summary = dict(line.split(None, 1) for line in done.stdout.splitlines()[1:])
    assert set(summary) == {"ambient", "min", "max", "centre"}
    assert abs(float(summary["max"].split()[0]) - 70) < 1 and abs(float(summary["centre"].split()[0]) - 25) < 1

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


def test_watch_draws_live_colour_pictures(tmp_path):
    done = run_cli("watch", "--emulate", "--frames", "2", env=emulator_env(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    frames = done.stdout.split("\x1b[H")[1:]
    assert len(frames) == 2
    lines = frames[-1].split("\n")
    picture_lines = [line for line in lines if render.UPPER_HALF_BLOCK in line]
    assert len(picture_lines) == 12  # 24 rows, two to a line
    assert all(line.count("\x1b[38;2;") == 32 and line.count("48;2;") >= 32 for line in picture_lines)
    assert "pictures/s" in frames[-1] and "centre" in frames[-1] and "[2]" in frames[-1]
    assert done.stdout.endswith("\x1b[0m\x1b[?25h\n")  # cursor and colours restored


def test_info_reports_settings_and_calibration(tmp_path):
    done = run_cli("info", "--emulate", "--refresh-rate", "4", env=emulator_env(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    info = {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in done.stdout.splitlines())}
    assert info["refresh-rate code"] == "4"
    assert info["readout pattern"] == "chess" and info["calibration pattern"] == "chess"
    assert info["broken pixels"] == "283 (row 8, column 27)" and info["outlier pixels"] == "456 (row 14, column 8)"
    assert info["calibration"] == "valid"
    assert info["supply voltage"].endswith(" V") and info["ambient"].endswith(" C")


def test_record_then_replay_offline_reproduces_the_temperatures(tmp_path):
    session = tmp_path / "session.npz"
    done = run_cli("record", "--emulate", "--frames", "3", "-o", str(session), env=emulator_env(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "recording pictures 3/3" in done.stderr
    with np.load(session) as archive:
        recorded = archive["temperatures"]
        frames = archive["frames"]
        assert archive["eeprom"].shape == (832,) and len(archive["timestamps"]) == len(frames)
    assert recorded.shape == (3, 24, 32) and frames.shape[1] == 834

    # Offline: no emulator and no I2C adapter on this machine.
    replayed = tmp_path / "replayed.npy"
    done = run_cli("replay", str(session), "--npy", str(replayed), "-o", str(tmp_path / "r.png"), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "identical to the recorded temperatures, bit for bit" in done.stdout
    np.testing.assert_array_equal(np.load(replayed).view(np.uint32), recorded.view(np.uint32))
    assert Image.open(tmp_path / "r.png").size == render.png_size(20)

    done = run_cli("replay", str(session), "-q", "-e", "0.5", "--npy", str(replayed), cwd=tmp_path)
    assert done.returncode == 0 and "not compared" in done.stdout
    assert np.abs(np.load(replayed) - recorded).max() > 1

    # A recording whose frames were changed does not pass for the original.
    with np.load(session) as archive:
        contents = {name: archive[name] for name in archive.files}
    contents["frames"][1, 100] ^= 0x0100
    np.savez(tmp_path / "changed.npz", **contents)
    done = run_cli("replay", str(tmp_path / "changed.npz"), "-q", cwd=tmp_path)
    assert done.returncode == 1 and "DIFFERS" in done.stdout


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
        (["watch", "--emulate", "--frames", "1"], {"fault": "overtake"}, "no consistent frame"),
        (["replay", "no-such-recording.npz"], None, "no-such-recording.npz"),
    ],
    ids=["missing-device", "no-adapter", "wrong-address", "invalid-eeprom", "overtaken", "missing-recording"],
)
def test_errors_are_one_clear_line(tmp_path, invalid_eeprom, args, settings, message):
    args = [str(invalid_eeprom) if a == "INVALID" else a for a in args]
    if args == ["info"]:
        args += ["--bus", "7"]  # no such adapter here
    env = clean_env() if settings is None else emulator_env(**settings)
    done = run_cli(*args, env=env, cwd=tmp_path)
    assert done.returncode == 1
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("qir7311: error: ") and message in lines[0], done.stderr


def test_emulator_options_need_emulate(tmp_path, hot_scene):
    done = run_cli("snapshot", "--scene", str(hot_scene), cwd=tmp_path)
    assert done.returncode == 2 and "--emulate" in done.stderr
