"""The HTTP server: the live page, the pictures for other programs, the metrics.

Built on the standard library's threaded HTTP server: one thread per
connection, which for the handful of viewers a board serves costs less than
any framework, needs nothing installed on the board and imports in a moment
on a single-core ARMv6. Live streams are plain HTTP responses that never end
(binary records for the page, multipart JPEG for players), so no WebSocket is
needed; each stream thread sends the next picture whenever its viewer has
taken the previous one, skipping ahead when the viewer has fallen behind.
"""

from __future__ import annotations

import collections
import fcntl
import importlib.resources
import io
import json
import logging
import select
import socket
import struct
import sys
import termios
import threading
import time
import urllib.parse
from email.message import Message
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import TYPE_CHECKING, Any, Callable, cast

from .. import __version__, bounded_json
from ..rates import RefreshRate
from ..scale import MAX_SCALE
from . import colormaps, hub as hub_module
from .access import Access, is_loopback, local_host_header, own_host_header, own_names
from .metrics import CONTENT_TYPE as METRICS_TYPE

if TYPE_CHECKING:
    from ..camera import Camera
    from .acquisition import Acquisition
    from .hub import Hub, Shot
    from .metrics import Metrics

log = logging.getLogger("qir7311.serve")

# A request head (request line and headers) is read whole into at most
# HEAD_BYTES, within HEAD_TIME seconds of the connection in all, before the
# request is looked at: a client without the token costs the server no more
# than that, and cannot hold a connection by trickling bytes.
HEAD_BYTES = 8192
HEAD_TIME = 5.0
# Connections still sending their head, from one address and from all: a new
# one past either count closes the oldest of them, so slow clients push out
# each other, never a client that sends its request at once.
HEADS_PER_ADDRESS = 8
HEADS = 32
# Seconds an authenticated client has for each read of its request body.
REQUEST_TIMEOUT = 10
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
# Requests answered at once, streams included; more are refused (503) so that
# a flood of them cannot exhaust a small board's memory with threads. Only a
# request that passed the token check takes one: the capacity is the owner's.
MAX_CONNECTIONS = 64
SCALE_DEFAULT = {"png": 20, "jpg": 20, "mjpeg": 10}
# An MJPEG picture costs the server a hundred times what a stream record costs
# (a drawn, compressed image): unless a player asks for more, it gets at most
# this many a second, so that on a single core it cannot starve the acquisition.
MJPEG_RATE_DEFAULT = 4
# Images drawn at once, whatever the number of viewers asking: a drawing at
# scale 32 passes through some megabytes, and a board's one core draws no
# faster two at a time. The others wait their turn, holding no image memory.
DRAWING = threading.BoundedSemaphore(2)
MAX_BODY = 4096
# The settings are one flat object: a body nested deeper, or a number longer,
# is refused before it is parsed into anything.
MAX_DEPTH = 4
MAX_DIGITS = 20
BOUNDARY = "qir7311-picture"
# The page runs only its own script and style, talks only to this server, and
# may be framed by no other page (no clickjacking of its Apply button).
CONTENT_SECURITY_POLICY = (
    "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'"
)
STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/style.css": ("style.css", "text/css; charset=utf-8"),
    "/favicon.svg": ("favicon.svg", "image/svg+xml"),
}
PICTURE_TYPES = {
    "png": "image/png",
    "jpg": "image/jpeg",
    "npy": "application/octet-stream",
    "json": "application/json",
}


class BadRequest(ValueError):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status


def _static_files() -> dict[str, bytes]:
    folder = importlib.resources.files(__package__) / "static"
    return {name: (folder / name).read_bytes() for name, _ in STATIC.values()}


