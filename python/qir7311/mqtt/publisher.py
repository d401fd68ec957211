"""A sensor publishing to the broker: summaries, pictures, availability and discovery.

Summaries go out at QoS 1 by default. While the broker is away the latest
summaries wait in a bounded queue, the oldest dropped and counted, and go out
in order once the client has reconnected; each summary carries the count of
those dropped so far. Pictures are not queued: a picture from before an
outage is of no use after it. On every connection the sensor announces itself
again (discovery, picture layout, ``online``, all retained), since the broker
may have lost its retained messages in a restart; it does the same when Home
Assistant says it has started (``online`` on ``<discovery prefix>/status``).

Summaries go out again only once the broker has acknowledged that ``online``:
by then the client has also sent again what the outage left unacknowledged,
so the queued summaries follow those, and every summary arrives in order.
"""

from __future__ import annotations

import collections
import json
import os
import threading
import time
import uuid
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable

from .. import __version__, render
from .broker import CONNACK_TIMEOUT, KEEPALIVE, Broker, BrokerError, Connection, Login, report
from .summary import PICTURE_META, picture_payload, summary, to_json
from .topics import DEFAULT_DISCOVERY_PREFIX, OFFLINE, ONLINE, Topics, discovery

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from ..stream import Picture, Stream

# How long a clean stop waits for the broker to come back and to acknowledge what was sent.
STOP_TIMEOUT = 10.0
# Seconds, after the broker has acknowledged the subscription, for its retained
# availability and owner of this name to arrive.
CLAIM_WAIT = 0.5
# The JPEG picture for Home Assistant's camera: 10 screen pixels a sensor pixel
# (about 400 x 240, some 20 KB), plenty for a dashboard's tile.
IMAGE_SCALE = 10
# The topic Home Assistant announces its start on, whatever its discovery prefix.
HA_STATUS = "homeassistant/status"


@dataclass(frozen=True)
class Settings:
    qos: int = 1
    queue_size: int = 100
    interval: float = 0.0  # seconds between summaries; 0: every picture
    picture_interval: float | None = 10.0  # seconds between pictures; 0: every picture; None: none
    image_interval: float | None = 60.0  # seconds between JPEG pictures (Home Assistant's camera); None: none
    threshold: float = 30.0  # degrees C: the share above it, and presence
    presence_area: int = 4  # pixels above the threshold that mean presence
    discovery_prefix: str | None = DEFAULT_DISCOVERY_PREFIX  # None: no discovery messages


