"""The guest side of count_pictures.py: one path of the package, run for a warm-up
picture and then N more, under qemu-arm, callgrind or plainly (for time).

  pictures_guest.py PATH N DATA [GATE READY]

DATA is the folder count_pictures.py prepared: session.npz, a recording of the
emulated sensor with readout noise, and pictures.npz, the temperatures,
ambient and time of each of its pictures. Every picture is a different one and
the whole of both files is loaded whatever N is, so a run with 2N pictures
differs from a run with N by the work of N pictures alone. GATE and READY are
the pipe descriptors of the /stream viewer outside the guest (serve_viewer).
The last line on stdout is "elapsed SECONDS" of the N pictures after the
warm-up one.
"""

from __future__ import annotations

import json
import inspect
import os
import sys
import threading
import time
import types

import numpy as np

from qir7311 import Camera, Recording, RecordedSource
from qir7311.errors import EndOfRecording

# Always computed first and left out of the time: the first picture of a path
# imports and builds what the path needs once (PIL's encoders, colour tables).
WARM_UP = 1
# What watch shows as its rate: a fixed text, so every frame has the same status.
RATE_TEXT = "32.00 of 32 pictures/s"
# Readout noise of the emulated sensor, in raw counts (as the live views').
NOISE_COUNTS = 3


class Gated:
    """Passes a source's frames through, the first frame of each picture only once
    ``take()`` allows it: the stream's thread then reads a picture when the
    one before it has gone all the way (taken, published or received), as when
    the sensor is slower than the host, and no picture is ever dropped or
    skipped, however the host schedules the guest's threads."""

    def __init__(self, inner, take, pictures: int):
        self.inner = inner
        self.take = take
        self.left = pictures
        self.frames = 0
        self.ended = threading.Event()
        self.started: float | None = None
        self.finished: float | None = None

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def next_frame(self, retries=0, deadline=None, interrupt=None):
        if self.frames % 2 == 0:
            # The gate is asked once more after the last picture, so the run
            # ends only when that one has gone all the way too.
            if self.ended.is_set() or not self.take() or self.left == 0:
                self.finished = time.perf_counter()
                self.ended.set()
                raise EndOfRecording("the benchmark's pictures are done")
            self.left -= 1
            if self.frames == 2 * WARM_UP:
                self.started = time.perf_counter()
        self.frames += 1
        return self.inner.next_frame(retries, deadline, interrupt)


def load(data: str):
    recording = Recording.load(os.path.join(data, "session.npz"))
    with np.load(os.path.join(data, "pictures.npz")) as archive:
        temperatures, ambient, timestamp = archive["temperatures"], archive["ambient"], archive["timestamp"]
    pictures = [types.SimpleNamespace(temperatures=temperatures[i], ambient=float(ambient[i]),
                                      timestamp=float(timestamp[i])) for i in range(len(temperatures))]
    return recording, pictures


def each(pictures, count, work) -> float:
    """``work(number, picture)`` for the warm-up pictures, then timed for ``count`` more."""
    for number in range(WARM_UP):
        work(number, pictures[number])
    start = time.perf_counter()
    for number in range(WARM_UP, WARM_UP + count):
        work(number, pictures[number])
    return time.perf_counter() - start


def read_frame(recording, pictures, count, argv) -> float:
    camera = Camera(source=RecordedSource(recording))
    return each(pictures, count, lambda number, picture: camera.read_frame())


def bus(library_reads_only: bool):
    """Camera.read_frame() through the bus source, frugal waits off, from the emulated
    sensor inside the library in virtual time; or only the library's two frame
    reads per picture from the same sensor, which count_pictures.py takes off
    to leave out the emulator's cost (and with it the library's own transfers)."""

    def run(recording, pictures, count, argv) -> float:
        from qir7311 import emulate

        emulate.in_process(realtime=False, noise=NOISE_COUNTS)
        camera = Camera(frugal=False)
        if not library_reads_only:
            return each(pictures, count, lambda number, picture: camera.read_frame())
        from qir7311._library import ffi, load

        lib, frame, address = load(), ffi.new("uint16_t[]", 834), camera.source.address

        def reads(number, picture):
            for _ in range(2):
                if lib.GetFrameData(address, frame) < 0:
                    raise SystemExit("GetFrameData failed")

        return each(pictures, count, reads)

    return run


def stream(recording, pictures, count, argv) -> float:
    taken = threading.Semaphore(1)
    source = Gated(RecordedSource(recording), taken.acquire, WARM_UP + count)
    camera = Camera(source=source)
    with camera.stream() as pictures_of_stream:
        for _ in pictures_of_stream:
            taken.release()
    return source.finished - source.started


