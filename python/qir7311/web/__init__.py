"""The live view in the browser and the pictures for other programs: ``qir7311 serve``.

One acquisition (the camera's stream) feeds a hub of the latest pictures;
any number of viewers take from it, each at its own pace.

- ``acquisition``: the one thread reading the camera's stream into the hub
- ``hub``: the latest pictures and their encodings, each made once
- ``server``: the HTTP server, a thread per connection, and its answer slots
- ``request_head``: each request's head read whole, bounded in bytes and time
- ``access``: the access token and the names a server without one answers to
- ``routes``: each request routed to its answer; ``live``, the endless streams;
  ``drawing``, the images drawn in turn; ``settings_endpoint``, /settings;
  ``bad_request``, the refusal any of them raises
- ``metrics``: what is served and what failed, for /metrics
- ``colormaps``: the colour maps the page offers; ``static/``, the page itself
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Callable

from ..errors import QIR7311Error
from .access import Access
from .acquisition import Acquisition
from .hub import Hub
from .metrics import Metrics
from .server import Server

if TYPE_CHECKING:
    from ..camera import Camera


def serve(camera: Camera, bind: str, port: int, token: str | None, ready: Callable[[str], object] | None = None, *, refresh_rate: int | None = None) -> None:
    """Serve ``camera`` on ``bind``:``port`` until interrupted; ``ready(url)`` is called once listening.
    ``refresh_rate``, the code the caller read from the sensor, spares reading it again."""
    if refresh_rate is None:
        refresh_rate = int(camera.refresh_rate)
    hub, metrics = Hub(), Metrics()
    acquisition = Acquisition(camera, hub, metrics)
    try:
        server = Server(
            (bind, port), camera=camera, access=Access(token), hub=hub, metrics=metrics, acquisition=acquisition,
            refresh_rate=refresh_rate,
        )
    except QIR7311Error:
        raise  # the sensor's (an I2CError is an OSError too): never told as the socket's
    except OSError as exc:
        raise OSError(f"cannot listen on {bind} port {port}: {exc.strerror or exc}") from None
    try:
        acquisition.start()
        if ready is not None:
            ready(server.url)
        server.serve_forever(poll_interval=0.5)
    finally:
        hub.close()
        server.server_close()
        acquisition.stop()


__all__ = ["serve"]
