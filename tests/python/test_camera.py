"""The Camera against the emulated sensor, through the real library."""

from __future__ import annotations

import inspect
import pydoc
import shutil
import subprocess

import numpy as np
import pytest

import qir7311
from conftest import LIBRARY, PYTHON, PYTHON_DIR, REFERENCE, clean_env, emulated_env, frame_reads, run_python
from qir7311 import BusSource, Camera, Recording, RecordedSource, RecordingSource, _library
from qir7311._library import ffi

# The built-in calibration of the emulated sensor lists these.
BROKEN, OUTLIER = 283, 456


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
        [*REFERENCE, str(eeprom), str(frames), repr(emissivity), tr_arg, "1" if repair else "0"],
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


def test_a_frame_of_no_subpage_raises(sensor):
    sensor.read_frame()
    frames = np.array(sensor.frames)
    frames[1, 833] = 2
    recording = Recording(sensor.eeprom, frames, np.zeros(2))
    with Camera(source=RecordedSource(recording)) as camera:
        with pytest.raises(qir7311.QIR7311Error, match="subpage word .833. holds 2"):
            camera.read_frame()
    with Camera(source=RecordedSource(recording)) as camera, camera.stream() as stream:
        with pytest.raises(qir7311.QIR7311Error, match="subpage word .833. holds 2"):
            stream.get(timeout=10)


# A recorder around the bus: read_frame twice, then a stream (in the camera's
# Python thread, a recorder being no bus) for three pictures.
CUT_READ = """
import json
import numpy as np
from qir7311 import BusSource, Camera, FrameDamagedError, RecordingSource
source = RecordingSource(BusSource())
outcomes = []
with Camera(source=source) as camera:
    for _ in range(2):
        try:
            outcomes.append(bool(np.isfinite(camera.read_frame()).all()))
        except FrameDamagedError as exc:
            outcomes.append(str(exc))
    with camera.stream(queue_size=100) as stream:
        pictures = [stream.get(timeout=30) for _ in range(3)]
        counts = {"damaged": stream.damaged, "engine": stream._engine is not None}
frames = np.array(source.frames)
print(json.dumps({
    "outcomes": outcomes, **counts, "pairs": [list(p.frames) for p in pictures],
    "finite": all(bool(np.isfinite(p.temperatures).all()) for p in pictures),
    "supply": int(frames[:, 810].min()), "controls": sorted(set(frames[:, 832].tolist())),
}))
"""


# One read cut short per session, reported whole by the adapter (the driver's
# buffer holds zeros after the cut; a cut read also ends early, so the reads
# after it fall elsewhere on the wire): frame 1's RAM read, in read_frame, or
# frame 6's control register read, the stream's third frame.
@pytest.mark.parametrize(
    "frame, read, outcomes, damaged",
    [(1, 0, ["cut short", True], 0), (6, 1, [True, True], 1)],
)
def test_a_frame_of_a_read_cut_short_is_refused_and_never_recorded(frame, read, outcomes, damaged):
    transfer = frame_reads()[frame][read]
    result = run_python(CUT_READ, emulated_env(fault=f"truncated-read={transfer}"))
    for outcome, expected in zip(result["outcomes"], outcomes):
        assert outcome is True if expected is True else expected in outcome
    assert result["damaged"] == damaged and not result["engine"]
    assert all(b - a == 1 for a, b in result["pairs"]) and result["finite"]
    # The recorder kept only the frames that became pictures.
    assert result["supply"] > 0 and result["controls"] == [0x1901]


@pytest.mark.parametrize(
    "damage, cause",
    [
        (lambda w: w.__setitem__(slice(416, 832), 0), "cut short"),
        (lambda w: w.__setitem__(slice(810, 832), 0), "cut short"),
        (lambda w: w.__setitem__(832, w[832] & 0xFF00), "control register 1 (word 832) holds 0x1900"),
        (lambda w: w.__setitem__(833, 2), "subpage word (833) holds 2"),
        # Past the supply word a cut loses nothing the measurement reads.
        (lambda w: w.__setitem__(slice(811, 832), 0), None),
        (lambda w: w.__setitem__(slice(0, 384), 0), None),
    ],
)
def test_the_frame_check_names_what_the_sensor_cannot_deliver(sensor, damage, cause):
    from qir7311 import frame

    sensor.read_frame()
    words = sensor.frames[0]
    damage(words)
    found = frame.damage(words, 0x1901)
    assert found is None if cause is None else cause in found


