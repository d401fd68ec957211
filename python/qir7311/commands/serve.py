"""``qir7311 serve``: the live view in a web browser, and the pictures for other programs.

One acquisition, any number of viewers. The server listens on the loopback
address unless told otherwise (--bind); with an access token every request
must carry it, and only then may the page change the sensor's settings.
"""

from __future__ import annotations

import logging
import sys
import time

from . import SUMMARIES, options
from .sensor import open_camera
from .stopping import stop_on_signals

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    import argparse

    from ..camera import Camera
    from . import Commands

DEFAULT_PORT = 8000
# A transfer that fails at start is retried, as the acquisition retries one
# later, so that a noisy bus delays the server rather than stops it: for as
# long as it takes once the sensor has answered (its calibration was read),
# else this many times (a wrong address never answers), RETRY_PAUSE apart.
OPEN_ATTEMPTS = 10
RETRY_PAUSE = 0.5


def register(commands: Commands) -> None:
    parser = commands.add_parser("serve", parents=options.live(), help=SUMMARIES["serve"])
    network = parser.add_argument_group("web server")
    network.add_argument(
        "--bind", default="127.0.0.1", metavar="ADDRESS",
        help="address to listen on (default 127.0.0.1: this machine only; 0.0.0.0 or :: for the network)",
    )
    network.add_argument(
        "--port", type=options.integer(0, 65535), default=DEFAULT_PORT, help=f"TCP port (default {DEFAULT_PORT})"
    )
    token = network.add_mutually_exclusive_group()
    token.add_argument(
        "--token", help="access token that every request must carry; lets the page change settings "
        "(visible to other users in the process list: prefer --token-file)",
    )
    token.add_argument("--token-file", metavar="FILE", help="read the access token from the first line of FILE")
    parser.set_defaults(run=run)


def _token(args: argparse.Namespace) -> str | None:
    from ..errors import given_by_the_user
    from ..web.access import check_token, read_token_file

    with given_by_the_user():
        if args.token_file is not None:
            return check_token(read_token_file(args.token_file))
        return check_token(args.token) if args.token is not None else None


def _open(args: argparse.Namespace) -> tuple[Camera, int]:
    """The camera and its refresh-rate code, read from the sensor."""
    from ..errors import DeviceOpenError, I2CError

    attempt = 0
    while True:
        camera = None
        try:
            camera = open_camera(args)
            return camera, int(camera.refresh_rate)
        except DeviceOpenError:
            raise
        except I2CError as exc:
            if camera is not None:
                camera.close()
            attempt += not exc.after_calibration
            if attempt == OPEN_ATTEMPTS:
                raise
            print(f"qir7311 serve: sensor: {exc} (retrying)", file=sys.stderr, flush=True)
            time.sleep(RETRY_PAUSE)


# glibc maps a block this large or larger on its own and gives it back when
# freed. Left to itself, it raises the threshold after each such block freed,
# so the images a flood draws (megabytes each, from many threads) come to be
# carved from the heaps, which keep them long after: 1.9 x the idle server's
# memory against 1.2 x at the fixed threshold, in bench_serve_load.py.
MMAP_THRESHOLD = 128 << 10
M_MMAP_THRESHOLD = -3  # mallopt's parameter, in <malloc.h>


def _fixed_mmap_threshold() -> None:
    import ctypes

    mallopt = getattr(ctypes.CDLL(None), "mallopt", None)  # glibc's; none elsewhere
    if mallopt is not None:
        mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD)


def run(args: argparse.Namespace) -> int:
    from .. import web

    token = _token(args)
    logging.basicConfig(format="%(message)s", level=logging.INFO)
    _fixed_mmap_threshold()

    def ready(url: str) -> None:
        access = "access token required, settings changeable" if token else "read-only, no token"
        print(f"qir7311 serve: live view at {url} ({access}); Ctrl-C stops", flush=True)

    with stop_on_signals() as stop:
        camera, refresh_rate = _open(args)
        with camera:
            try:
                web.serve(camera, args.bind, args.port, token, ready, refresh_rate=refresh_rate)
            except KeyboardInterrupt:  # Stopped: the server and its acquisition have ended
                pass
    return stop.status()