class Settings:
    """The measurement settings the page shows, and changes when a token is set.

    Held here rather than read from the sensor at each request: this process
    alone talks to the sensor, and a status read for every page would cost bus
    time that a stream at the bus's limit does not have.
    """

    def __init__(self, camera: Camera, refresh_rate: int):
        self.camera = camera
        self._lock = threading.Lock()
        self.refresh_rate = refresh_rate

    def as_dict(self) -> dict[str, object]:
        camera = self.camera
        return {
            "refresh_rate": self.refresh_rate,
            "refresh_rate_hz": RefreshRate(self.refresh_rate).hz,
            "emissivity": camera.emissivity,
            "reflected_temperature": camera.reflected_temperature,
        }

    def change(self, wanted: dict[str, Any]) -> None:
        """Apply the settings in ``wanted``; all of them or, on a bad value, none."""
        unknown = set(wanted) - {"refresh_rate", "emissivity", "reflected_temperature"}
        if unknown:
            raise BadRequest(400, f"unknown settings: {', '.join(sorted(unknown))}")
        code = wanted.get("refresh_rate", self.refresh_rate)
        if isinstance(code, bool) or not isinstance(code, int) or not 0 <= code <= 7:
            raise BadRequest(400, f"refresh_rate must be a code 0 to 7, not {code!r}")
        camera = self.camera
        with self._lock:
            before = camera.emissivity, camera.reflected_temperature
            try:
                if "emissivity" in wanted:
                    camera.emissivity = wanted["emissivity"]
                if "reflected_temperature" in wanted:
                    camera.reflected_temperature = wanted["reflected_temperature"]
                if code != self.refresh_rate:
                    # Last: the only setting that can fail on the bus, undone with the others.
                    camera.refresh_rate = RefreshRate(code)
                    self.refresh_rate = code
            except (TypeError, ValueError, ArithmeticError) as exc:
                camera.emissivity, camera.reflected_temperature = before
                raise BadRequest(400, str(exc)) from None
            except OSError:
                camera.emissivity, camera.reflected_temperature = before
                raise


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 16

    def __init__(self, address: tuple[str, int], *, camera: Camera, access: Access, hub: Hub, metrics: Metrics,
                 acquisition: Acquisition, refresh_rate: int):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, Handler)
        self.access = access
        self.hub = hub
        self.metrics = metrics
        self.acquisition = acquisition
        self.settings = Settings(camera, refresh_rate)
        self.static = _static_files()
        self.started = time.time()
        # Bound to the loopback interface without a token, the server answers
        # only requests addressed to it by a loopback name (see local_host_header).
        self.local_only = is_loopback(address[0]) or address[0] == "localhost"
        # On the network without a token: only addresses and this machine's names.
        self.names = own_names() if not (self.local_only or access.required) else None
        self._answering = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self._heads_lock = threading.Lock()
        # Connections still sending their head, oldest first, with their address.
        self._heads: collections.OrderedDict[socket.socket, str] = collections.OrderedDict()

    def server_bind(self) -> None:
        if self.address_family == socket.AF_INET6:
            # :: takes IPv4 connections too, whatever the system's default.
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()

    @property
    def url(self) -> str:
        host, port = cast("tuple[str, int]", self.server_address[:2])
        return f"http://[{host}]:{port}/" if ":" in host else f"http://{host}:{port}/"

    def process_request(self, request: Any, client_address: Any) -> None:
        address = client_address[0]
        with self._heads_lock:
            same = [head for head, at in self._heads.items() if at == address]
            if len(same) >= HEADS_PER_ADDRESS:
                oldest = same[0]
            elif len(self._heads) >= HEADS:
                oldest = next(iter(self._heads))
            else:
                oldest = None
            if oldest is not None:
                del self._heads[oldest]
            self._heads[request] = address
        if oldest is not None:
            # Its thread, waiting for more of the head, wakes to a closed connection.
            self.metrics.error("http", "slow_request_head")
            try:
                oldest.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        super().process_request(request, client_address)

    def head_read(self, request: socket.socket) -> bool:
        """The connection's head is in: it no longer counts among those sending one.
        False when a newer connection pushed it out meanwhile."""
        with self._heads_lock:
            return self._heads.pop(request, None) is not None

    def forget_head(self, request: socket.socket) -> None:
        with self._heads_lock:
            self._heads.pop(request, None)

    def answer_slot(self) -> bool:
        return self._answering.acquire(blocking=False)

    def release_slot(self) -> None:
        self._answering.release()

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A viewer that leaves mid-response is no fault of the server's; anything
        # else is counted and logged, never with the request (it may carry the token).
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        self.metrics.error("http", "internal")
        log.exception("qir7311 serve: error while answering a request")