def test_clean_frames_are_never_refused(sensor):
    from qir7311 import frame

    # Every resolution and pattern shapes the auxiliary words, and the noise and
    # the scene the pixels: a recorder's frames of each, all sound.
    source = RecordingSource(sensor.source)
    with Camera(source=source) as camera:
        for resolution in range(4):
            for pattern in ("chess", "interleaved"):
                camera.resolution, camera.pattern = resolution, pattern
                for _ in range(6):
                    camera.read_frame()
    for words in source.frames:
        assert frame.damage(words, int(words[832])) is None
    assert len({int(words[832]) for words in source.frames}) == 8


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


def wait_for_an_unread_measurement():
    """Poll the status register until a measurement has completed that nobody read."""
    lib, status = _library.load(), ffi.new("uint16_t[1]")
    for _ in range(100_000):
        assert lib.I2CRead(0x33, 0x8000, 1, status) == 0
        if status[0] & 0x0008:
            return
    raise AssertionError("no measurement completed")


def count_frames(camera) -> list[int]:
    """Count the frames that the camera's bus source acquires from the sensor."""
    counted, acquire = [0], camera.source._get_frame_data

    def counting(*args):
        counted[0] += 1
        return acquire(*args)

    camera.source._get_frame_data = counting
    return counted


@pytest.mark.parametrize("waiting", [False, True], ids=["measuring", "measurement-waiting"])
@pytest.mark.parametrize("name, value", [("resolution", 0), ("resolution", 3), ("pattern", "interleaved"), ("refresh_rate", 4)])
def test_the_first_picture_after_a_setting_change_is_measured_with_it(sensor, name, value, waiting):
    # Frames measured before a resolution or pattern change read visibly wrong
    # (centre 15.9 C, not 22 C); a refresh rate changes no reading, only the
    # number of frames dropped (next test).
    sensor.refresh_rate, sensor.resolution, sensor.pattern = 2, 2, "chess"
    sensor.read_frame()
    if waiting:
        wait_for_an_unread_measurement()
    setattr(sensor, name, value)
    first = sensor.read_frame()
    np.testing.assert_array_equal(bits(first), bits(sensor.read_frame()))


@pytest.mark.parametrize(
    "name, value, waiting, frames",
    [
        ("refresh_rate", 2, True, 2),  # the value it holds: nothing dropped
        ("refresh_rate", 4, False, 3),  # the measurement under way is dropped
        ("refresh_rate", 4, True, 4),  # and the one waiting unread
        ("resolution", 3, False, 3),
        ("pattern", "interleaved", True, 4),
    ],
)
def test_a_setting_change_drops_only_the_frames_measured_before_it(sensor, name, value, waiting, frames):
    sensor.refresh_rate, sensor.resolution, sensor.pattern = 2, 2, "chess"
    sensor.read_frame()
    counted = count_frames(sensor)
    if waiting:
        wait_for_an_unread_measurement()
    setattr(sensor, name, value)
    if frames == 2:
        sensor.frames  # unchanged: the picture held so far is kept
    else:
        with pytest.raises(ValueError, match="settings changed"):
            sensor.frames
    sensor.read_frame()
    assert counted[0] == frames


def test_one_bus_per_process(sensor):
    with Camera(bus="/dev/i2c-1"), Camera(bus=1):
        pass
    with pytest.raises(ValueError, match="/dev/i2c-1"):
        Camera(bus=2)


@pytest.mark.parametrize(
    "use",
    [
        lambda c: c.read_frame(),
        lambda c: c.read_subpage(),
        lambda c: c.compensated_image(),
        lambda c: c.frames,
        lambda c: c.ambient_temperature,
        lambda c: c.supply_voltage,
        lambda c: c.refresh_rate,
        lambda c: c.resolution,
        lambda c: c.pattern,
        lambda c: setattr(c, "refresh_rate", 3),
        lambda c: setattr(c, "resolution", 1),
        lambda c: setattr(c, "pattern", "interleaved"),
    ],
    ids=[
        "read_frame", "read_subpage", "compensated_image", "frames", "ambient", "supply",
        "get-refresh-rate", "get-resolution", "get-pattern", "set-refresh-rate", "set-resolution", "set-pattern",
    ],
)
def test_a_closed_camera_refuses_the_bus_and_its_frames(use):
    camera = Camera()
    camera.read_frame()  # frames held, so nothing needs the bus to answer
    camera.close()
    camera.close()
    with pytest.raises(ValueError, match="^the camera is closed$"):
        use(camera)
    assert camera.emissivity == 0.95 and camera.eeprom.shape == (832,)  # no bus, no frame: still there


