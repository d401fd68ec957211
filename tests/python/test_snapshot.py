"""``qir7311 snapshot``, run as a user runs it: one picture to an image and its exports."""

from __future__ import annotations

import os
import re
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

from conftest import REPO, emulated_env, one_error_line, run_cli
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


@pytest.mark.parametrize("suffix, kind", [(".jpg", "JPEG"), (".bmp", "BMP")])
def test_snapshot_writes_the_format_its_suffix_names(tmp_path, suffix, kind):
    path = tmp_path / f"shot{suffix}"
    done = run_cli("snapshot", "--emulate", "--scale", "2", "-o", str(path), env=emulated_env(preloaded=False))
    assert done.returncode == 0, done.stderr
    with Image.open(path) as image:
        assert image.format == kind and image.size == render.png_size(2)


def test_a_summary_is_over_the_finite_pixels_and_counts_the_others(tmp_path):
    # At an emissivity far below the scene's a third of the pixels, the
    # centre's among them, get no temperature.
    done = run_cli("snapshot", "--emulate", "--emissivity", "0.01", env=emulated_env(preloaded=False), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "nan" not in done.stdout and "inf" not in done.stdout
    assert lines[4] == "centre         n/a  (no finite pixel there)"
    assert re.fullmatch(r"not finite: \d+ of 768 pixels, left out of the above", lines[5])
    assert re.fullmatch(r"min +-?\d+\.\d\d C  at row \d+, column \d+", lines[2])
    # The live view's lines too.
    done = run_cli("watch", "--emulate", "--frames", "1", "--emissivity", "0.01", env=emulated_env(preloaded=False), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "centre n/a" in done.stdout and "nan" not in done.stdout


def test_a_directory_given_for_the_image_is_named_as_one(tmp_path):
    (tmp_path / "adir").mkdir()
    done = run_cli("snapshot", "--emulate", "-o", "adir", env=emulated_env(preloaded=False), cwd=tmp_path)
    assert done.returncode == 1
    assert one_error_line(done.stderr) == "qir7311: error: adir: cannot write there: is a directory"
    assert os.listdir(tmp_path) == ["adir"]


def test_the_main_commands_picture_is_not_tracked_by_git():
    if not (REPO / ".git").exists() or shutil.which("git") is None:
        pytest.skip("not a git checkout")
    done = subprocess.run(["git", "-C", str(REPO), "check-ignore", "-q", "snapshot.png"])
    assert done.returncode == 0, "snapshot.png, which scripts/demo writes, is not ignored"
