"""Pictures read in a background thread: the camera's stream.

    with camera.stream(queue_size=4) as stream:
        for picture in stream:
            picture.temperatures, picture.timestamp, picture.ambient

On the bus the acquisition engine reads (``engine.py``): a thread in compiled
code that needs neither Python's lock nor the core but at a frame's
completion, retries a failed transfer or an overtaken read and counts them
(``failed``, ``overtaken``). Elsewhere (a recording, a recorder around the
bus, or where the engine's library is missing) a Python thread reads: the
library's calls release Python's lock while they wait on the bus. Either way
each two frames of different subpages wait in a bounded queue as one picture;
when the caller falls behind, the oldest picture is dropped and counted. A
picture's temperatures are computed when the caller takes it, in the caller's
thread, with the camera's settings of that moment, so no work is spent on the
pictures dropped.
"""

from __future__ import annotations

import collections
import sys
import threading
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, cast

import numpy as np

from . import engine
from ._library import ffi
from .errors import EndOfRecording, FrameDamagedError, QIR7311Error
from .frame import FRAME_WORDS, PIXEL_WORDS, Pairing

if TYPE_CHECKING:
    import numpy.typing as npt

    from .frame import Words
    from .camera import Camera
    from .sources import BusSource

# How long a thread holds Python's lock, at most, while the stream's thread waits for it.
SWITCH_INTERVAL = 0.0002
# Damaged frames in a row that end a stream (the engine's kFailuresInARow):
# one is a glitch on the bus, ten a bus that cuts every read.
DAMAGED_IN_A_ROW = 10


@dataclass(frozen=True)
class Picture:
    """One complete picture of a stream."""

    temperatures: npt.NDArray[np.float32]  # 24 x 32 float32, degrees Celsius; the picture's own array
    timestamp: float  # time.time() when the frame completing the picture was read
    frames: tuple[int, int]  # sequence numbers (from 0 at the stream's start) of its two frames
    ambient: float  # degrees Celsius, of the picture's last frame
    dropped: int  # pictures that the queue has dropped so far in this stream (all older than this one)
    raw: RawFrames | None = None  # its two frames as read, from a stream asked for them (``raw=True``)

    def __repr__(self) -> str:
        # The 768 temperatures would bury the rest: their range stands for them.
        t = self.temperatures
        finite = t[np.isfinite(t)]
        span = f"{finite.min():.2f} to {finite.max():.2f} C" if finite.size else "no finite value"
        return (
            f"Picture({t.shape[0]} x {t.shape[1]}, {span}, ambient {self.ambient:.2f} C, "
            f"frames {self.frames}, timestamp {self.timestamp:.3f}, dropped {self.dropped})"
        )


@dataclass(frozen=True)
class RawFrames:
    """A picture's two frames as the sensor delivered them: what a recording keeps."""

    words: Words  # 2 x 834 uint16, the picture's own copy
    timestamps: tuple[float, float]  # time.time() when each was read

    def __repr__(self) -> str:
        return f"RawFrames(2 x {FRAME_WORDS} words, read at {self.timestamps[0]:.3f} and {self.timestamps[1]:.3f})"


@dataclass
class _Frames:
    """A picture's raw frames, as the thread hands them over."""

    words: Words  # 2 x 834
    numbers: tuple[int, int]
    timestamps: tuple[float, float]


