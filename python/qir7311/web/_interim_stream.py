"""INTERIM, until Camera.stream() lands on main: a minimal stand-in of its contract."""

from __future__ import annotations

import queue
import threading
import time
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Picture:
    temperatures: np.ndarray
    timestamp: float
    frames: tuple
    ambient: float
    dropped: int


BUS = threading.Lock()


class InterimStream:
    def __init__(self, camera, queue_size=4):
        self.camera = camera
        self._queue = queue.Queue(queue_size)
        self.dropped = 0
        self._stop = threading.Event()
        self._error = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        n = 0
        try:
            while not self._stop.is_set():
                with BUS:
                    t = self.camera.read_frame()
                    ambient = self.camera.ambient_temperature
                p = Picture(t, time.time(), (n, n + 1), ambient, self.dropped)
                n += 2
                if self._queue.full():
                    self._queue.get_nowait()
                    self.dropped += 1
                self._queue.put(p)
        except Exception as exc:  # noqa: BLE001
            self._error = exc

    def get(self, timeout=1.0):
        try:
            return self._queue.get(timeout=timeout)
        except queue.Empty:
            if self._error is not None:
                raise self._error from None
            raise TimeoutError("no picture") from None

    def stop(self):
        self._stop.set()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self._thread.join(timeout=5)


def stream(camera, queue_size=4):
    return InterimStream(camera, queue_size)