class Handler(BaseHTTPRequestHandler):
    server: Server
    server_version = f"qir7311/{__version__}"
    sys_version = ""
    timeout = REQUEST_TIMEOUT

    def log_message(self, format: str, *args: Any) -> None:
        # No request log: request lines may carry the access token.
        pass

    def handle(self) -> None:
        self.slot = False
        try:
            head = self._read_head()
        finally:
            self.server.forget_head(self.request)
        if head is None:
            return
        self.connection.settimeout(REQUEST_TIMEOUT)
        self.rfile = io.BufferedReader(_AfterHead(head, self.connection))
        try:
            self.handle_one_request()
        finally:
            if self.slot:
                self.server.release_slot()

    def _read_head(self) -> bytes | None:
        """The request head and whatever followed it in the same reads, or None when the
        client left, was pushed out, or took too long or too many bytes (answered)."""
        deadline = time.monotonic() + HEAD_TIME
        data = bytearray()
        while not (b"\n\r\n" in data or b"\n\n" in data):
            if len(data) > HEAD_BYTES:
                self._early(431, f"the request head must fit in {HEAD_BYTES} bytes")
                return None
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                self._early(408, f"the request head must come within {HEAD_TIME:g} s")
                return None
            self.connection.settimeout(remaining)
            try:
                chunk = self.connection.recv(4096)
            except TimeoutError:
                self._early(408, f"the request head must come within {HEAD_TIME:g} s")
                return None
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return bytes(data) if self.server.head_read(self.request) else None

    def _early(self, status: int, message: str) -> None:
        self.server.metrics.error("http", str(status))
        reason = {408: "Request Timeout", 431: "Request Header Fields Too Large"}[status]
        body = (message + "\n").encode()
        try:
            self.connection.settimeout(1)
            self.connection.sendall(
                f"HTTP/1.0 {status} {reason}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body
            )
        except OSError:
            pass
        return None

    # -- answers ----------------------------------------------------------------

    def _send(self, status: int, content_type: str, body: bytes, headers: dict[str, str] | None = None) -> None:
        self.send_response(status)
        every = {"Content-Type": content_type, "Content-Length": str(len(body)), "Cache-Control": "no-store",
                 "X-Content-Type-Options": "nosniff", "Content-Security-Policy": CONTENT_SECURITY_POLICY,
                 "X-Frame-Options": "DENY"}
        for name, value in {**every, **(headers or {})}.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.server.metrics.sent(len(body))

    def _refuse(self, status: int, message: str, headers: dict[str, str] | None = None) -> None:
        self.server.metrics.error("http", str(status))
        self._send(status, "text/plain; charset=utf-8", (message + "\n").encode(), headers)

    def _json(self, value: object) -> None:
        self._send(200, "application/json", json.dumps(value, separators=(",", ":")).encode())

    # -- requests ---------------------------------------------------------------

    def do_GET(self) -> None:
        self._handle("GET")

    def do_POST(self) -> None:
        self._handle("POST")

    def _handle(self, method: str) -> None:
        url = urllib.parse.urlsplit(self.path)
        try:
            parsed = urllib.parse.parse_qs(url.query, keep_blank_values=True, max_num_fields=16)
        except ValueError:
            return self._refuse(400, "malformed query")
        query = {name: values[-1] for name, values in parsed.items()}
        server = self.server
        # With a token, that token guards every request, whatever name it came by
        # (a TLS relay in front passes on the name it was asked for).
        if server.local_only and not server.access.required and not local_host_header(self.headers.get("Host")):
            return self._refuse(403, "this server answers only requests addressed to localhost or 127.0.0.1")
        if server.names is not None and not own_host_header(self.headers.get("Host"), server.names):
            return self._refuse(
                403, "without an access token this server answers only requests addressed to an IP address "
                "or to this machine's name (start it with --token to be reached by any name)",
            )
        query.pop("token", None)
        token = _raw_parameter(url.query, "token")
        if not server.access.allows(self.headers, token):
            return self._refuse(
                401,
                "this server needs its access token: open the page as /?token=TOKEN, "
                "or send the header Authorization: Bearer TOKEN",
                {"WWW-Authenticate": 'Bearer realm="qir7311"'},
            )
        if not server.answer_slot():
            return self._refuse(503, f"the server is answering {MAX_CONNECTIONS} requests already: try again later")
        self.slot = True
        path = url.path
        try:
            if method == "POST":
                if path != "/settings":
                    raise BadRequest(405, "only /settings takes a POST")
                return self._post_settings()
            if path in STATIC:
                if token is not None and server.access.required and path in ("/", "/index.html"):
                    # A page opened with the token: a cookie lets its own requests
                    # in, and the token leaves the address bar and the history.
                    self.send_response(303)
                    self.send_header("Location", "/")
                    self.send_header("Set-Cookie", server.access.cookie_header())
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                name, content_type = STATIC[path]
                return self._send(200, content_type, server.static[name], {"Cache-Control": "no-cache"})
            if path == "/status":
                return self._json(self._status())
            if path == "/settings":
                return self._json(server.settings.as_dict())
            if path == "/metrics":
                return self._send(200, METRICS_TYPE, server.metrics.text(server.hub, server.acquisition).encode())
            if path == "/stream":
                return self._stream()
            if path == "/mjpeg":
                rate = _whole(query, "rate", 1, 64) if "rate" in query else MJPEG_RATE_DEFAULT
                return self._mjpeg(_scale(query, SCALE_DEFAULT["mjpeg"]), rate)
            stem, dot, kind = path.rpartition(".")
            if stem == "/latest" and kind in PICTURE_TYPES:
                return self._picture(kind, query)
            raise BadRequest(404, f"no such page: {path} (see / for the live view)")
        except BadRequest as exc:
            self._refuse(exc.status, str(exc))
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _status(self) -> dict[str, object]:
        server = self.server
        shot = server.hub.latest()
        return {
            "version": __version__,
            "started": server.started,
            "picture": shot.summary() if shot is not None else None,
            "rate": round(server.hub.rate(), 3),
            "pictures": server.hub.published,
            "dropped": server.acquisition.dropped,
            "overtaken": server.acquisition.overtaken,
            "failed": server.acquisition.failed,
            "damaged": server.acquisition.damaged,
            "realtime": server.acquisition.realtime,
            "settings": server.settings.as_dict(),
            "writable": server.access.required,
            "error": server.acquisition.last_error,
            "colormaps": colormaps.MAPS,
            "record": {"size": hub_module.RECORD_SIZE, "not_measured": hub_module.NOT_MEASURED},
        }

    def _post_settings(self) -> None:
        server = self.server
        if not server.access.required:
            raise BadRequest(403, "settings are read-only: start serve with --token or --token-file to change them")
        if self.headers.get_content_type() != "application/json":
            raise BadRequest(415, "send the settings as application/json")
        origin = self.headers.get("Origin")
        if origin is not None and not _own_origin(origin, self.headers):
            raise BadRequest(403, "settings change only from this server's own page")
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            raise BadRequest(411, "the request needs a Content-Length") from None
        if not 0 <= length <= MAX_BODY:
            raise BadRequest(413, f"the settings must fit in {MAX_BODY} bytes")
        wanted = _settings_json(self.rfile.read(length))
        if not isinstance(wanted, dict):
            raise BadRequest(400, "the settings are a JSON object")
        try:
            server.settings.change(wanted)
        except OSError as exc:
            server.metrics.error("sensor", type(exc).__name__)
            raise BadRequest(502, f"the sensor refused the setting: {exc}") from None
        self._json(server.settings.as_dict())

    def _picture(self, kind: str, query: dict[str, str]) -> None:
        hub = self.server.hub
        if "picture" in query:
            number = _whole(query, "picture", 0, None)
            shot = hub.find(number)
            if shot is None:
                raise BadRequest(404, f"picture {number} is not among the last {hub_module.RECENT}")
        else:
            shot = hub.latest()
            if shot is None:
                raise BadRequest(503, "no picture yet")
        if kind in ("png", "jpg"):
            scale = _scale(query, SCALE_DEFAULT[kind])
            with DRAWING:
                body = shot.image("PNG" if kind == "png" else "JPEG", scale)
        else:
            body = shot.npy() if kind == "npy" else shot.json()
        self._send(200, PICTURE_TYPES[kind], body, {"X-Picture": str(shot.number)})
        self.server.metrics.served_picture(kind, 0)

    # -- live streams -----------------------------------------------------------

    def _viewer_left(self) -> bool:
        """Whether the viewer closed its connection (it sends nothing after its request)."""
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return bool(self.connection.recv(1, socket.MSG_PEEK) == b"")
        except OSError:
            return True

    def _queued(self) -> int:
        """Bytes of this connection in the server's send queue: not yet sent, or not yet
        acknowledged by the viewer."""
        return int(struct.unpack("i", fcntl.ioctl(self.connection, termios.TIOCOUTQ, b"\0\0\0\0"))[0])

    def _live(self, endpoint: str, content_type: str, part: Callable[[Shot], tuple[bytes, ...]],
              rate: float | None = None) -> None:
        """Send the pieces ``part(shot)`` for each newest picture, at most ``rate`` a second,
        until the viewer leaves or the server stops."""
        server = self.server
        self.connection.settimeout(STALLED_TIMEOUT)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, STREAM_SEND_BUFFER)
        with server.metrics.viewer(endpoint):
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Cache-Control", "no-store")
            self.send_header("X-Content-Type-Options", "nosniff")
            self.end_headers()
            latest = server.hub.latest()
            last = latest.number - 1 if latest is not None else -1
            sent = time.monotonic()
            size, waiting = 0, None
            try:
                while True:
                    shot = server.hub.next_after(last, IDLE_CHECK)
                    if shot is None:
                        if server.hub.closed or self._viewer_left():
                            return
                        continue
                    if self._queued() > max(size, server.hub.rate() * size * MAX_BEHIND):
                        # More than MAX_BEHIND of pictures wait in the server's buffers:
                        # nothing more until they have gone, then the newest.
                        waiting = waiting or time.monotonic()
                        if time.monotonic() - waiting > STALLED_TIMEOUT:
                            raise TimeoutError
                        if self._viewer_left():
                            return
                        time.sleep(0.05)
                        continue
                    waiting = None
                    pieces = part(shot)
                    size = sum(len(piece) for piece in pieces)
                    for piece in pieces:  # written as they are: the shared encoding is never copied
                        self.wfile.write(piece)
                    server.metrics.served_picture(endpoint, size, max(shot.number - last - 1, 0))
                    last = shot.number
                    if rate is not None:
                        time.sleep(max(0.0, 1.0 / rate - (time.monotonic() - sent)))
                        sent = time.monotonic()
            except (BrokenPipeError, ConnectionResetError):
                pass
            except TimeoutError:
                server.metrics.error("http", "stalled_viewer")
            self.close_connection = True

    def _stream(self) -> None:
        self._live("stream", "application/octet-stream", lambda shot: (shot.record(),))

    def _mjpeg(self, scale: int, rate: int) -> None:
        def part(shot: Shot) -> tuple[bytes, ...]:
            with DRAWING:
                jpeg = shot.image("JPEG", scale)
            head = f"--{BOUNDARY}\r\nContent-Type: image/jpeg\r\nContent-Length: {len(jpeg)}\r\n"
            return (head + f"X-Picture: {shot.number}\r\n\r\n").encode(), jpeg, b"\r\n"

        self._live("mjpeg", f"multipart/x-mixed-replace; boundary={BOUNDARY}", part, rate)