class Stream:
    """A camera's background acquisition; made and started by ``Camera.stream()``."""

    def __init__(self, camera: Camera, queue_size: int = 4, realtime: bool = True, raw: bool = False):
        if isinstance(queue_size, bool) or not isinstance(queue_size, int):
            raise TypeError(f"queue_size must be a whole number, not {queue_size!r}")
        if queue_size < 1:
            raise ValueError(f"queue_size must be at least 1, not {queue_size}")
        self.camera = camera
        self._reader = camera.reader
        self.queue_size = queue_size
        self._realtime = bool(realtime)
        self._raw = bool(raw)
        self._queue: collections.deque[_Frames] = collections.deque()
        self._ready = threading.Condition()
        self._stopping = threading.Event()
        self._thread: threading.Thread | None = None
        self._error: BaseException | None = None
        self._ended = False  # the thread has finished: by stop, error or end of a recording
        self._dropped = 0
        self._frames_read = 0
        self._damaged = 0
        self._engine: engine.Engine | None = None  # reading the bus, instead of the Python thread
        self._releasing = threading.Lock()  # the engine gives the bus back once, whoever sees it end
        self.started_at: float | None = None
        self._switch_interval: float | None = None  # the interpreter's, while the stream runs

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return (
            f"<Stream {state}, {self.frames_read} frames read, queue of {self.queue_size}, "
            f"dropped {self.dropped}, overtaken {self.overtaken}, failed {self.failed}, damaged {self.damaged}>"
        )

    # -- life cycle ---------------------------------------------------------

    @property
    def running(self) -> bool:
        if self._engine is not None:
            if self._engine.counts().running:
                return True
            self._release_engine()  # ended by an error: the camera is free again
            return False
        # Ended (by stop, error or the recording's end) means the thread has let
        # the camera go, even if it has not quite finished yet.
        return self._thread is not None and self._thread.is_alive() and not self._ended

    @property
    def dropped(self) -> int:
        """Pictures the queue has dropped in this stream, for want of a taker."""
        return int(self._engine.counts().dropped) if self._engine is not None else self._dropped

    @property
    def frames_read(self) -> int:
        return int(self._engine.counts().frames) if self._engine is not None else self._frames_read

    @property
    def overtaken(self) -> int:
        """Frame reads overtaken by a newer measurement and retried (the engine's)."""
        return int(self._engine.counts().overtaken) if self._engine is not None else 0

    @property
    def failed(self) -> int:
        """Bus transfers that failed and were retried (the engine's)."""
        return int(self._engine.counts().failed) if self._engine is not None else 0

    @property
    def damaged(self) -> int:
        """Frames whose words could not come from the sensor (reads cut short), read again."""
        return int(self._engine.counts().damaged) if self._engine is not None else self._damaged

    @property
    def realtime(self) -> bool:
        """Whether the reading thread runs at real-time priority (SCHED_FIFO)."""
        return self._engine is not None and bool(self._engine.counts().realtime)

    def start(self) -> "Stream":
        """Start the acquisition thread (again, after a stop, with counts from 0)."""
        if self.running:
            return self
        self._queue.clear()
        self._stopping.clear()
        self._error, self._ended = None, False
        self._dropped = self._frames_read = self._damaged = 0
        self.started_at = time.monotonic()
        source = self.camera.source
        if engine.available(source):
            self._start_engine(cast("BusSource", source))
            return self
        # When the caller's thread holds Python's lock, the stream's thread
        # waits that long after each read to start the next; at 1 MHz and
        # code 7 a read may start 0.4 ms late at most, and the interpreter's
        # default 5 ms would cost frames.
        if sys.getswitchinterval() > SWITCH_INTERVAL:
            self._switch_interval = sys.getswitchinterval()
            sys.setswitchinterval(SWITCH_INTERVAL)
        self._thread = threading.Thread(target=self._run, name="qir7311 stream", daemon=True)
        self._thread.start()
        return self

    def stop(self, wait: bool = True) -> None:
        """Stop the thread and wait for it: at most the frame read under way. Idempotent.

        With ``wait=False`` only tell it to stop (as a signal handler may): the
        pictures queued can still be taken, then the stream ends.
        """
        self._stopping.set()
        if self._engine is not None:
            self._stop_engine()
            return
        with self._ready:
            self._ready.notify_all()  # a recording's thread waiting for room stops waiting
        thread = self._thread
        if wait and thread is not None and thread is not threading.current_thread():
            thread.join()
        if wait and self._switch_interval is not None:
            sys.setswitchinterval(self._switch_interval)
            self._switch_interval = None
        with self._ready:
            self._ended = True
            self._ready.notify_all()

    def _start_engine(self, source: BusSource) -> None:
        # Held while the engine reads: a read_frame under way ends first.
        self._reader.lock.acquire()
        try:
            self._engine = engine.Engine(source, self.queue_size, self._realtime)
            source.engine = self._engine
            self._engine.start()
        except BaseException:
            source.engine = None
            self._reader.lock.release()
            raise

    def _stop_engine(self) -> None:
        self._release_engine()
        with self._ready:
            self._ended = True
            self._ready.notify_all()

    def _release_engine(self) -> None:
        """Stop the engine's thread (at once if it has ended) and give the bus and the
        camera back, once. The pairs in its ring can still be taken."""
        source = cast("BusSource", self.camera.source)  # the engine reads only a bus
        with self._releasing:
            if self._engine is not None and source.engine is self._engine:
                self._engine.stop()
                source.engine = None
                self._reader.lock.release()

    def __enter__(self) -> "Stream":
        return self.start() if self._thread is None and self._engine is None else self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # -- the caller's side --------------------------------------------------

    def get(self, timeout: float | None = None) -> Picture:
        """The next picture, waiting up to ``timeout`` seconds (None: as long as it takes).

        TimeoutError when none came in time. An error of the acquisition is
        raised here, after the pictures read before it; a stream stopped or at
        the end of its recording raises EndOfStream.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        if self._engine is not None:
            try:
                pair = self._engine.take(deadline, time.monotonic)
            except QIR7311Error:
                self._release_engine()
                raise
            if pair is None:
                self._release_engine()
                raise EndOfStream("the stream has stopped")
            temperatures, ambient = self._engine.picture(pair, self._reader)
            times = (pair.timestamps[0], pair.timestamps[1])
            raw = RawFrames(engine.words_of(pair), times) if self._raw else None
            return Picture(temperatures, times[1], (pair.numbers[0], pair.numbers[1]), ambient, self.dropped, raw)
        with self._ready:
            while not self._queue:
                if self._error is not None:
                    raise self._error
                if self._ended:
                    raise EndOfStream("the stream has stopped")
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    raise TimeoutError(f"no picture within {timeout:g} s")
                self._ready.wait(remaining)
            frames = self._queue.popleft()
            dropped = self._dropped
            self._ready.notify_all()  # room for a recording's next picture
        temperatures = np.empty(PIXEL_WORDS, dtype=np.float32)
        words = frames.words
        pointer = ffi.cast("uint16_t *", ffi.from_buffer("uint16_t[]", words))
        ambient = self._reader.picture((pointer, pointer + FRAME_WORDS), ffi.from_buffer("float[]", temperatures))
        raw = RawFrames(words, frames.timestamps) if self._raw else None
        return Picture(temperatures.reshape(24, 32), frames.timestamps[1], frames.numbers, ambient, dropped, raw)

    def __iter__(self) -> Stream:
        return self

    def __next__(self) -> Picture:
        try:
            return self.get()
        except EndOfStream:
            raise StopIteration from None

    @property
    def rate(self) -> float:
        """Frames (subpages) read per second since the stream started."""
        if self.started_at is None:
            return 0.0
        elapsed = time.monotonic() - self.started_at
        return self.frames_read / elapsed if elapsed > 0 else 0.0

    # -- the thread -----------------------------------------------------------

    def _put(self, frames: _Frames) -> None:
        with self._ready:
            if self.camera.source.live:
                if len(self._queue) >= self.queue_size:
                    self._queue.popleft()
                    self._dropped += 1
            else:
                # A recording waits for its reader: every picture is delivered.
                self._ready.wait_for(lambda: len(self._queue) < self.queue_size or self._stopping.is_set())
                if self._stopping.is_set():
                    return
            self._queue.append(frames)
            self._ready.notify_all()

    def _run(self) -> None:
        camera, source, reader = self.camera, self.camera.source, self._reader
        pairing = Pairing()
        damaged = 0  # in a row
        # Held while the thread runs: a read_frame under way ends first.
        reader.lock.acquire()
        try:
            while not self._stopping.is_set():
                try:
                    frame = source.next_frame(camera.retries, None, self._stopping)
                except FrameDamagedError:
                    self._damaged += 1
                    damaged += 1
                    if damaged >= DAMAGED_IN_A_ROW:
                        raise
                    continue
                damaged = 0
                if frame is None:
                    break
                number = self._frames_read
                self._frames_read += 1
                first = pairing.add(frame)
                if first is not None:
                    # The source reuses its buffers: the pair waits in a copy.
                    pair = np.empty((2, FRAME_WORDS), dtype=np.uint16)
                    pair[0], pair[1] = first.words, frame.words
                    self._put(_Frames(pair, (number - 1, number), (first.time, frame.time)))
        except EndOfRecording:
            pass
        except BaseException as exc:  # noqa: BLE001 - handed to the caller's thread
            with self._ready:
                self._error = exc
        finally:
            reader.lock.release()
            with self._ready:
                self._ended = True
                self._ready.notify_all()


class EndOfStream(EOFError):
    """The stream has stopped (or reached the end of its recording): no more pictures."""
