"""The acquisition engine's picture in one call against today's path: the
temperatures of ``Camera.read_frame`` bit for bit, live on the emulated sensor
and replayed from a recording of it, with the same library's entry points."""

from __future__ import annotations

import math
import os
from pathlib import Path

import cffi
import numpy as np
import pytest

from conftest import BUILD, LIBRARY, PYTHON_DIR
from qir7311 import BusSource, Camera, Recording, RecordedSource, RecordingSource

ENGINE = Path(os.environ.get("QIR7311_ACQUISITION_LIBRARY", BUILD / "libqir7311_acquisition.so"))

# The engine's declarations that the picture needs, as its header has them.
ENGINE_DECLARATIONS = """
typedef struct qir7311_entry_points {
    int (*I2CRead)(uint8_t, uint16_t, uint16_t, uint16_t *);
    int (*I2CWrite)(uint8_t, uint16_t, uint16_t);
    int (*GetFrameData)(uint8_t, uint16_t *);
    int (*GetRefreshRate)(uint8_t);
    int (*SetRefreshRate)(uint8_t, uint8_t);
    int (*GetCurResolution)(uint8_t);
    int (*SetResolution)(uint8_t, uint8_t);
    int (*GetCurMode)(uint8_t);
    int (*SetChessMode)(uint8_t);
    int (*SetInterleavedMode)(uint8_t);
    float (*GetTa)(uint16_t *, const paramsQIR7311 *);
    void (*CalculateTo)(uint16_t *, const paramsQIR7311 *, float, float, float *);
    void (*BadPixelsCorrection)(uint16_t *, float *, int, paramsQIR7311 *);
} qir7311_entry_points;
typedef struct qir7311_frame_pair {
    uint16_t words[2][834];
    uint64_t numbers[2];
    double timestamp;
    double monotonic;
    uint32_t generation;
} qir7311_frame_pair;
int qir7311_picture(const qir7311_entry_points *library, const qir7311_frame_pair *pair,
                    const paramsQIR7311 *params, float emissivity, float tr, const uint16_t *repair,
                    float *result, float *ambient);
"""


class Engine:
    """The engine's picture over the entry points of the library this process uses."""

    def __init__(self):
        self.ffi = cffi.FFI()
        self.ffi.cdef((PYTHON_DIR / "qir7311" / "qir7311.h").read_text())
        self.ffi.cdef(ENGINE_DECLARATIONS)
        self.lib = self.ffi.dlopen(str(LIBRARY))  # the same mapping as the package's
        self.engine = self.ffi.dlopen(str(ENGINE))
        self.entry_points = self.ffi.new("qir7311_entry_points *")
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
