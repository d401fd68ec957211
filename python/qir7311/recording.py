"""Session recordings: the EEPROM image and the raw frames of a session in one file.

A recording is a numpy ``.npz`` archive that anyone can open without this
package:

- ``eeprom``       uint16[832]      the EEPROM image as read from the sensor
- ``frames``       uint16[N, 834]   every raw frame in the order it was acquired
- ``timestamps``   float64[N]       acquisition time of each frame, seconds since the epoch
- ``metadata``     str              JSON: format version, sensor address and bus,
                                    settings, emissivity and reflected temperature, ...
- ``temperatures`` float32[M, 24, 32]  (optional) the pictures computed live, so a
                                    replay can show that it reproduces them to the bit
"""

from __future__ import annotations

import json
import pickle
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

FORMAT_VERSION = 1


@dataclass
class Recording:
    eeprom: np.ndarray
    frames: np.ndarray
    timestamps: np.ndarray
    metadata: dict = field(default_factory=dict)
    temperatures: np.ndarray | None = None

    def save(self, path: str | Path) -> None:
        metadata = dict(self.metadata, format=FORMAT_VERSION)
        arrays = {
            "eeprom": np.asarray(self.eeprom, dtype=np.uint16).reshape(832),
            "frames": np.asarray(self.frames, dtype=np.uint16).reshape(-1, 834),
            "timestamps": np.asarray(self.timestamps, dtype=np.float64).reshape(-1),
            "metadata": np.array(json.dumps(metadata, sort_keys=True)),
        }
        if self.temperatures is not None:
            arrays["temperatures"] = np.asarray(self.temperatures, dtype=np.float32).reshape(-1, 24, 32)
        # Write through a file object so numpy does not append ".npz" to a chosen name.
        with open(path, "wb") as out:
            np.savez_compressed(out, **arrays)

    @classmethod
    def load(cls, path: str | Path) -> "Recording":
        try:
            with np.load(path, allow_pickle=False) as archive:
                arrays = {name: archive[name] for name in archive.files}
        except (OSError, EOFError, ValueError, zipfile.BadZipFile, pickle.UnpicklingError) as exc:
            raise ValueError(f"{path}: cannot read a recording: {exc}") from None
        except (AttributeError, TypeError):
            arrays = {}  # a plain .npy array, not an archive
        missing = {"eeprom", "frames", "timestamps", "metadata"} - set(arrays)
        if missing:
            raise ValueError(f"{path}: not a recording (missing {', '.join(sorted(missing))})")
        eeprom, frames = arrays["eeprom"], arrays["frames"]
        if eeprom.shape != (832,) or frames.ndim != 2 or frames.shape[1] != 834:
            raise ValueError(f"{path}: not a recording (eeprom {eeprom.shape}, frames {frames.shape})")
        metadata = json.loads(str(arrays["metadata"]))
        if metadata.get("format", FORMAT_VERSION) > FORMAT_VERSION:
            raise ValueError(f"{path}: recording format {metadata['format']} is newer than this tool")
        return cls(
            eeprom.astype(np.uint16),
            frames.astype(np.uint16),
            arrays["timestamps"].astype(np.float64),
            metadata,
            arrays.get("temperatures"),
        )
