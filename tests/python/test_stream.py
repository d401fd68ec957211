"""The camera's stream: pictures read in a background thread, against the emulated sensor."""

from __future__ import annotations

import threading
import time

import numpy as np
import pytest

from conftest import emulated_env, run_python
from qir7311 import BusSource, Camera, EndOfRecording, EndOfStream, Picture, Recording, RecordedSource, RecordingSource


def bits(values) -> np.ndarray:
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def take(stream, count: int) -> list[Picture]:
    return [stream.get(timeout=10) for _ in range(count)]


def test_pictures_come_in_order_and_equal_the_cameras_own(sensor):
    source = RecordingSource(BusSource())
    with Camera(source=source) as camera, camera.stream(queue_size=100) as stream:
        pictures = take(stream, 6)
    assert [p.frames for p in pictures] == [(2 * i, 2 * i + 1) for i in range(6)]
    assert all(a.timestamp < b.timestamp for a, b in zip(pictures, pictures[1:]))
    assert {p.dropped for p in pictures} == {0}
    # Each picture owns its array: later pictures do not write into earlier ones.
    assert not any(np.shares_memory(a.temperatures, b.temperatures) for a, b in zip(pictures, pictures[1:]))
    # The frames the stream read, computed again by read_frame, give the same pictures to the bit.
    recording = Recording(source.eeprom, np.array(source.frames), np.array(source.timestamps))
    with Camera(source=RecordedSource(recording)) as replay:
        for picture in pictures:
            np.testing.assert_array_equal(bits(picture.temperatures), bits(replay.read_frame()))
            assert picture.ambient == replay.ambient_temperature
    assert pictures[0].temperatures.shape == (24, 32) and pictures[0].temperatures.dtype == np.float32


@pytest.fixture(scope="module")
def session() -> Recording:
    """Twenty frames of the emulated sensor."""
    source = RecordingSource(BusSource())
    with Camera(source=source) as camera:
        for _ in range(10):
            camera.read_frame()
    return Recording(source.eeprom, np.array(source.frames), np.array(source.timestamps))


def test_the_camera_is_free_as_soon_as_its_stream_has_ended(session, monkeypatch):
    # The loop ends at the recording's end while the stream's thread is still
    # finishing (here for 50 ms; on a busy board whenever the scheduler says):
    # it has let the camera go, so the next read finds the end of the
    # recording, not a stream.
    from qir7311.stream import Stream

    run = Stream._run
    monkeypatch.setattr(Stream, "_run", lambda stream: (run(stream), time.sleep(0.05)))
    with Camera(source=RecordedSource(session)) as camera:
        stream = camera.stream(queue_size=100)
        assert len(list(stream)) == 10
        with pytest.raises(EndOfRecording):
            camera.read_frame()
        assert stream._thread.is_alive()  # the case this is about


def test_a_picture_and_a_stream_read_as_a_person_would_want(session):
    with Camera(source=RecordedSource(session)) as camera:
        stream = camera.stream(queue_size=100)
        picture = stream.get(timeout=10)
        pictures = list(stream)
    t = picture.temperatures
    assert repr(picture) == (
        f"Picture(24 x 32, {t.min():.2f} to {t.max():.2f} C, ambient {picture.ambient:.2f} C, "
        f"frames (0, 1), timestamp {picture.timestamp:.3f}, dropped 0)"
    )
    assert repr(stream) == "<Stream stopped, 20 frames read, queue of 100, dropped 0, overtaken 0, failed 0, damaged 0>"
    assert len(pictures) == 9


def test_a_slow_caller_loses_the_oldest_pictures_of_a_sensor_and_is_told(sensor):
    # A sensor measures on: the caller, not taking any for a while, finds the
    # newest two pictures and the count of those dropped before them.
    with Camera() as camera:
        stream = camera.stream(queue_size=2)
        deadline = time.monotonic() + 30
        while stream.frames_read < 16 and time.monotonic() < deadline:
            time.sleep(0.01)
        stream.stop(wait=True)
        dropped = stream.dropped
        pictures = list(stream)
    assert dropped >= 5 and len(pictures) == 2
    assert [p.dropped for p in pictures] == [dropped, dropped]
    assert pictures[1].frames[0] > pictures[0].frames[1]
    with pytest.raises(EndOfStream):
        stream.get(timeout=0)


def test_a_recording_waits_for_its_reader_and_delivers_every_picture(session):
    for source in (RecordedSource(session), RecordingSource(RecordedSource(session))):
        with Camera(source=source) as camera:
            stream = camera.stream(queue_size=2)
            time.sleep(0.2)  # a slow caller: the thread waits with two pictures queued
            assert stream.frames_read <= 6
            pictures = list(stream)
        assert [p.frames for p in pictures] == [(2 * i, 2 * i + 1) for i in range(10)]
        assert stream.dropped == 0
    # Iterating the camera itself, with the default queue, as a new user would.
    with Camera(source=RecordedSource(session)) as camera:
        assert len(list(camera)) == 10
    # Stopped while the thread waits for room: it ends at once.
    with Camera(source=RecordedSource(session, loop=True)) as camera:
        stream = camera.stream(queue_size=1)
        time.sleep(0.05)
        started = time.monotonic()
        stream.stop()
        assert not stream.running and time.monotonic() - started < 1


