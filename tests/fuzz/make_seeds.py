"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/) from the
emulated sensor: its factory EEPROM image and real frames of both readout
patterns, and hand-made hostile cases beside them. Run under the emulator:

    build/emulator/qir7311-emulate -- env PYTHONPATH=python QIR7311_LIBRARY=build/libqir7311.so \\
        /usr/bin/python3 tests/fuzz/make_seeds.py
"""

from __future__ import annotations

import struct
from pathlib import Path

import numpy as np

from qir7311 import Camera

CORPUS = Path(__file__).resolve().parent / "corpus"
END = 0xFFFF


def write(target: str, name: str, data: bytes) -> None:
    (CORPUS / target).mkdir(parents=True, exist_ok=True)
    (CORPUS / target / name).write_bytes(data)


def words(values) -> bytes:
    return np.asarray(values, dtype="<u2").tobytes()


def float_bits(value: float) -> bytes:
    return struct.pack("<f", value)


def main() -> None:
    with Camera(retries=2) as camera:
        eeprom = camera.eeprom
        camera.read_frame()
        chess = camera.frames
        camera.pattern = "interleaved"
        camera.read_frame()
        interleaved = camera.frames

    # Extraction: the factory image and one image for each status.
    write("extraction", "factory", words(eeprom))
    invalid = eeprom.copy()
    invalid[10] |= 0x0040
    write("extraction", "invalid", words(invalid))
    adjacent = eeprom.copy()
    adjacent[64 + 100] = adjacent[64 + 133] = 0
    write("extraction", "adjacent", words(adjacent))
    outliers = eeprom.copy()
    outliers[64 + np.array([40, 140, 240, 340, 440])] |= 1
    write("extraction", "five-outliers", words(outliers))
    write("extraction", "all-zero", bytes(2 * 832))

    # Measurement: real frames with sane optics, then hostile optics and a
    # subpage word no acquisition stores.
    for name, frame in (("chess-0", chess[0]), ("chess-1", chess[1]), ("interleaved-1", interleaved[1])):
        write("measurement", name, float_bits(0.95) + float_bits(22.0) + words(frame))
    hostile = {
        "nan-emissivity": (float("nan"), 22.0),
        "zero-emissivity": (0.0, 22.0),
        "denormal-emissivity": (1e-45, 22.0),
        "infinite-tr": (1.0, float("inf")),
        "negative": (-1.0, -300.0),
    }
    for name, (emissivity, tr) in hostile.items():
        write("measurement", name, float_bits(emissivity) + float_bits(tr) + words(chess[0]))
    stray = chess[0].copy()
    stray[833] = 2
    write("measurement", "subpage-2", float_bits(0.95) + float_bits(22.0) + words(stray))
    write("measurement", "with-eeprom", float_bits(0.5) + float_bits(40.0) + words(interleaved[0]) + words(adjacent))

    # Repair: selector, pattern code, the record's ten list entries, then the rest.
    record = [5, 300, 600, 767, END, 0, 31, END, END, END]
    write("repair", "own-list", bytes([0, 1]) + words(record) + words([0, 31, 64, 95, 100, 736, 767, END]))
    write("repair", "hostile-list", bytes([0, 0]) + words(record) + words([768, 0xFFFE, 100, 100, 1000, 98, END]))
    write("repair", "unended-256", bytes([0, 0]) + words(record) + words(list(range(2, 258))))
    write("repair", "record-broken-after-3", bytes([1, 1]) + words([100, 200, 300, 400, 500, 600, END, END, END, END]))
    write("repair", "record-outliers-after-4", bytes([2, 0]) + words([END] * 5 + [110, 210, 310, 410, 510]))
    write("repair", "median", bytes([3, 12]) + np.array([5, 1, 4, 2], dtype="<f4").tobytes())
    write("repair", "median-of-none", bytes([3, 8]))

    # EEPROM files: the factory image as text (comments, 0x prefixes) and binary.
    lines = ["# factory image"] + [f"0x{w:04X}" if i % 7 == 0 else f"{w:04x}" for i, w in enumerate(eeprom)]
    write("eeprom_file", "factory.txt", ("\n".join(lines) + "\n").encode())
    write("eeprom_file", "factory.bin", eeprom.astype("<u2").tobytes())
    write("eeprom_file", "short.txt", b"\xef\xbb\xbf1234\n# two words\n\nFFFF\n")

    # Scene files: a text grid with every key, and CSV.
    grid = 22.0 + np.arange(768).reshape(24, 32) % 17 * 0.5
    keys = "emissivity = 0.98\nreflected_c: 20\ndie_c 31.5\nvdd,3.25\nnoise_counts = 2\nseed = 4294967295\nfaulty_pixels = 0\n"
    text = "# a scene\n" + keys + "".join(" ".join(f"{v:g}" for v in row) + "\n" for row in grid)
    write("scene_file", "keys.txt", text.encode())
    write("scene_file", "grid.csv", "".join(",".join(f"{v:g}" for v in row) + "\r\n" for row in grid).encode())


if __name__ == "__main__":
    main()