def image(kind: str, scale: int):
    def run(recording, pictures, count, argv) -> float:
        from qir7311.web.hub import Shot

        return each(pictures, count, lambda number, picture: Shot(number, picture).image(kind, scale))
    return run


def mjpeg(recording, pictures, count, argv) -> float:
    """One part of /mjpeg at its default scale: the picture's JPEG and its part head, as the server sends it."""
    from qir7311.web.drawing import SCALE_DEFAULT
    from qir7311.web.hub import Shot
    from qir7311.web.live import BOUNDARY

    def part(number, picture) -> bytes:
        shot = Shot(number, picture)
        jpeg = shot.image("JPEG", SCALE_DEFAULT["mjpeg"])
        head = f"--{BOUNDARY}\r\nContent-Type: image/jpeg\r\nContent-Length: {len(jpeg)}\r\n"
        return head.encode() + f"X-Picture: {shot.number}\r\n\r\n".encode() + jpeg + b"\r\n"

    return each(pictures, count, part)


def watch(recording, pictures, count, argv) -> float:
    from qir7311.commands.watch import _View

    view = _View(types.SimpleNamespace(width=2, range=None))
    with open(os.devnull, "w") as terminal:
        def frame(number, picture):
            terminal.write(view.frame(picture, RATE_TEXT, number + 1))
            terminal.flush()
        return each(pictures, count, frame)


def publish(recording, pictures, count, argv) -> float:
    from qir7311.mqtt import summary as summaries

    # The publisher's own encoding; versions before it had one used json.dumps.
    to_json = getattr(summaries, "to_json", json.dumps)

    def message(number, picture) -> str:
        return to_json(summaries.summary(picture.temperatures, picture.ambient, picture.timestamp, name="bench",
                                         sequence=number, threshold=30.0, presence_area=4, dropped=0))

    return each(pictures, count, message)


def serve(viewer: bool):
    """The web server's acquisition, hub and HTTP server threads, as ``qir7311 serve``
    runs them, over a recording. Without a viewer the stream's next picture is
    let through once the hub has published the one before; with one, once the
    viewer outside the guest has received its record (it writes a byte to GATE
    per record; READY gets the port)."""

    def run(recording, pictures, count, argv) -> float:
        from qir7311.web import Access, Acquisition, Hub, Metrics, Server

        published = threading.Semaphore(1)
        if viewer:
            gate = int(argv[0])
            take = lambda: os.read(gate, 1) == b"+"  # noqa: E731 - EOF: the viewer has them all
            hub = Hub()
        else:
            take = published.acquire

            class PublishingHub(Hub):
                def publish(self, picture):
                    shot = super().publish(picture)
                    published.release()
                    return shot
            hub = PublishingHub()
        source = Gated(RecordedSource(recording), take, WARM_UP + count)
        camera = Camera(source=source)
        metrics = Metrics()
        acquisition = Acquisition(camera, hub, metrics)
        # Newer servers are handed the refresh rate read at start; older ones read it themselves.
        known = {"refresh_rate": int(camera.refresh_rate)}
        accepted = inspect.signature(Server.__init__).parameters
        server = Server(("127.0.0.1", 0), camera=camera, access=Access(None), hub=hub, metrics=metrics,
                        acquisition=acquisition, **{k: v for k, v in known.items() if k in accepted})
        serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.5})
        serving.start()
        acquisition.start()
        if viewer:
            with os.fdopen(int(argv[1]), "w") as ready:
                ready.write(f"{server.server_address[1]}\n")
        source.ended.wait()
        hub.close()
        server.shutdown()
        serving.join()
        server.server_close()
        acquisition.stop()
        return source.finished - source.started

    return run


PATHS = {
    "read_frame": read_frame,
    "read_frame_bus": bus(library_reads_only=False),
    "library_reads": bus(library_reads_only=True),
    "stream": stream,
    "serve": serve(viewer=False),
    "serve_viewer": serve(viewer=True),
    "mjpeg": mjpeg,
    "jpeg": image("JPEG", 20),
    "png": image("PNG", 20),
    "watch": watch,
    "publish": publish,
}


def main(argv) -> None:
    path, count, data, *rest = argv
    recording, pictures = load(data)
    elapsed = PATHS[path](recording, pictures, int(count), rest)
    print(f"elapsed {elapsed:.9f}")


if __name__ == "__main__":
    main(sys.argv[1:])
