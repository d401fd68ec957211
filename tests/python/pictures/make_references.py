#!/usr/bin/python3
"""Writes the reference forms of three pictures, as the tool renders them today, into
references.npz beside this file; test_pictures.py holds every later rendering against
them. Run it only when a form is meant to change, and say why in the commit.

  PYTHONPATH=python /usr/bin/python3 tests/python/pictures/make_references.py

The pictures: a room as the emulated sensor sees it (a person, a hot mug and a cold
can), the same with pixels that have no value (NaN and both infinities, the four
centre pixels among them), and a nearly uniform wall with its extremes on the edges
(a range narrower than the colour scale's least span, labels turned inward).
"""

from __future__ import annotations

import io
import json
from pathlib import Path
from types import SimpleNamespace

import numpy as np

HERE = Path(__file__).resolve().parent
# Scale 20, the images' default, for the room only: it adds nothing the smaller
# scales do not show but file size.
SCALES = (1, 3, 10, 20)
TERMINAL_COLUMNS = (80, 40)


def pictures() -> dict[str, np.ndarray]:
    from qir7311 import emulate

    emulate.in_process()
    from qir7311 import Camera

    with Camera() as camera:
        room = camera.read_frame()
    rng = np.random.default_rng(7311)
    room = (room + rng.normal(0, 0.1, room.shape)).astype(np.float32)
    gaps = room.copy()
    gaps[11:13, 15:17] = np.nan
    gaps[0, 0], gaps[23, 31], gaps[5, 7] = np.inf, -np.inf, np.nan
    gaps[np.unravel_index(np.argmin(room), room.shape)] = np.nan
    wall = (21.0 + rng.normal(0, 0.05, room.shape)).astype(np.float32)
    wall[0, 31], wall[23, 0] = 21.4, 20.7
    return {"room": room, "gaps": gaps, "wall": wall}


def forms(name: str, temperatures: np.ndarray) -> dict[str, np.ndarray]:
    from qir7311 import outputs, render
    from qir7311.spots import spots
    from qir7311.commands import watch
    from qir7311.mqtt import summary
    from qir7311.web.hub import Shot

    picture = SimpleNamespace(temperatures=temperatures, timestamp=1767225600.25, ambient=31.05)
    shot = Shot(41, picture)
    out = {"temperatures": temperatures}
    for scale in SCALES if name == "room" else SCALES[:-1]:
        out[f"image{scale}"] = np.asarray(render.snapshot_image(temperatures, scale))
    s = spots(temperatures)
    low, high = render.colormap.colour_range(s.minimum, s.maximum)
    out["terminal"] = np.array(render.terminal_frame(temperatures, low, high, 2) + [render.terminal_scale(low, high)])
    for columns in TERMINAL_COLUMNS:
        view = watch._View(SimpleNamespace(width=2, range=None))
        import shutil

        size = shutil.get_terminal_size
        shutil.get_terminal_size = lambda fallback=None, c=columns: SimpleNamespace(columns=c, lines=30)
        try:
            out[f"watch{columns}"] = np.array(view.frame(picture, "31.90 of 32 pictures/s", 7))
        finally:
            shutil.get_terminal_size = size
    out["heatmap"] = np.array(render.text_heatmap(temperatures))
    out["summary_lines"] = np.array(render.summary_lines(temperatures, picture.ambient))
    out["record"] = np.frombuffer(shot.record(), np.uint8)
    out["json"] = np.frombuffer(shot.json(), np.uint8)
    out["npy"] = np.frombuffer(outputs.npy_bytes(temperatures), np.uint8)
    mqtt = summary.summary(temperatures, picture.ambient, picture.timestamp, name="kitchen", sequence=41,
                           threshold=30.0, presence_area=4, dropped=0)
    out["mqtt"] = np.frombuffer(json.dumps(mqtt).encode(), np.uint8)
    return {f"{name}.{key}": value for key, value in out.items()}


def main() -> None:
    everything = {}
    for name, temperatures in pictures().items():
        everything.update(forms(name, temperatures))
    buffer = io.BytesIO()
    np.savez_compressed(buffer, **everything)
    (HERE / "references.npz").write_bytes(buffer.getvalue())
    print(f"{HERE / 'references.npz'}: {len(buffer.getvalue())} bytes, {len(everything)} forms")


if __name__ == "__main__":
    main()
