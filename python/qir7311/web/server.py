"""The HTTP server of ``qir7311 serve``: its socket, its answer slots, and what it shares with each request.

Built on the standard library's threaded HTTP server: one thread per
connection, which for the handful of viewers a board serves costs less than
any framework, needs nothing installed on the board and imports in a moment
on a single-core ARMv6. Each connection's thread runs a ``routes.Handler``;
the connections still sending their head and the slots of the requests being
answered are counted here, across them.
"""

from __future__ import annotations

import logging
import socket
import sys
import threading
import time
from http.server import ThreadingHTTPServer
from typing import TYPE_CHECKING, Any, cast

from .access import Access, is_loopback, own_names
from .request_head import Heads
from .routes import Handler, static_files
from .settings_endpoint import Settings

if TYPE_CHECKING:
    from ..camera import Camera
    from .acquisition import Acquisition
    from .hub import Hub
    from .metrics import Metrics

log = logging.getLogger("qir7311.serve")

# Requests answered at once, streams included; more are refused (503) so that
# a flood of them cannot exhaust a small board's memory with threads. Only a
# request that passed the token check takes one: the capacity is the owner's.
MAX_CONNECTIONS = 64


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
        self.static = static_files()
        self.started = time.time()
        # Bound to the loopback interface without a token, the server answers
        # only requests addressed to it by a loopback name (see local_host_header).
        self.local_only = is_loopback(address[0]) or address[0] == "localhost"
        # On the network without a token: only addresses and this machine's names.
        self.names = own_names() if not (self.local_only or access.required) else None
        self.capacity = MAX_CONNECTIONS
        self._answering = threading.BoundedSemaphore(self.capacity)
        self.heads = Heads()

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
        oldest = self.heads.admit(request, client_address[0])
        if oldest is not None:
            # Its thread, waiting for more of the head, wakes to a closed connection.
            self.metrics.error("http", "slow_request_head")
            try:
                oldest.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        super().process_request(request, client_address)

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