def test_help_shows_the_default_address_in_hex():
    assert "address: 'int' = 0x33," in pydoc.render_doc(Camera)
    assert inspect.signature(Camera).parameters["address"].default == 0x33


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("reflected_temperature", "25", TypeError),
        ("reflected_temperature", float("nan"), ValueError),
        ("reflected_temperature", float("inf"), ValueError),
        ("reflected_temperature", 1e30, ValueError),
        ("reflected_temperature", -300, ValueError),
        ("reflected_temperature", -273.15, ValueError),
        ("emissivity", float("nan"), ValueError),
        ("emissivity", "0.9", TypeError),
        ("emissivity", None, TypeError),
        ("emissivity", 1.0001, ValueError),
    ],
)
def test_optics_refuse_what_is_not_a_temperature_or_an_emissivity(sensor, name, value, error):
    message = "reflected temperature" if name == "reflected_temperature" else "emissivity"
    with pytest.raises(error, match=message):
        setattr(sensor, name, value)
    with pytest.raises(error, match=message):
        Camera(**{name: value})
    assert (sensor.emissivity, sensor.reflected_temperature) == (0.95, None)
    sensor.emissivity, sensor.reflected_temperature = np.float32(0.5), -273
    assert (sensor.emissivity, sensor.reflected_temperature) == (0.5, -273.0)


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
        return subprocess.run([*PYTHON, "-c", probe], env=env, capture_output=True, text=True, check=True).stdout.strip()

    assert found() == str(repo / "build" / "libqir7311.so")
    (repo / "build" / "libqir7311.so").unlink()
    assert found() == str(repo / "build-other" / "libqir7311.so")
    shutil.copy(LIBRARY, repo / "python" / "qir7311" / "libqir7311.so")
    assert found() == str(repo / "python" / "qir7311" / "libqir7311.so")
    env["QIR7311_LIBRARY"] = str(tmp_path / "nowhere.so")
    failed = subprocess.run([*PYTHON, "-c", probe], env=env, capture_output=True, text=True)
    assert failed.returncode != 0 and "QIR7311_LIBRARY" in failed.stderr


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("refresh_rate", "3", TypeError, "refresh-rate code must be a whole number"),
        ("refresh_rate", 3.0, TypeError, "refresh-rate code must be a whole number"),
        ("refresh_rate", True, TypeError, "refresh-rate code must be a whole number"),
        ("refresh_rate", 8, ValueError, "refresh-rate code must be 0 to 7, not 8"),
        ("refresh_rate", -1, ValueError, "refresh-rate code must be 0 to 7, not -1"),
        ("refresh_rate_hz", "4", TypeError, "refresh rate in Hz must be a number"),
        ("refresh_rate_hz", 3, ValueError, "one of 0.5, 1, 2, 4, 8, 16, 32, 64 Hz, not 3"),
        ("resolution", "1", TypeError, "resolution code must be a whole number"),
        ("resolution", 4, ValueError, "resolution code must be 0 to 3, not 4"),
        ("pattern", 1, TypeError, 'pattern must be "chess" or "interleaved"'),
        ("pattern", "diagonal", ValueError, 'pattern must be "chess" or "interleaved"'),
        ("retries", -1, ValueError, "retries must not be negative"),
        ("retries", 1.5, TypeError, "retries must be a whole number"),
        ("repair", 1, TypeError, "repair must be True or False"),
    ],
)
def test_settings_refuse_wrong_types_and_values_by_name(sensor, name, value, error, message):
    before = sensor.refresh_rate, sensor.resolution, sensor.pattern, sensor.retries, sensor.repair
    with pytest.raises(error, match=message):
        setattr(sensor, name, value)
    assert (sensor.refresh_rate, sensor.resolution, sensor.pattern, sensor.retries, sensor.repair) == before


def test_the_refresh_rate_reads_and_sets_in_hz_and_by_name(sensor):
    sensor.refresh_rate_hz = 16
    assert sensor.refresh_rate == 5 and sensor.refresh_rate is qir7311.RefreshRate.HZ_16
    sensor.refresh_rate = qir7311.RefreshRate.HZ_0_5
    assert (sensor.refresh_rate_hz, sensor.refresh_rate.period) == (0.5, 2.0)
    sensor.refresh_rate = np.int64(6)
    assert f"{sensor.refresh_rate}" == "6" and sensor.refresh_rate_hz == 32.0
    with pytest.raises(TypeError, match="the I2C address must be a whole number"):
        Camera("0x33")
