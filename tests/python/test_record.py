"""``qir7311 record``: what a recording keeps on the disk when the disk fails or the power goes."""

from __future__ import annotations

import os
import re
import resource
import subprocess

import numpy as np
import pytest

from conftest import PYTHON, emulated_env, run_cli


def record_with_file_limit(path, limit: int):
    def small_files():  # writes beyond ``limit`` bytes fail as on a full disk
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run(
        [*PYTHON, "-m", "qir7311", "record", "--emulate", "--frames", "20", "-o", str(path)],
        env=emulated_env(preloaded=False), capture_output=True, text=True, timeout=60, preexec_fn=small_files,
    )


@pytest.mark.parametrize("limit, kept", [(4096, 0), (20000, 2)], ids=["no-picture", "two-pictures"])
def test_a_full_disk_stops_at_once_keeping_what_was_written(tmp_path, session, limit, kept):
    from qir7311 import Recording

    path = tmp_path / "session.qrec"
    path.write_bytes(session.read_bytes())
    done = record_with_file_limit(path, limit)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith(f"qir7311: error: {path}: cannot write: ")
    assert os.listdir(tmp_path) == ["session.qrec"]
    if not kept:  # the older recording stays when not one picture of the new one could be written
        assert last.endswith("nothing saved") and path.read_bytes() == session.read_bytes()
    else:
        assert last.endswith(f"saved the {kept} of 20 pictures taken to {path}")
        recording = Recording.load(path)
        assert len(recording.temperatures) == kept and "cut short" in recording.metadata["stopped"]
        assert run_cli("replay", str(path), "-q").returncode == 0


def test_a_full_tmpfs_stops_the_recording_with_its_pictures_kept(tmp_path):
    from qir7311 import Recording

    mount = tmp_path / "small"
    mount.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)]).returncode:
        pytest.skip("mounting a tmpfs needs root (and the right to mount)")
    try:
        path = mount / "full.qrec"
        done = run_cli("record", "--emulate", "--frames", "100", "-o", str(path), env=emulated_env(preloaded=False))
        assert done.returncode == 1
        last = done.stderr.strip().splitlines()[-1]
        assert last.startswith(f"qir7311: error: {path}: cannot write: No space left on device; saved the ")
        taken = int(re.search(r"saved the (\d+) of 100", last).group(1))
        assert 1 <= taken < 100 and len(Recording.load(path).temperatures) == taken
        assert os.listdir(mount) == ["full.qrec"]
    finally:
        subprocess.run(["umount", str(mount)], check=True)


def test_the_next_recording_removes_what_a_killed_one_left_of_that_name(tmp_path):
    (tmp_path / ".log.qrec.k1ll3d.part").write_bytes(b"QIR7311 recording\n")  # killed before its first picture
    (tmp_path / ".other.qrec.k1ll3d.part").write_bytes(b"")  # another name's: not this recording's to remove
    done = run_cli("record", "--emulate", "--frames", "1", "-o", "log.qrec", env=emulated_env(preloaded=False), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path)) == [".other.qrec.k1ll3d.part", "log.qrec"]


def test_a_power_cut_keeps_every_picture_synced_before_it(tmp_path, monkeypatch):
    from qir7311 import Recording, recording_stream

    now = [0.0]
    synced = []
    real_fsync = os.fsync
    monkeypatch.setattr(recording_stream.os, "fsync", lambda fd: (synced.append(writer.pictures), real_fsync(fd)))
    path = tmp_path / "cut.qrec"
    writer = recording_stream.StreamWriter(path, clock=lambda: now[0])
    writer.begin(np.zeros(832, np.uint16), {"source": "test"})
    frames = np.zeros((2, 834), np.uint16)
    frames[1, 833] = 1
    for number in range(20):
        writer.add(frames, [number, number + 0.1], np.full((24, 32), number, np.float32))
        now[0] += 0.3  # pictures every 0.3 s
    writer.close()
    # The first picture at once (it names the file, and its directory is synced too), then at most a second apart.
    synced = sorted(set(synced))
    assert synced[0] == 1 and all(0 < b - a <= 4 for a, b in zip(synced, synced[1:])), synced
    data = path.read_bytes()
    head = len(data) - 20 * recording_stream.PICTURE_BLOCK
    for kept in range(20):
        # What a cut leaves of the picture after the last one kept: nothing, part of it, or zeros.
        for tail in (b"", data[head + kept * recording_stream.PICTURE_BLOCK :][:100], bytes(recording_stream.PICTURE_BLOCK)):
            path.write_bytes(data[: head + kept * recording_stream.PICTURE_BLOCK] + tail)
            if kept == 0:
                with pytest.raises(ValueError, match="the recording holds no frames"):
                    Recording.load(path)
                continue
            loaded = Recording.load(path)
            assert [picture[0, 0] for picture in loaded.temperatures] == list(range(kept))
            assert loaded.metadata["stopped"] == f"cut short after {kept} pictures (the file ends there)"