def test_stop_ends_the_stream_and_gives_the_camera_back(sensor):
    stream = sensor.stream()
    take(stream, 1)
    with pytest.raises(RuntimeError, match="streaming"):
        sensor.read_frame()
    with pytest.raises(RuntimeError, match="streams already"):
        sensor.stream()
    stream.stop()
    stream.stop()
    assert not stream.running
    with pytest.raises(EndOfStream):
        while True:  # what was queued before the stop, then the end
            stream.get(timeout=0)
    assert sensor.read_frame().shape == (24, 32)
    # Iterating on the camera runs a stream as long as the loop does.
    for picture in sensor:
        assert isinstance(picture, Picture)
        break
    assert sensor.read_frame().shape == (24, 32)


def test_settings_change_while_streaming_and_no_picture_mixes_them(sensor):
    sensor.pattern = "chess"
    source = RecordingSource(BusSource())
    with Camera(source=source) as camera, camera.stream(queue_size=1000) as stream:
        before = take(stream, 2)
        changer = threading.Thread(target=setattr, args=(camera, "pattern", "interleaved"))
        changer.start()
        changer.join()
        # In virtual time the thread may have queued many pictures of the old
        # pattern meanwhile: take them all, and some read after the change.
        changed_at = stream.frames_read + 1
        after = take(stream, 6)
        while after[-1].frames[0] <= changed_at:
            after += take(stream, 1)
    control = [int(words[832]) for words in source.frames]
    for picture in before + after:
        first, second = picture.frames
        assert control[first] == control[second]
    patterns = [(control[p.frames[0]] >> 12) & 1 for p in after]
    assert patterns[-1] == 0 and all(a >= b for a, b in zip(patterns, patterns[1:]))


# Runs in a fresh process with a faulty emulated sensor: the figures as JSON.
STREAM_UNTIL_FAILURE = """
import json, threading, time
from qir7311 import Camera, I2CError
camera = Camera()
stream = camera.stream(queue_size=100)
while stream.running:
    time.sleep(0.01)
pictures, raised = 0, None
try:
    for picture in stream:
        pictures += 1
except I2CError as exc:
    raised = {"class": type(exc).__name__, "thread": threading.current_thread().name, "after": exc.after_calibration}
# The camera is free again, and reads once the dead stretch's last transfers have failed.
for _ in range(200):
    try:
        shape = list(camera.read_frame().shape)
        break
    except I2CError:
        shape = None
print(json.dumps({"pictures": pictures, "raised": raised, "read": stream.frames_read, "shape": shape}))
"""


def test_an_acquisition_error_reaches_the_caller_after_the_pictures_before_it():
    # In virtual time the library polls the status register some 4000 times a
    # frame: the bus dies at transfer 40000, after a few pictures. (The stream
    # retries a transfer that fails alone, ten times in a row with a few
    # transfers each: a hundred in a row are a dead bus.)
    dead = ",".join(f"fail-transfer={40000 + k}" for k in range(100))
    result = run_python(STREAM_UNTIL_FAILURE, emulated_env(fault=dead))
    assert result["raised"] == {"class": "I2CError", "thread": "MainThread", "after": True}
    assert result["pictures"] == result["read"] // 2 > 2
    assert result["shape"] == [24, 32]


WAIT_FOR_NOTHING = """
import json, time
from qir7311 import Camera
camera = Camera()
waits = {}
for name, call in (("read_frame", lambda: camera.read_frame(timeout=0.3)),
                   ("get", lambda: camera.stream().get(timeout=0.3))):
    start = time.monotonic()
    try:
        call()
    except TimeoutError:
        waits[name] = time.monotonic() - start
camera.close()
print(json.dumps(waits))
"""


def test_waits_end_at_their_timeout_when_the_sensor_measures_nothing():
    waits = run_python(WAIT_FOR_NOTHING, emulated_env(fault="no-new-data"))
    # The library alone would wait 5 s for new data.
    assert set(waits) == {"read_frame", "get"}
    assert all(0.3 <= wait < 2 for wait in waits.values()), waits


STOP_WHILE_WAITING = """
import json, time
from qir7311 import Camera
camera = Camera()
camera.refresh_rate = 0
stream = camera.stream()
time.sleep(0.5)
start = time.monotonic()
stream.stop()
print(json.dumps({"stop": time.monotonic() - start, "read": stream.frames_read}))
"""


def test_stop_does_not_wait_for_the_next_measurement():
    # In real time at code 0 the sensor completes a measurement every 2 s; the
    # stream's thread sleeps until shortly before the next and wakes to stop.
    # Where starting takes long (Python under qemu), a measurement may complete
    # before the stream starts and the next within the half second: two reads,
    # and still a thread that waits rather than polls.
    result = run_python(STOP_WHILE_WAITING, emulated_env(realtime="1", bus_hz="1000000"))
    assert result["read"] <= 2 and result["stop"] < 1.0, result
