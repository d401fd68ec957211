"""The request handler: each request checked by name and token, then routed to its answer.

One handler per connection, one request per connection. Its head is read
whole first (``request_head``); the request is then checked against the
names the server answers to and its access rule (``access``), and only a
request past the token takes one of the server's answer slots. The answers:
the page's files, /status, /settings, /metrics, the pictures at
/latest.png, .jpg, .npy and .json, and the live streams (``live``).
"""

from __future__ import annotations

import importlib.resources
import io
import json
import urllib.parse
from http.server import BaseHTTPRequestHandler
from typing import TYPE_CHECKING, Any

from .. import __version__
from ..scale import MAX_SCALE
from . import colormaps, hub as hub_module, live
from .access import local_host_header, own_host_header
from .bad_request import BadRequest
from .drawing import SCALE_DEFAULT, drawn
from .metrics import CONTENT_TYPE as METRICS_TYPE
from .request_head import AfterHead, read_head
from .settings_endpoint import requested_change

if TYPE_CHECKING:
    from .server import Server

# Seconds an authenticated client has for each read of its request body.
REQUEST_TIMEOUT = 10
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


def static_files() -> dict[str, bytes]:
    """The page's files, read once when the server starts."""
    folder = importlib.resources.files(__package__) / "static"
    return {name: (folder / name).read_bytes() for name, _ in STATIC.values()}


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
        heads = self.server.heads
        try:
            head = read_head(self.connection, self.server.metrics)
            if head is not None and not heads.read(self.request):
                head = None  # a newer connection pushed it out meanwhile
        finally:
            heads.forget(self.request)
        if head is None:
            return
        self.connection.settimeout(REQUEST_TIMEOUT)
        self.rfile = io.BufferedReader(AfterHead(head, self.connection))
        try:
            self.handle_one_request()
        finally:
            if self.slot:
                self.server.release_slot()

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
            return self._refuse(503, f"the server is answering {server.capacity} requests already: try again later")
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
                return live.stream(self)
            if path == "/mjpeg":
                rate = _whole(query, "rate", 1, 64) if "rate" in query else live.MJPEG_RATE_DEFAULT
                return live.mjpeg(self, _scale(query, SCALE_DEFAULT["mjpeg"]), rate)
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
        wanted = requested_change(self.headers, self.rfile, server.access.required)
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
            body = drawn(shot, "PNG" if kind == "png" else "JPEG", _scale(query, SCALE_DEFAULT[kind]))
        else:
            body = shot.npy() if kind == "npy" else shot.json()
        self._send(200, PICTURE_TYPES[kind], body, {"X-Picture": str(shot.number)})
        self.server.metrics.served_picture(kind, 0)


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
