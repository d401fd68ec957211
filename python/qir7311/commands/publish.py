"""``qir7311 publish``: the sensor's summaries and pictures to an MQTT broker, for a fleet
and home automation (see ``qir7311.mqtt`` for the topics)."""

from __future__ import annotations

import contextlib

from . import SUMMARIES, broker_options, options
from .sensor import open_camera
from .stopping import stop_on_signals

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    import argparse

    import numpy as np
    import numpy.typing as npt

    from . import Commands


def register(commands: Commands) -> None:
    from ..mqtt.topics import DEFAULT_DISCOVERY_PREFIX, DEFAULT_PREFIX

    parser = commands.add_parser(
        "publish", parents=[*options.live(), broker_options.connection()], help=SUMMARIES["publish"]
    )
    topics = parser.add_argument_group("topics")
    topics.add_argument("--name", help="device name, one topic level (default: the host name)")
    topics.add_argument(
        "--prefix", default=DEFAULT_PREFIX, help=f"topic prefix; the device publishes under PREFIX/NAME (default {DEFAULT_PREFIX})"
    )
    topics.add_argument("--no-discovery", action="store_true", help="publish no Home Assistant discovery messages")
    topics.add_argument(
        "--discovery-prefix",
        default=DEFAULT_DISCOVERY_PREFIX,
        metavar="PREFIX",
        help=f"Home Assistant's discovery prefix (default {DEFAULT_DISCOVERY_PREFIX})",
    )
    what = parser.add_argument_group("what and when")
    what.add_argument(
        "--interval", type=options.finite, default=0.0, metavar="SECONDS", help="a summary every SECONDS (default 0: every picture)"
    )
    what.add_argument(
        "--picture-interval",
        type=options.finite,
        default=10.0,
        metavar="SECONDS",
        help="the full picture every SECONDS (default 10; 0: every picture)",
    )
    what.add_argument("--no-pictures", action="store_true", help="publish no full pictures")
    what.add_argument(
        "--image-interval",
        type=options.finite,
        default=60.0,
        metavar="SECONDS",
        help="the false-colour picture as a JPEG for Home Assistant's camera every SECONDS "
        "(default 60: drawing one costs a small board a moment of its core)",
    )
    what.add_argument("--no-image", action="store_true", help="publish no JPEG pictures")
    what.add_argument(
        "--threshold", type=options.finite, default=30.0, metavar="CELSIUS", help="the summary tells the share of pixels above it (default 30)"
    )
    what.add_argument(
        "--presence-area",
        type=options.integer(1, 768),
        default=4,
        metavar="PIXELS",
        help="presence when at least PIXELS pixels are above the threshold (default 4)",
    )
    what.add_argument("--qos", type=options.integer(0, 2), default=1, help="MQTT quality of service (default 1)")
    what.add_argument(
        "--queue",
        type=options.integer(1),
        default=100,
        metavar="N",
        help="summaries kept while the broker is away, the oldest dropped first (default 100)",
    )
    what.add_argument("--frames", type=options.integer(1), metavar="N", help="stop after this many pictures")
    what.add_argument("--npy", metavar="FILE", help="with --frames: also save the pictures published in full, [N, 24, 32]")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from .. import outputs
    from ..errors import UsageError, given_by_the_user
    from ..mqtt.topics import Topics, check_name, check_prefix, default_name

    for name, value in (("--interval", args.interval), ("--picture-interval", args.picture_interval),
                        ("--image-interval", args.image_interval)):
        if value < 0:
            raise UsageError(f"{name} {value:g}: seconds may not be negative")
    if args.npy and not args.frames:
        raise UsageError("--npy keeps every picture published: give --frames too")
    if args.npy and args.no_pictures:
        raise UsageError("--npy saves the pictures published, and --no-pictures publishes none")
    broker, login = broker_options.broker_and_login(args)
    from ..mqtt.publisher import Publisher, Settings

    with given_by_the_user():
        topics = Topics.of(check_prefix(args.prefix), check_name(args.name) if args.name is not None else default_name())
        discovery_prefix = None if args.no_discovery else check_prefix(args.discovery_prefix)
    settings = Settings(
        qos=args.qos,
        queue_size=args.queue,
        interval=args.interval,
        picture_interval=None if args.no_pictures else args.picture_interval,
        image_interval=None if args.no_image else args.image_interval,
        threshold=args.threshold,
        presence_area=args.presence_area,
        discovery_prefix=discovery_prefix,
    )
    published: list[npt.NDArray[np.float32]] = []  # the temperatures of each
    with contextlib.ExitStack() as files:
        (npy,) = outputs.outputs(files, args.npy)
        with stop_on_signals() as stop, open_camera(args) as camera:
            publisher = Publisher(broker, login, topics, settings, on_picture=published.append if npy else None)
            # A signal while the broker is awaited stops the command there (Stopped).
            publisher.start()
            discovery = f", Home Assistant discovery under {settings.discovery_prefix}/" if settings.discovery_prefix else ""
            print(f"qir7311 publish: {topics.name} publishing to {broker} under {args.prefix}/{topics.name}/"
                  f"{discovery}; Ctrl-C stops", flush=True)
            try:
                with camera.stream() as pictures:
                    # Once the pictures come, a signal ends the stream between two of them.
                    stop.gently(lambda: pictures.stop(wait=False))
                    for count, picture in enumerate(pictures, 1):
                        publisher.handle(picture, pictures)
                        if count == args.frames:
                            break
            except KeyboardInterrupt:  # Stopped as the stream began
                pass
            finally:
                publisher.stop()
        if npy:
            import numpy as np

            npy.write(outputs.npy_bytes(np.array(published, dtype=np.float32).reshape(-1, 24, 32)))
            npy.commit()
    return stop.status()
