"""The Camera against the emulated sensor, through the real library."""

from __future__ import annotations

import shutil
import subprocess

import numpy as np
import pytest

import qir7311
from conftest import LIBRARY, PYTHON, PYTHON_DIR, REFERENCE, clean_env
from qir7311 import BusSource, Camera, Recording, RecordedSource, RecordingSource

# The built-in calibration of the emulated sensor lists these.
BROKEN, OUTLIER = 283, 456


@pytest.fixture
def sensor():
    """The process's emulated sensor, its settings restored after the test."""
    with Camera() as camera:
        saved = camera.refresh_rate, camera.resolution, camera.pattern
        yield camera
        camera.refresh_rate, camera.resolution, camera.pattern = saved


def record_live(pictures: int, **options):
    """Pictures, images, ambient and supply per picture, and the raw session."""
    source = RecordingSource(BusSource())
    results = []
    with Camera(source=source, **options) as camera:
        for _ in range(pictures):
            picture = camera.read_frame()
            results.append((picture, camera.compensated_image(), camera.ambient_temperature, camera.supply_voltage))
    return results, source


def reference(tmp_path, source, emissivity, tr, repair):
    eeprom = tmp_path / "eeprom.txt"
    frames = tmp_path / "frames.txt"
    eeprom.write_text("\n".join(f"{w:04x}" for w in source.eeprom) + "\n")
    frames.write_text("".join(" ".join(f"{w:04x}" for w in frame) + "\n" for frame in source.frames))
    tr_arg = "ambient" if tr is None else repr(tr)
    out = subprocess.run(
        [str(REFERENCE), str(eeprom), str(frames), repr(emissivity), tr_arg, "1" if repair else "0"],
        capture_output=True, text=True, check=True, env=clean_env(),
    ).stdout.split("\n")
    assert out[0] == "status 0"
    pictures, at = [], 1
    while at < len(out) and out[at].startswith("picture"):
        ta = float.fromhex(out[at + 1].split()[1])
        vdd = float.fromhex(out[at + 2].split()[1])
        to = np.array([float.fromhex(v) for v in out[at + 4 : at + 772]], dtype=np.float32)
        image = np.array([float.fromhex(v) for v in out[at + 773 : at + 1541]], dtype=np.float32)
        pictures.append((to.reshape(24, 32), image.reshape(24, 32), ta, vdd))
        at += 1541
    return pictures


def bits(values) -> np.ndarray:
    return np.asarray(values, dtype=np.float32).view(np.uint32)


@pytest.mark.parametrize(
    "pattern, emissivity, tr, repair",
    [
        ("chess", 0.95, None, True),
        ("interleaved", 0.95, None, True),
        ("chess", 1.0, 25.0, True),
        ("chess", 0.95, None, False),
    ],
)
def test_pictures_equal_the_cpp_library_bit_for_bit(tmp_path, sensor, pattern, emissivity, tr, repair):
    sensor.pattern = pattern
    live, source = record_live(3, emissivity=emissivity, reflected_temperature=tr, repair=repair)
    assert (int(source.frames[-1][832]) >> 12) & 1 == (pattern == "chess")
    expected = reference(tmp_path, source, emissivity, tr, repair)
    assert len(expected) == len(live) == 3
    for (picture, image, ta, vdd), (ref_picture, ref_image, ref_ta, ref_vdd) in zip(live, expected):
        assert picture.shape == (24, 32) and picture.dtype == np.float32
        np.testing.assert_array_equal(bits(picture), bits(ref_picture))
        np.testing.assert_array_equal(bits(image), bits(ref_image))
        assert (ta, vdd) == (ref_ta, ref_vdd)
    # The emulated scene is a room: the numbers must be temperatures, not noise.
    assert 0 < live[0][2] < 60 and 3.0 < live[0][3] < 3.6
    assert 0 < np.median(live[0][0]) < 60
    if repair:  # unrepaired, the broken pixel reads far off
        assert np.isfinite(live[0][0]).all() and -40 < live[0][0].min() < live[0][0].max() < 300


