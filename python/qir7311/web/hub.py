"""The one acquisition's latest pictures, shared by every viewer of the web server.

The acquisition publishes each picture here and never waits for a viewer: a
viewer takes the next picture whenever it is ready for one, and one that has
fallen behind skips to the newest, so a slow viewer skips pictures for itself
only. Each picture is encoded for the wire once per form (stream record, PNG,
JPEG, .npy, JSON), by the first viewer that asks, whatever the number of
viewers. The small forms stay with their picture; the images, up to some 700 kB
each, share one budget of bytes across the pictures kept, the least recently
used let go first, so that requests for every scale of every picture cannot
hold megabytes per picture.
"""

from __future__ import annotations

import collections
import json
import math
import struct
import threading
import time
from typing import TYPE_CHECKING, Callable

import numpy as np

from .. import outputs, render
from ..mqtt.summary import number, spot_fields
from ..spots import COLUMNS, ROWS, spots

if TYPE_CHECKING:
    import numpy.typing as npt

    from ..stream import Picture

    ImageKey = tuple[int, str, int]  # picture, kind, scale

# A stream record: picture number, its time, its ambient temperature, then the
# 768 temperatures row by row in hundredths of a degree Celsius (int16, little
# endian). Hundredths are ten times finer than the sensor's noise; int16 holds
# -327.67 to 327.67 C, beyond what the sensor measures, and NOT_MEASURED marks
# a pixel with no finite temperature.
RECORD_HEADER = struct.Struct("<Idf")
NOT_MEASURED = -32768
LIMIT = 327.67  # degrees Celsius, the most an int16 of hundredths holds
# Decimals of the temperatures in JSON: thousandths, a hundred times finer than
# the sensor's noise.
DIGITS = 3
RECORD_SIZE = RECORD_HEADER.size + ROWS * COLUMNS * 2
# Pictures kept for requests that name one by its number.
RECENT = 32
# Pictures a viewer may fall behind before it skips to the newest, and the
# age in seconds of the oldest picture it may still be given.
LAG = 4
MAX_AGE = 1.0
# Arrivals the achieved rate is measured over.
RATE_PICTURES = 16
# Bytes of encoded images kept across the pictures: the PNG at the largest
# scale of every picture kept for a smooth scene (some 250 kB each), 18 of a
# noisy one. Smaller, a flood that cycles through the pictures kept would miss
# every time and draw each again, which costs more memory than it saves.
IMAGE_BYTES = 16 << 20


class Images:
    """Encoded images of any picture, by (picture, kind, scale), at most ``budget``
    bytes together, the least recently used let go first; the newest stays even
    alone beyond the budget."""

    def __init__(self, budget: int = IMAGE_BYTES):
        self.budget = budget
        self._lock = threading.Lock()
        self._kept: collections.OrderedDict[ImageKey, bytes] = collections.OrderedDict()
        self.bytes = 0

    def get(self, key: ImageKey) -> bytes | None:
        with self._lock:
            data = self._kept.get(key)
            if data is not None:
                self._kept.move_to_end(key)
            return data

    def put(self, key: ImageKey, data: bytes) -> None:
        with self._lock:
            previous = self._kept.pop(key, None)
            self.bytes += len(data) - (len(previous) if previous is not None else 0)
            self._kept[key] = data
            while self.bytes > self.budget and len(self._kept) > 1:
                _, oldest = self._kept.popitem(last=False)
                self.bytes -= len(oldest)

    def forget(self, number: int) -> None:
        """Let go of the images of picture ``number``, which no request can name any more."""
        with self._lock:
            for key in [key for key in self._kept if key[0] == number]:
                self.bytes -= len(self._kept.pop(key))


