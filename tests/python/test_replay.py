"""``qir7311 replay``: a recording computed again through the library, bit for bit,
and a damaged one told in one line."""

from __future__ import annotations

import io
import json
import os
import zipfile

import numpy as np
import pytest
from PIL import Image

from conftest import one_error_line, run_cli
from qir7311 import cli, outputs, render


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
    from qir7311 import Recording, recording_stream

    monkeypatch.setattr(recording_stream, "PART_PICTURES", 2)  # the three pictures in two parts
    assert [len(part.temperatures) for part in Recording.parts(session)] == [2, 1]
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