class Publisher:
    def __init__(self, broker: Broker, login: Login, topics: Topics, settings: Settings,
                 on_picture: Callable[[npt.NDArray[np.float32]], object] | None = None):
        self.topics = topics
        self.settings = settings
        self.on_picture = on_picture  # called with each picture published in full
        # Who holds the name on the broker: unique to this process, on any board.
        self.instance = f"qir7311-{topics.name}-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self.connection = Connection(
            broker, login, self.instance, will=(topics.availability, OFFLINE, settings.qos, True)
        )
        self.client = self.connection.client
        self.connection.on_connected.append(self._connected)
        self.connection.on_lost.append(self._lost)
        self.ready = threading.Event()  # connected, and what the outage left is sent again
        self._online_mid: int | None = None
        self.client.on_publish = self._acknowledged
        self.client.on_message = self._message
        self.queue: collections.deque[str] = collections.deque()
        self.dropped = 0
        self.sequence = 0
        self._dropped_reported = 0
        self._counts = threading.Lock()
        self._sent = self._acknowledged_count = 0
        self._last_summary: float | None
        self._last_picture: float | None
        self._last_image: float | None
        self._last_summary = self._last_picture = self._last_image = None
        self._summary_now = False  # Home Assistant has just started: a summary at the next picture
        # What the broker holds of this name before this process claims it.
        self._claimed = False
        self._stopping = False
        self._subscribed = threading.Event()
        self._retained: dict[str, bytes] = {}

    # -- the network thread -------------------------------------------------

    def _publish(self, topic: str, payload: str | bytes, qos: int | None = None, retain: bool = False) -> int:
        with self._counts:
            self._sent += 1
        mid: int = self.client.publish(topic, payload, self.settings.qos if qos is None else qos, retain).mid
        return mid

    def _acknowledged(self, client: Any, userdata: Any, mid: int) -> None:
        with self._counts:
            self._acknowledged_count += 1
        if mid == self._online_mid:
            self.ready.set()

    def _lost(self) -> None:
        self.ready.clear()

    def _connected(self) -> None:
        topics = [(self.topics.availability, 1), (self.topics.owner, 1)]
        prefix = self.settings.discovery_prefix
        if prefix is not None:
            topics += [(status, 1) for status in dict.fromkeys((HA_STATUS, f"{prefix}/status"))]
        self.client.subscribe(topics)
        if self._claimed:
            self._announce()

    def _subscribed_now(self, client: Any, userdata: Any, mid: int, granted_qos: tuple[int, ...]) -> None:
        self._subscribed.set()

    def _announce(self) -> None:
        prefix = self.settings.discovery_prefix
        if prefix is not None:
            for topic, config in discovery(self.topics, prefix, __version__, self.settings.qos,
                                           image=self.settings.image_interval is not None):
                self._publish(topic, json.dumps(config), retain=True)
        if self.settings.picture_interval is not None:
            self._publish(self.topics.picture_meta, json.dumps(PICTURE_META), retain=True)
        self._publish(self.topics.owner, self.instance, qos=1, retain=True)
        # At QoS 1 whatever the summaries use: its acknowledgement opens the way for them.
        self._online_mid = self._publish(self.topics.availability, ONLINE, qos=1, retain=True)

    def _message(self, client: Any, userdata: Any, message: Any) -> None:
        topic, payload = message.topic, message.payload
        if not self._claimed:
            self._retained[topic] = payload
        elif topic == self.topics.owner:
            if payload and payload != self.instance.encode():
                # Another publisher of this name announced itself since: it keeps the
                # name, and this one stops, without marking the name offline.
                self.connection.failure = BrokerError(
                    f"another publisher named {self.topics.name} came online on the broker at "
                    f"{self.connection.broker}: stopping this one (give each board its own --name)"
                )
        elif topic == self.topics.availability:
            if payload == OFFLINE.encode() and not self._stopping:
                # The last will of a process that held the name before: this one lives.
                self._publish(self.topics.availability, ONLINE, qos=1, retain=True)
        elif payload == b"online":
            # Home Assistant has (re)started: it wants the discovery messages again,
            # and a state at once, not to show its entities unknown for an --interval:
            # the next picture's summary goes out whatever the interval.
            self._announce()
            self._summary_now = True

    # -- the main thread ------------------------------------------------------

    def start(self) -> None:
        """Connect, claim the name, and return once the broker has acknowledged ``online``.

        A name the broker holds as online (another board with the same name, as
        cloned board images have) is refused: BrokerError.
        """
        self.client.on_subscribe = self._subscribed_now
        self.connection.open()
        if not self._subscribed.wait(CONNACK_TIMEOUT):
            self.connection.close()
            raise self.connection.failure or BrokerError(
                f"the broker at {self.connection.broker} did not acknowledge the subscriptions"
            )
        time.sleep(CLAIM_WAIT)
        if self._retained.get(self.topics.availability) == ONLINE.encode():
            self.connection.close()
            raise BrokerError(
                f"a publisher named {self.topics.name} is online on the broker at {self.connection.broker}: "
                f"give this board another --name (or, if that one has just lost power, wait for its last will, "
                f"{int(KEEPALIVE * 1.5)} s)"
            )
        self._claimed = True
        self._announce()
        if not self.ready.wait(CONNACK_TIMEOUT):
            self.connection.close()
            raise self.connection.failure or BrokerError(
                f"the broker at {self.connection.broker} did not acknowledge the sensor's availability"
            )

    def _flush(self) -> None:
        if not self.queue:
            return
        if self.connection.reconnections:  # after an outage, say what it cost
            dropped = self.dropped - self._dropped_reported
            note = f"; {dropped} older ones were dropped (the queue holds {self.settings.queue_size})" if dropped else ""
            report(f"sending {len(self.queue)} summaries queued while the broker was away{note}")
            self._dropped_reported = self.dropped
        while self.queue:
            self._publish(self.topics.summary, self.queue.popleft())

    def handle(self, picture: Picture, stream: Stream | None = None) -> None:
        """Publish what is due of one picture (``temperatures``, ``ambient``, ``timestamp``);
        ``stream``, the picture's, gives the counts of the faults ridden over."""
        if self.connection.failure is not None:
            raise self.connection.failure
        settings, now = self.settings, time.monotonic()
        connected = self.ready.is_set()
        if connected:
            self._flush()
        if self._last_summary is None or now - self._last_summary >= settings.interval or self._summary_now:
            self._last_summary, self._summary_now = now, False
            message = to_json(
                summary(
                    picture.temperatures,
                    picture.ambient,
                    picture.timestamp,
                    name=self.topics.name,
                    sequence=self.sequence,
                    threshold=settings.threshold,
                    presence_area=settings.presence_area,
                    dropped=self.dropped,
                    overtaken=stream.overtaken if stream is not None else 0,
                    failed=stream.failed if stream is not None else 0,
                    damaged=stream.damaged if stream is not None else 0,
                )
            )
            self.sequence += 1
            if connected:
                self._publish(self.topics.summary, message)
            else:
                if len(self.queue) == settings.queue_size:
                    self.queue.popleft()
                    self.dropped += 1
                self.queue.append(message)
        due = self._last_picture is None or now - self._last_picture >= (settings.picture_interval or 0)
        if settings.picture_interval is not None and connected and due:
            self._last_picture = now
            self._publish(self.topics.picture, picture_payload(picture.temperatures))
            if self.on_picture is not None:
                self.on_picture(picture.temperatures)
        due = self._last_image is None or now - self._last_image >= (settings.image_interval or 0)
        if settings.image_interval is not None and connected and due:
            self._last_image = now
            jpeg, _ = render.image_bytes(picture.temperatures, IMAGE_SCALE, "JPEG")
            self._publish(self.topics.image, jpeg)

    def stop(self) -> None:
        """Send what is queued and ``offline``, wait for the broker's acknowledgements, disconnect.

        A broker that is away gets STOP_TIMEOUT seconds to come back first."""
        deadline = time.monotonic() + STOP_TIMEOUT
        self._stopping = True
        if self.connection.failure is None and self.ready.wait(STOP_TIMEOUT):
            self._flush()
            self._publish(self.topics.availability, OFFLINE, retain=True)
            while time.monotonic() < deadline:
                with self._counts:
                    if self._acknowledged_count >= self._sent:
                        break
                time.sleep(0.01)
        if self.queue:
            report(f"{len(self.queue)} summaries not delivered: the broker is away")
        self.connection.close()
