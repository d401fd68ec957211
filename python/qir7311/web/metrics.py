"""What the web server counts, and its /metrics page in the Prometheus text format."""

from __future__ import annotations

import collections
import contextlib
import math
import threading
from typing import TYPE_CHECKING, Iterable, Iterator

if TYPE_CHECKING:
    from .acquisition import Acquisition
    from .hub import Hub

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


class Metrics:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.served: collections.Counter[str] = collections.Counter()  # pictures sent, by endpoint
        self.skipped = 0  # pictures a viewer did not get because it was still busy with an older one
        self.errors: collections.Counter[tuple[str, str]] = collections.Counter()  # (source, kind)
        self.viewers: collections.Counter[str] = collections.Counter()  # open streams, by endpoint
        self.bytes_sent = 0

    def served_picture(self, endpoint: str, size: int, skipped: int = 0) -> None:
        with self._lock:
            self.served[endpoint] += 1
            self.skipped += skipped
            self.bytes_sent += size

    def sent(self, size: int) -> None:
        with self._lock:
            self.bytes_sent += size

    def error(self, source: str, kind: str) -> None:
        with self._lock:
            self.errors[(source, kind)] += 1

    @contextlib.contextmanager
    def viewer(self, endpoint: str) -> Iterator[None]:
        with self._lock:
            self.viewers[endpoint] += 1
        try:
            yield
        finally:
            with self._lock:
                self.viewers[endpoint] -= 1

    def text(self, hub: Hub, acquisition: Acquisition) -> str:
        """The metrics page: the latest picture's temperatures, rates and counters."""
        shot = hub.latest()
        lines: list[str] = []

        def metric(name: str, kind: str, help_text: str, samples: Iterable[tuple[dict[str, str], object]]) -> None:
            lines.append(f"# HELP qir7311_{name} {help_text}")
            lines.append(f"# TYPE qir7311_{name} {kind}")
            for labels, value in samples:
                label_text = ",".join(f'{k}="{v}"' for k, v in labels.items())
                lines.append(f"qir7311_{name}{{{label_text}}} {_number(value)}" if labels else f"qir7311_{name} {_number(value)}")

        if shot is not None:
            s = shot.spots
            metric("ambient_celsius", "gauge", "Sensor ambient (die) temperature of the latest picture.", [({}, shot.ambient)])
            metric("minimum_celsius", "gauge", "Lowest temperature of the latest picture.", [({}, s.minimum)])
            metric("maximum_celsius", "gauge", "Highest temperature of the latest picture.", [({}, s.maximum)])
            metric("centre_celsius", "gauge", "Mean of the four centre pixels of the latest picture.", [({}, s.centre)])
            metric("picture_timestamp_seconds", "gauge", "Time the latest picture was read.", [({}, shot.timestamp)])
        with self._lock:
            served = dict(self.served)
            viewers = dict(self.viewers)
            errors = dict(self.errors)
            skipped, bytes_sent = self.skipped, self.bytes_sent
        metric("pictures_per_second", "gauge", "Achieved rate of the acquisition.", [({}, hub.rate())])
        metric("pictures_acquired_total", "counter", "Pictures acquired.", [({}, hub.published)])
        metric("pictures_dropped_total", "counter", "Pictures the acquisition dropped before the server took them.",
               [({}, acquisition.dropped)])
        metric("frames_overtaken_total", "counter", "Frame reads overtaken by a newer measurement, and retried.",
               [({}, acquisition.overtaken)])
        metric("frames_failed_total", "counter", "Bus transfers of frame reads that failed, and were retried.",
               [({}, acquisition.failed)])
        metric("frames_damaged_total", "counter", "Frames whose words cannot be the sensor's (a read cut short), "
               "read again.", [({}, acquisition.damaged)])
        metric("realtime", "gauge", "1 when the reading thread runs at real-time priority (SCHED_FIFO), else 0.",
               [({}, int(bool(acquisition.realtime)))])
        metric("pictures_served_total", "counter", "Pictures sent, by endpoint.",
               [({"endpoint": e}, n) for e, n in sorted(served.items())])
        metric("pictures_skipped_total", "counter", "Pictures a slow viewer skipped.", [({}, skipped)])
        metric("viewers", "gauge", "Open live streams, by endpoint.",
               [({"endpoint": e}, viewers.get(e, 0)) for e in ("stream", "mjpeg")])
        metric("bytes_sent_total", "counter", "Bytes of pictures and pages sent.", [({}, bytes_sent)])
        metric("errors_total", "counter", "Errors, by source (sensor, http) and kind.",
               [({"source": source, "kind": kind}, n) for (source, kind), n in sorted(errors.items())])
        return "\n".join(lines) + "\n"


def _number(value: object) -> str:
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else ("+Inf" if value > 0 else "-Inf")
    return repr(value) if isinstance(value, float) else str(value)
