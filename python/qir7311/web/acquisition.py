"""The web server's one acquisition: the camera's stream, published to the hub.

A sensor that fails (a loose wire, a frame overtaken) does not end the server:
the error is counted and reported on the status page, and a new stream starts
after a pause, so the pictures come back by themselves once the fault is gone.
"""

from __future__ import annotations

import logging
import threading
from typing import TYPE_CHECKING

from ..errors import QIR7311Error
from ..stream import EndOfStream

if TYPE_CHECKING:
    from ..camera import Camera
    from ..stream import Stream
    from .hub import Hub
    from .metrics import Metrics

log = logging.getLogger("qir7311.serve")

# Pictures queued between the acquisition and the hub: the hub takes each at
# once, so a short queue only absorbs a moment of a busy interpreter.
QUEUE_SIZE = 4
# Pause before a stream starts again after an error.
RESTART_PAUSE = 1.0
# How often the thread looks whether it should stop while no picture comes.
POLL = 0.5


class Acquisition:
    def __init__(self, camera: Camera, hub: Hub, metrics: Metrics):
        self.camera = camera
        self.hub = hub
        self.metrics = metrics
        self.last_error: str | None = None
        # Counts of the streams that have ended: dropped pictures, overtaken reads, failed
        # transfers, damaged frames.
        self._before = {"dropped": 0, "overtaken": 0, "failed": 0, "damaged": 0}
        self.realtime: bool | None = None  # the latest stream's reading thread at SCHED_FIFO; None before one
        self._stream: Stream | None = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="qir7311 acquisition", daemon=True)

    def _count(self, name: str) -> int:
        stream = self._stream
        current: int = getattr(stream, name) if stream is not None else 0
        return self._before[name] + current

    @property
    def dropped(self) -> int:
        return self._count("dropped")

    @property
    def overtaken(self) -> int:
        """Frame reads overtaken by a newer measurement, retried by the streams so far."""
        return self._count("overtaken")

    @property
    def failed(self) -> int:
        """Bus transfers that failed and were retried by the streams so far."""
        return self._count("failed")

    @property
    def damaged(self) -> int:
        """Frames whose words cannot be the sensor's (a read cut short), read again by the streams so far."""
        return self._count("damaged")

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                self._stream_pictures()
            except (QIR7311Error, OSError, ValueError) as exc:
                kind = type(exc).__name__
                self.metrics.error("sensor", kind)
                message = f"{kind}: {exc}"
                if message != self.last_error:
                    log.warning("qir7311 serve: sensor: %s (retrying)", exc)
                self.last_error = message
            # After an error, or a stream that ended by itself, a new one a moment later.
            self._stop.wait(RESTART_PAUSE)

    def _stream_pictures(self) -> None:
        with self.camera.stream(queue_size=QUEUE_SIZE) as stream:
            self._stream = stream
            self.realtime = stream.realtime
            try:
                while not self._stop.is_set():
                    try:
                        picture = stream.get(timeout=POLL)
                    except TimeoutError:
                        continue
                    except EndOfStream:
                        return
                    self.hub.publish(picture)
                    self.last_error = None
                    # Known once the reading thread has started, so read again with each picture.
                    self.realtime = stream.realtime
            finally:
                for name in self._before:
                    self._before[name] += getattr(stream, name)
                self._stream = None
