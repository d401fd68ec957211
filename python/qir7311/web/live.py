"""The live streams: /stream (binary records, for the page) and /mjpeg (JPEG pictures, for players).

Each is a plain HTTP response that never ends, so no WebSocket is needed. Its
thread sends the newest picture whenever the viewer has taken the previous
one: a viewer slower than the sensor skips pictures for itself only, and one
that stops taking them is taken for gone after STALLED_TIMEOUT.
"""

from __future__ import annotations

import fcntl
import select
import socket
import struct
import termios
import time
from typing import TYPE_CHECKING, Callable

from .drawing import drawn

if TYPE_CHECKING:
    from .hub import Shot
    from .routes import Handler

# Seconds a stream may stay unable to send a picture before its viewer is
# taken for gone and its connection closed.
STALLED_TIMEOUT = 30
# Kernel send buffer of a live stream: room for a few pictures of any size, so
# a stalled viewer holds little of a small board's memory.
STREAM_SEND_BUFFER = 64 * 1024
# Seconds between checks, while no picture comes, whether a stream's viewer has left.
IDLE_CHECK = 1.0
# Seconds of pictures a viewer's connection may hold in the server's buffers:
# past that, the server sends it nothing until they have gone, then the newest
# picture, so that a viewer slower than the sensor is never more than about
# this behind, beyond what its own receive buffer holds.
MAX_BEHIND = 0.5
# An MJPEG picture costs the server a hundred times what a stream record costs
# (a drawn, compressed image): unless a player asks for more, it gets at most
# this many a second, so that on a single core it cannot starve the acquisition.
MJPEG_RATE_DEFAULT = 4
BOUNDARY = "qir7311-picture"


def stream(handler: Handler) -> None:
    _live(handler, "stream", "application/octet-stream", lambda shot: (shot.record(),))


def mjpeg(handler: Handler, scale: int, rate: int) -> None:
    def part(shot: Shot) -> tuple[bytes, ...]:
        jpeg = drawn(shot, "JPEG", scale)
        head = f"--{BOUNDARY}\r\nContent-Type: image/jpeg\r\nContent-Length: {len(jpeg)}\r\n"
        return (head + f"X-Picture: {shot.number}\r\n\r\n").encode(), jpeg, b"\r\n"

    _live(handler, "mjpeg", f"multipart/x-mixed-replace; boundary={BOUNDARY}", part, rate)


def _live(handler: Handler, endpoint: str, content_type: str, part: Callable[[Shot], tuple[bytes, ...]],
          rate: float | None = None) -> None:
    """Send the pieces ``part(shot)`` for each newest picture, at most ``rate`` a second,
    until the viewer leaves or the server stops."""
    server, connection = handler.server, handler.connection
    connection.settimeout(STALLED_TIMEOUT)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, STREAM_SEND_BUFFER)
    with server.metrics.viewer(endpoint):
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Cache-Control", "no-store")
        handler.send_header("X-Content-Type-Options", "nosniff")
        handler.end_headers()
        latest = server.hub.latest()
        last = latest.number - 1 if latest is not None else -1
        sent = time.monotonic()
        size, waiting = 0, None
        try:
            while True:
                shot = server.hub.next_after(last, IDLE_CHECK)
                if shot is None:
                    if server.hub.closed or _viewer_left(connection):
                        return
                    continue
                if _queued(connection) > max(size, server.hub.rate() * size * MAX_BEHIND):
                    # More than MAX_BEHIND of pictures wait in the server's buffers:
                    # nothing more until they have gone, then the newest.
                    waiting = waiting or time.monotonic()
                    if time.monotonic() - waiting > STALLED_TIMEOUT:
                        raise TimeoutError
                    if _viewer_left(connection):
                        return
                    time.sleep(0.05)
                    continue
                waiting = None
                pieces = part(shot)
                size = sum(len(piece) for piece in pieces)
                for piece in pieces:  # written as they are: the shared encoding is never copied
                    handler.wfile.write(piece)
                server.metrics.served_picture(endpoint, size, max(shot.number - last - 1, 0))
                last = shot.number
                if rate is not None:
                    time.sleep(max(0.0, 1.0 / rate - (time.monotonic() - sent)))
                    sent = time.monotonic()
        except (BrokenPipeError, ConnectionResetError):
            pass
        except TimeoutError:
            server.metrics.error("http", "stalled_viewer")
        handler.close_connection = True


def _viewer_left(connection: socket.socket) -> bool:
    """Whether the viewer closed its connection (it sends nothing after its request)."""
    readable, _, _ = select.select([connection], [], [], 0)
    if not readable:
        return False
    try:
        return bool(connection.recv(1, socket.MSG_PEEK) == b"")
    except OSError:
        return True


def _queued(connection: socket.socket) -> int:
    """Bytes of this connection in the server's send queue: not yet sent, or not yet
    acknowledged by the viewer."""
    return int(struct.unpack("i", fcntl.ioctl(connection, termios.TIOCOUTQ, b"\0\0\0\0"))[0])
