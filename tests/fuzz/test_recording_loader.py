"""The recording loader on damaged and hostile files: a seeded random loop.

Each case starts from a valid recording, archive or stream, and damages it, either as bytes (flips,
cuts, splices of the archive) or as contents (arrays of another type, shape or
value; metadata of another type; subpage words other than 0 or 1). Whatever
the file, ``Recording.load`` either refuses it with one ValueError that names
the file, or returns a recording that a replay can use as it stands.

QIR7311_FUZZ_RUNS (default 400) or QIR7311_FUZZ_SECONDS sets how long the loop
runs, QIR7311_FUZZ_SEED (default 1) where it starts; scripts/fuzz runs it long.
"""

from __future__ import annotations

import io
import json
import os
import re
import time

import numpy as np

from qir7311.recording import Recording, StreamWriter
from qir7311.recording_metadata import FIELDS, FORMAT_VERSION, STREAM_VERSION


def valid_recording(rng: np.random.Generator) -> Recording:
    frames = rng.integers(0, 0x10000, size=(int(rng.integers(1, 5)), 834), dtype=np.uint16)
    frames[:, 833] = np.arange(len(frames)) % 2
    temperatures = rng.normal(25, 5, size=(len(frames) // 2, 24, 32)).astype(np.float32)
    metadata = {"source": "test", "emissivity": 0.95, "reflected_temperature": None, "repair": True}
    return Recording(
        rng.integers(0, 0x10000, size=832, dtype=np.uint16),
        frames,
        np.arange(len(frames), dtype=np.float64),
        metadata,
        temperatures if len(temperatures) else None,
    )


def arrays_of(recording: Recording) -> dict[str, np.ndarray]:
    with np.load(io.BytesIO(recording.to_bytes())) as archive:
        return {name: archive[name] for name in archive.files}


HOSTILE_VALUES = [
    np.zeros(0, dtype=np.uint16),
    np.zeros((2, 834), dtype=np.int64) - 1,
    np.full((1, 834), 0x10000, dtype=np.int64),
    np.zeros((3, 834), dtype=np.float32),
    np.zeros((2, 833), dtype=np.uint16),
    np.zeros(832, dtype=np.uint8),
    np.array("text"),
    np.array(3.5),
    np.array([b"bytes"]),
    np.zeros((0, 834), dtype=np.uint16),
    np.zeros((2, 24, 32), dtype=np.int16),
    np.array([np.nan, np.inf]),
]
HOSTILE_METADATA = [None, 1, "x", [], {}, True, -1e308, float("nan"), 2, "0.95", {"a": 1}]


def damage_contents(rng: np.random.Generator, arrays: dict[str, np.ndarray]) -> bytes:
    arrays = dict(arrays)
    kind = int(rng.integers(0, 5))
    names = sorted(arrays)
    if kind == 0:  # an array replaced by another of any type and shape
        arrays[names[int(rng.integers(len(names)))]] = HOSTILE_VALUES[int(rng.integers(len(HOSTILE_VALUES)))]
    elif kind == 1:  # an array left out
        del arrays[names[int(rng.integers(len(names)))]]
    elif kind == 2:  # subpage words other than 0 or 1
        frames = arrays["frames"].copy()
        frames[int(rng.integers(len(frames))), 833] = int(rng.integers(0, 0x10000))
        arrays["frames"] = frames
    else:  # metadata fields of any type, or metadata that is no object
        metadata = json.loads(str(arrays["metadata"]))
        for name in rng.choice(sorted(FIELDS) + ["format"], size=int(rng.integers(1, 3))):
            metadata[str(name)] = HOSTILE_METADATA[int(rng.integers(len(HOSTILE_METADATA)))]
        if kind == 4 and rng.random() < 0.3:
            metadata = HOSTILE_METADATA[int(rng.integers(len(HOSTILE_METADATA)))]
        arrays["metadata"] = np.array(json.dumps(metadata))
    buffer = io.BytesIO()
    (np.savez_compressed if rng.random() < 0.5 else np.savez)(buffer, **arrays)
    return buffer.getvalue()


def damage_bytes(rng: np.random.Generator, data: bytes) -> bytes:
    data = bytearray(data)
    for _ in range(int(rng.integers(1, 4))):
        kind = int(rng.integers(0, 4))
        where = int(rng.integers(0, max(len(data), 1)))
        if kind == 0:
            data[where : where + 1] = bytes([int(rng.integers(256))])
        elif kind == 1:
            del data[where:]
        elif kind == 2:
            data[where:where] = rng.bytes(int(rng.integers(1, 64)))
        else:
            length = int(rng.integers(1, 200))
            data[where : where + length] = bytes(length)
    return bytes(data)


def check_usable(recording: Recording, version: int = FORMAT_VERSION) -> None:
    """What a replay relies on, without looking again."""
    assert recording.eeprom.dtype == np.uint16 and recording.eeprom.shape == (832,)
    frames = recording.frames
    assert frames.dtype == np.uint16 and frames.ndim == 2 and frames.shape[1] == 834 and len(frames) > 0
    assert np.all(frames[:, 833] <= 1)
    assert recording.timestamps.dtype == np.float64 and recording.timestamps.shape == (len(frames),)
    metadata = recording.metadata
    assert isinstance(metadata, dict) and metadata["format"] == version
    for name, (valid, _) in FIELDS.items():
        assert name not in metadata or valid(metadata[name]), name
    if recording.temperatures is not None:
        assert recording.temperatures.dtype.kind == "f" and recording.temperatures.shape[1:] == (24, 32)


def test_the_loader_refuses_or_returns_a_usable_recording(tmp_path):
    seed = int(os.environ.get("QIR7311_FUZZ_SEED", "1"))
    seconds = os.environ.get("QIR7311_FUZZ_SECONDS")
    runs = None if seconds else int(os.environ.get("QIR7311_FUZZ_RUNS", "400"))
    deadline = time.monotonic() + float(seconds) if seconds else None
    rng = np.random.default_rng(seed)
    path = tmp_path / "case.npz"
    done = loaded = 0
    outcomes: dict[str, int] = {}
    while (runs is None or done < runs) and (deadline is None or time.monotonic() < deadline):
        arrays = arrays_of(valid_recording(rng))
        data = damage_contents(rng, arrays)
        if rng.random() < 0.5:
            data = damage_bytes(rng, data)
        path.write_bytes(data)
        try:
            recording = Recording.load(path)
        except ValueError as exc:
            message = str(exc)
            assert message.startswith(f"{path}: ") and "\n" not in message, (done, message)
            reason = re.split(r"[(:;]", message[len(str(path)) + 2 :])[0].strip()
            outcomes[reason] = outcomes.get(reason, 0) + 1
        else:
            check_usable(recording)
            loaded += 1
        done += 1
    print(f"\nrecording loader: {done} cases from seed {seed}, {loaded} loaded, refused: {outcomes}")
    assert done > 0 and loaded > 0 and len(outcomes) > 3


def stream_of(rng: np.random.Generator, path) -> bytes:
    recording = valid_recording(rng)
    with StreamWriter(path) as writer:
        writer.begin(recording.eeprom, recording.metadata)
        for number in range(max(1, len(recording.frames) // 2)):
            frames = np.resize(recording.frames, (2, 834))
            writer.add(frames, [number, number + 0.5], rng.normal(25, 5, (24, 32)))
        writer.finish(stopped=None)
    return path.read_bytes()


def test_a_damaged_stream_is_refused_or_replays_the_pictures_before_the_damage(tmp_path):
    rng = np.random.default_rng(int(os.environ.get("QIR7311_FUZZ_SEED", "1")))
    path = tmp_path / "case.qrec"
    loaded = refused = 0
    for _ in range(int(os.environ.get("QIR7311_FUZZ_RUNS", "400")) // 2):
        whole = Recording.load(path) if stream_of(rng, path) else None
        path.write_bytes(damage_bytes(rng, path.read_bytes()))
        try:
            recording = Recording.load(path)
        except ValueError as exc:
            assert str(exc).startswith(f"{path}: ") and "\n" not in str(exc)
            refused += 1
        else:
            check_usable(recording, STREAM_VERSION)
            # Damage inside a picture cuts the stream there: the pictures kept are the first ones, unchanged.
            kept = len(recording.temperatures)
            assert kept <= len(whole.temperatures)
            assert recording.frames.tobytes() == whole.frames[: 2 * kept].tobytes()
            loaded += 1
    assert loaded > 0 and refused > 0