def _own_origin(origin: str, headers: Message) -> bool:
    """Whether a request's Origin is this server's page: by its Host, or behind a TLS
    relay (https) by the host the relay was asked for (X-Forwarded-Host). A page of
    another site cannot set X-Forwarded-Host on a request it makes through a browser."""
    scheme, _, authority = origin.partition("://")
    default = {"http": ":80", "https": ":443"}.get(scheme.lower(), "")
    if not default or not authority:
        return False

    def plain(host: str) -> str:
        host = host.strip().lower()
        return host[: -len(default)] if host.endswith(default) else host

    hosts = [headers.get("Host") or "", *(headers.get("X-Forwarded-Host") or "").split(",")]
    return any(plain(authority) == plain(host) for host in hosts if host.strip())


def _settings_json(body: bytes) -> Any:
    try:
        return bounded_json.loads(body, max_depth=MAX_DEPTH, max_digits=MAX_DIGITS)
    except ValueError as exc:
        raise BadRequest(400, f"the body is no settings: {exc}") from None


class _AfterHead(io.RawIOBase):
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


def _raw_parameter(query: str, name: str) -> str | None:
    """The last ``name=`` value of a query string as it stands, not decoded."""
    value = None
    for pair in query.split("&"):
        key, equals, raw = pair.partition("=")
        if equals and key == name:
            value = raw
    return value


def _whole(query: dict[str, str], name: str, low: int, high: int | None) -> int:
    text = query[name]
    try:
        value = int(text)
    except ValueError:
        raise BadRequest(400, f"{name}={text}: not a whole number") from None
    if value < low or (high is not None and value > high):
        raise BadRequest(400, f"{name}={text}: must be {low} to {high}" if high else f"{name}={text}: below {low}")
    return value


def _scale(query: dict[str, str], default: int) -> int:
    return _whole(query, "scale", 1, MAX_SCALE) if "scale" in query else default