def test_repair_changes_exactly_the_listed_pixels(sensor):
    assert (sensor.broken_pixels, sensor.outlier_pixels) == ((BROKEN,), (OUTLIER,))
    _, source = record_live(1)
    recording = Recording(source.eeprom, np.array(source.frames), np.zeros(len(source.frames)))
    repaired = Camera(source=RecordedSource(recording)).read_frame()
    raw = Camera(source=RecordedSource(recording), repair=False).read_frame()
    changed = set(np.flatnonzero(repaired.ravel() != raw.ravel()).tolist())
    assert changed == {BROKEN, OUTLIER}


def test_a_recording_replays_to_the_same_pictures(tmp_path, sensor):
    live, source = record_live(3)
    path = tmp_path / "session.npz"
    Recording(source.eeprom, np.array(source.frames), np.array(source.timestamps), {"note": "test"}).save(path)
    loaded = Recording.load(path)
    assert loaded.metadata["note"] == "test"
    with Camera(source=RecordedSource(loaded)) as replay:
        for picture, image, ta, vdd in live:
            np.testing.assert_array_equal(bits(replay.read_frame()), bits(picture))
            np.testing.assert_array_equal(bits(replay.compensated_image()), bits(image))
            assert (replay.ambient_temperature, replay.supply_voltage) == (ta, vdd)
        with pytest.raises(qir7311.EndOfRecording):
            replay.read_frame()
        assert (replay.refresh_rate, replay.pattern) == (sensor.refresh_rate, sensor.pattern)
        with pytest.raises(qir7311.ReadOnlySettingError):
            replay.refresh_rate = 3


def test_not_a_recording(tmp_path):
    plain = tmp_path / "plain.npy"
    np.save(plain, np.zeros(3))
    garbage = tmp_path / "garbage.npz"
    garbage.write_bytes(b"not a zip file")
    for path in (plain, garbage, tmp_path / "missing.npz"):
        with pytest.raises(ValueError, match=str(path.name)):
            Recording.load(path)


def test_settings_are_read_back_from_the_sensor(sensor):
    sensor.refresh_rate, sensor.resolution, sensor.pattern = 5, 1, "interleaved"
    with Camera() as other:  # a second camera sees the sensor's registers, not a cache
        assert (other.refresh_rate, other.resolution, other.pattern) == (5, 1, "interleaved")
    for name, value in (("refresh_rate", 8), ("resolution", 4), ("pattern", "diagonal"), ("emissivity", 0.0)):
        with pytest.raises(ValueError):
            setattr(sensor, name, value)
    assert (sensor.refresh_rate, sensor.resolution, sensor.pattern) == (5, 1, "interleaved")


def test_one_bus_per_process(sensor):
    with Camera(bus="/dev/i2c-1"), Camera(bus=1):
        pass
    with pytest.raises(ValueError, match="/dev/i2c-1"):
        Camera(bus=2)


def test_a_closed_camera_refuses_to_read(sensor):
    sensor.close()
    sensor.close()
    with pytest.raises(ValueError, match="closed"):
        sensor.read_frame()


def test_library_search_order(tmp_path):
    """Beside the package first, then the repository's build trees."""
    repo = tmp_path / "repo"
    shutil.copytree(PYTHON_DIR / "qir7311", repo / "python" / "qir7311")
    for build in ("build", "build-other"):
        (repo / build).mkdir()
        shutil.copy(LIBRARY, repo / build / "libqir7311.so")
    env = clean_env(PYTHONPATH=str(repo / "python"))
    del env["QIR7311_LIBRARY"]
    probe = "from qir7311 import _library; _library.load(); print(_library.library_path())"

    def found():
        return subprocess.run([PYTHON, "-c", probe], env=env, capture_output=True, text=True, check=True).stdout.strip()

    assert found() == str(repo / "build" / "libqir7311.so")
    (repo / "build" / "libqir7311.so").unlink()
    assert found() == str(repo / "build-other" / "libqir7311.so")
    shutil.copy(LIBRARY, repo / "python" / "qir7311" / "libqir7311.so")
    assert found() == str(repo / "python" / "qir7311" / "libqir7311.so")
    env["QIR7311_LIBRARY"] = str(tmp_path / "nowhere.so")
    failed = subprocess.run([PYTHON, "-c", probe], env=env, capture_output=True, text=True)
    assert failed.returncode != 0 and "QIR7311_LIBRARY" in failed.stderr
