"""The acquisition engine from Python: its picture in one call against the
temperatures of ``Camera.read_frame`` bit for bit, live on the emulated sensor
and replayed from a recording of it; the stream on the bus riding over
transient faults and counting them."""

from __future__ import annotations

import math

import numpy as np
import pytest

from conftest import clean_env, emulated_env, frame_reads, run_python
from qir7311 import BusSource, Camera, Recording, RecordedSource, RecordingSource, _library
from qir7311._library import ffi


class Engine:
    """The engine's picture over the entry points of the library this process uses,
    with the package's declarations of both."""

    def __init__(self):
        self.ffi = ffi
        self.lib = _library.load()
        self.engine = _library.engine()
        assert self.engine is not None, "the engine's library was not found"
        self.entry_points = ffi.new("qir7311_entry_points *")
        for name in ("GetTa", "CalculateTo", "BadPixelsCorrection"):
            setattr(self.entry_points, name, getattr(self.lib, name))

    def picture(self, eeprom, frames, emissivity, tr, repair: list[int] | None):
        ffi = self.ffi
        params = ffi.new("paramsQIR7311 *")
        self.lib.ExtractParameters(ffi.from_buffer("uint16_t[]", np.ascontiguousarray(eeprom, dtype=np.uint16)), params)
        pair = ffi.new("qir7311_frame_pair *")
        for i, words in enumerate(frames):
            ffi.memmove(pair.words[i], np.ascontiguousarray(words, dtype=np.uint16).tobytes(), 834 * 2)
        result = np.empty(768, dtype=np.float32)
        ambient = ffi.new("float *")
        pixels = None if repair is None else np.array(repair + [0xFFFF], dtype=np.uint16)
        status = self.engine.qir7311_picture(
            self.entry_points, pair, params, emissivity, math.nan if tr is None else tr,
            ffi.NULL if pixels is None else ffi.from_buffer("uint16_t[]", pixels),
            ffi.from_buffer("float[]", result), ambient,
        )
        assert status == 0
        return result.reshape(24, 32), ambient[0]


@pytest.fixture(scope="module")
def engine():
    return Engine()


def bits(values) -> np.ndarray:
    return np.asarray(values, dtype=np.float32).view(np.uint32)


@pytest.mark.parametrize(
    "pattern, emissivity, tr, repair",
    [("chess", 0.95, None, True), ("interleaved", 0.95, None, True), ("chess", 0.9, 25.0, True), ("chess", 0.95, None, False)],
)
def test_one_call_gives_the_bits_of_read_frame_live_and_replayed(sensor, engine, pattern, emissivity, tr, repair):
    sensor.pattern = pattern
    source = RecordingSource(BusSource())
    options = dict(emissivity=emissivity, reflected_temperature=tr, repair=repair)
    with Camera(source=source, **options) as camera:
        live = [camera.read_frame() for _ in range(3)]
        pixels = list(camera.broken_pixels + camera.outlier_pixels) if repair else None
        ambient = camera.ambient_temperature
    recording = Recording(source.eeprom, np.array(source.frames), np.zeros(len(source.frames)))
    with Camera(source=RecordedSource(recording), **options) as replay:
        replayed = [replay.read_frame() for _ in range(3)]
    # read_frame takes the frames in pairs, in the order read.
    assert len(source.frames) == 6
    for i in range(3):
        result, ta = engine.picture(source.eeprom, source.frames[2 * i : 2 * i + 2], emissivity, tr, pixels)
        np.testing.assert_array_equal(bits(result), bits(live[i]))
        np.testing.assert_array_equal(bits(result), bits(replayed[i]))
    assert ta == ambient
    if repair:  # the emulated calibration lists a broken and an outlier pixel: the repair ran
        assert pixels and np.isfinite(result).all()


def test_the_bus_stream_is_the_engines_and_hands_the_bus_back(sensor):
    source = sensor.source
    sensor.emissivity = 0.9
    with sensor.stream(queue_size=64) as stream:
        assert stream._engine is not None and source.engine is stream._engine
        pictures = [stream.get(timeout=10) for _ in range(4)]
    assert source.engine is None and not stream.running
    assert [p.frames[1] - p.frames[0] for p in pictures] == [1, 1, 1, 1]
    assert all(a.frames[1] < b.frames[0] for a, b in zip(pictures, pictures[1:]))
    assert all(p.temperatures.shape == (24, 32) and 0 < np.median(p.temperatures) < 60 for p in pictures)
    # The camera's own settings of the moment: another emissivity, other temperatures.
    sensor.emissivity = 0.95
    with sensor.stream(queue_size=64) as stream:
        plain = stream.get(timeout=10)
    assert not np.array_equal(pictures[-1].temperatures, plain.temperatures)


# In a fresh process with transfers failing at random: about one frame read in
# five polls into a failed transfer (in virtual time a read polls some 4000
# times). The figures as JSON.
STREAM_OVER_FAULTS = """
import json
from qir7311 import Camera
with Camera() as camera, camera.stream(queue_size=1000) as stream:
    pictures = [stream.get(timeout=30) for _ in range(40)]
    counts = {"failed": stream.failed, "overtaken": stream.overtaken, "read": stream.frames_read}
print(json.dumps({**counts, "pairs": [list(p.frames) for p in pictures]}))
"""


def test_a_stream_rides_over_failed_transfers_and_counts_them():
    result = run_python(STREAM_OVER_FAULTS, emulated_env(fault="random=0.00005,5"))
    assert result["failed"] > 0 and result["overtaken"] == 0
    assert len(result["pairs"]) == 40 and all(b - a == 1 for a, b in result["pairs"])


STREAM_OVER_CUT_READS = """
import json
import numpy as np
from qir7311 import Camera
with Camera() as camera, camera.stream(queue_size=100) as stream:
    pictures = [stream.get(timeout=30) for _ in range(6)]
    counts = {"damaged": stream.damaged, "failed": stream.failed, "engine": stream._engine is not None}
print(json.dumps({**counts, "pairs": [list(p.frames) for p in pictures],
                  "finite": all(bool(np.isfinite(p.temperatures).all()) for p in pictures)}))
"""


def test_the_engine_rides_over_a_frame_of_a_read_cut_short_and_counts_it():
    # Frame 3's RAM read cut short, reported whole.
    cut = f"truncated-read={frame_reads()[3][0]}"
    result = run_python(STREAM_OVER_CUT_READS, emulated_env(fault=cut))
    assert result["engine"] and result["damaged"] == 1 and result["failed"] == 0
    assert all(b - a == 1 for a, b in result["pairs"]) and result["finite"]


# The variant of the library with the emulated sensor inside, nothing
# preloaded: the engine is found beside the library the package loaded.
STREAM_IN_PROCESS = """
import json
from qir7311 import Camera, _library, emulate
emulate.in_process(bus_hz=1000000)
with Camera() as camera, camera.stream() as stream:
    pictures = [stream.get(timeout=10) for _ in range(3)]
    used = stream._engine is not None
print(json.dumps({"engine": used, "frames": [list(p.frames) for p in pictures], "library": _library.library_path()}))
"""


def test_the_engine_streams_from_the_library_with_the_emulator_inside():
    env = clean_env()
    env.pop("QIR7311_ACQUISITION_LIBRARY", None)
    result = run_python(STREAM_IN_PROCESS, env)
    assert result["library"].endswith("libqir7311_emulated.so")
    assert result["engine"] and all(b - a == 1 for a, b in result["frames"])
