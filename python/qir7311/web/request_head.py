"""A request's head (request line and headers), read whole and within bounds before it is looked at.

A request head is read whole into at most HEAD_BYTES, within HEAD_TIME
seconds of the connection in all, before the request is looked at: a client
without the token costs the server no more than that, and cannot hold a
connection by trickling bytes. The connections still sending their head are
counted per address and in all (:class:`Heads`): a new one past either count
closes the oldest of them, so slow clients push out each other, never a
client that sends its request at once.
"""

from __future__ import annotations

import collections
import io
import socket
import threading
import time
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .metrics import Metrics

HEAD_BYTES = 8192
HEAD_TIME = 5.0
# Connections still sending their head, from one address and from all.
HEADS_PER_ADDRESS = 8
HEADS = 32


class Heads:
    """The connections still sending their head, oldest first, with their address."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._sending: collections.OrderedDict[socket.socket, str] = collections.OrderedDict()

    def admit(self, request: socket.socket, address: str) -> socket.socket | None:
        """Count a new connection from ``address``; the oldest it pushes out, no longer counted, or None."""
        with self._lock:
            same = [head for head, at in self._sending.items() if at == address]
            if len(same) >= HEADS_PER_ADDRESS:
                oldest = same[0]
            elif len(self._sending) >= HEADS:
                oldest = next(iter(self._sending))
            else:
                oldest = None
            if oldest is not None:
                del self._sending[oldest]
            self._sending[request] = address
        return oldest

    def read(self, request: socket.socket) -> bool:
        """The connection's head is in: it no longer counts among those sending one.
        False when a newer connection pushed it out meanwhile."""
        with self._lock:
            return self._sending.pop(request, None) is not None

    def forget(self, request: socket.socket) -> None:
        with self._lock:
            self._sending.pop(request, None)


def read_head(connection: socket.socket, metrics: Metrics) -> bytes | None:
    """The request head and whatever followed it in the same reads, or None when the
    client left, or took too long or too many bytes (answered)."""
    deadline = time.monotonic() + HEAD_TIME
    data = bytearray()
    while not (b"\n\r\n" in data or b"\n\n" in data):
        if len(data) > HEAD_BYTES:
            _early(connection, metrics, 431, f"the request head must fit in {HEAD_BYTES} bytes")
            return None
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            _early(connection, metrics, 408, f"the request head must come within {HEAD_TIME:g} s")
            return None
        connection.settimeout(remaining)
        try:
            chunk = connection.recv(4096)
        except TimeoutError:
            _early(connection, metrics, 408, f"the request head must come within {HEAD_TIME:g} s")
            return None
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def _early(connection: socket.socket, metrics: Metrics, status: int, message: str) -> None:
    """Answer a head that broke its bounds, before any request is parsed from it."""
    metrics.error("http", str(status))
    reason = {408: "Request Timeout", 431: "Request Header Fields Too Large"}[status]
    body = (message + "\n").encode()
    try:
        connection.settimeout(1)
        connection.sendall(
            f"HTTP/1.0 {status} {reason}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body
        )
    except OSError:
        pass


class AfterHead(io.RawIOBase):
    """A connection's bytes: first those already read with its head, then the socket's."""

    def __init__(self, head: bytes, connection: socket.socket):
        self._head = memoryview(head)
        self._connection = connection

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        if self._head:
            count = min(len(buffer), len(self._head))
            buffer[:count] = self._head[:count]
            self._head = self._head[count:]
            return count
        return self._connection.recv_into(buffer)
