"""The measurement settings the page shows at /settings, and the POST that changes them.

Only a server started with a token takes a change, only as JSON, from a
browser only from the server's own page (by the request's Origin), and only
a small object, bounded in bytes, depth and digits before it is parsed into
anything: a change is all of its settings or, on a bad value, none.
"""

from __future__ import annotations

import threading
from email.message import Message
from typing import TYPE_CHECKING, Any, BinaryIO

from .. import bounded_json
from ..rates import RefreshRate
from .bad_request import BadRequest

if TYPE_CHECKING:
    from ..camera import Camera

MAX_BODY = 4096
# The settings are one flat object: a body nested deeper, or a number longer,
# is refused before it is parsed into anything.
MAX_DEPTH = 4
MAX_DIGITS = 20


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


def requested_change(headers: Message, body: BinaryIO, writable: bool) -> dict[str, Any]:
    """The settings a POST to /settings asks for; BadRequest for a request that may
    not change them or does not say what it wants plainly."""
    if not writable:
        raise BadRequest(403, "settings are read-only: start serve with --token or --token-file to change them")
    if headers.get_content_type() != "application/json":
        raise BadRequest(415, "send the settings as application/json")
    origin = headers.get("Origin")
    if origin is not None and not _own_origin(origin, headers):
        raise BadRequest(403, "settings change only from this server's own page")
    try:
        length = int(headers.get("Content-Length", ""))
    except ValueError:
        raise BadRequest(411, "the request needs a Content-Length") from None
    if not 0 <= length <= MAX_BODY:
        raise BadRequest(413, f"the settings must fit in {MAX_BODY} bytes")
    wanted = _settings_json(body.read(length))
    if not isinstance(wanted, dict):
        raise BadRequest(400, "the settings are a JSON object")
    return wanted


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