class Shot:
    """One published picture and its encodings, each made once when first asked for."""

    def __init__(self, number: int, picture: Picture, images: Images | None = None):
        self.number = number
        self._images = images if images is not None else Images()
        self.published = time.monotonic()
        self.temperatures = picture.temperatures
        self.timestamp = picture.timestamp
        self.ambient = picture.ambient
        self.spots = spots(self.temperatures)
        self._lock = threading.Lock()
        self._encoded: dict[str, bytes] = {}

    def _once(self, key: str, make: Callable[[], bytes]) -> bytes:
        with self._lock:
            data = self._encoded.get(key)
            if data is None:
                data = self._encoded[key] = make()
            return data

    def record(self) -> bytes:
        return self._once("record", self._record)

    def _record(self) -> bytes:
        t, s = self.temperatures, self.spots
        centi: npt.NDArray[np.int16]
        if s.not_finite == 0 and -LIMIT <= s.minimum and s.maximum <= LIMIT:
            centi = np.rint(t * 100).astype("<i2")  # the usual picture: nothing to clip or mark
        else:
            centi = np.rint(np.clip(np.nan_to_num(t, nan=0.0), -LIMIT, LIMIT) * 100).astype("<i2")
            centi[~np.isfinite(t)] = NOT_MEASURED
        return RECORD_HEADER.pack(self.number, self.timestamp, self.ambient) + centi.tobytes()

    def image(self, kind: str, scale: int) -> bytes:
        """The snapshot image (colour bar, spots marked) as PNG or JPEG file contents."""
        key = (self.number, kind, scale)
        # Under the picture's lock: viewers asking at once for the same image draw it once.
        with self._lock:
            data = self._images.get(key)
            if data is None:
                data = render.image_bytes(self.temperatures, scale, kind, self.spots)[0]
                self._images.put(key, data)
            return data

    def npy(self) -> bytes:
        return self._once("npy", lambda: outputs.npy_bytes(self.temperatures))

    def json(self) -> bytes:
        return self._once("json", self._json)

    def summary(self) -> dict[str, object]:
        """The picture's number, time, ambient and spots, the spots as the broker's summary has
        them; a value with no finite measure (the centre of a picture whose centre pixels are all
        unmeasured) is null."""
        return {
            "picture": self.number,
            "timestamp": self.timestamp,
            "ambient": number(self.ambient, DIGITS),
            **spot_fields(self.spots, DIGITS),
        }

    def _json(self) -> bytes:
        rows = self.temperatures.tolist()
        if self.spots.not_finite:
            values = [[round(v, DIGITS) if math.isfinite(v) else None for v in row] for row in rows]
        else:
            values = [[round(v, DIGITS) for v in row] for row in rows]
        return json.dumps({**self.summary(), "temperatures": values}, separators=(",", ":"), allow_nan=False).encode()


class Hub:
    """Latest pictures of the acquisition; viewers wait here for newer ones."""

    def __init__(self) -> None:
        self._condition = threading.Condition()
        self._recent: collections.deque[Shot] = collections.deque(maxlen=RECENT)
        self._arrivals: collections.deque[float] = collections.deque(maxlen=RATE_PICTURES)
        self.images = Images()
        self._next_number = 0
        self._closed = False

    def publish(self, picture: Picture) -> Shot:
        now = time.monotonic()
        with self._condition:
            shot = Shot(self._next_number, picture, self.images)
            self._next_number += 1
            if len(self._recent) == RECENT:
                self.images.forget(self._recent[0].number)
            self._recent.append(shot)
            self._arrivals.append(now)
            self._condition.notify_all()
        return shot

    def close(self) -> None:
        """Wake every waiting viewer for good: the server is stopping."""
        with self._condition:
            self._closed = True
            self._condition.notify_all()

    @property
    def published(self) -> int:
        return self._next_number

    def latest(self) -> Shot | None:
        with self._condition:
            return self._recent[-1] if self._recent else None

    def find(self, number: int) -> Shot | None:
        with self._condition:
            for shot in self._recent:
                if shot.number == number:
                    return shot
        return None

    def next_after(self, number: int, timeout: float) -> Shot | None:
        """The picture for a viewer that has had picture ``number``, waiting up to ``timeout``
        seconds for one; None when none came or the hub closed.

        The next picture in order while the viewer is at most LAG pictures behind
        (pictures may come in bursts, and a viewer keeping up gets them all), else
        the newest: a viewer that is slower than the sensor skips pictures rather
        than fall further behind. Nor does it get a picture older than MAX_AGE
        seconds while a newer one is there.
        """
        with self._condition:
            self._condition.wait_for(
                lambda: self._closed or (self._recent and self._recent[-1].number > number), timeout
            )
            if self._closed or not self._recent or self._recent[-1].number <= number:
                return None
            newest = self._recent[-1]
            if newest.number - number > LAG:
                return newest
            following = self._recent[len(self._recent) - 1 - (newest.number - number - 1)]
            return newest if time.monotonic() - following.published > MAX_AGE else following

    @property
    def closed(self) -> bool:
        return self._closed

    def rate(self) -> float:
        """Pictures per second over the latest arrivals; 0 once pictures have stopped coming."""
        now = time.monotonic()
        with self._condition:
            times = list(self._arrivals)
        if len(times) < 2:
            return 0.0
        interval = (times[-1] - times[0]) / (len(times) - 1)
        if now - times[-1] > 3 * interval + 1.0:
            return 0.0
        return 1.0 / interval if interval > 0 else 0.0
