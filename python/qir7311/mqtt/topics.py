"""Topic names of a sensor, checked so that no name or prefix adds levels or wildcards,
and the Home Assistant discovery messages that describe its values."""

from __future__ import annotations

import re
import socket
from dataclasses import dataclass

DEFAULT_PREFIX = "qir7311"
DEFAULT_DISCOVERY_PREFIX = "homeassistant"
ONLINE, OFFLINE = "online", "offline"
# A device name is one topic level and a Home Assistant object id: letters,
# digits, "_" and "-" only. No "/", "+" or "#" can reach a topic through it.
NAME = re.compile(r"[A-Za-z0-9_-]{1,64}\Z")
NAME_RULE = "1 to 64 letters, digits, '_' or '-'"
# A prefix is one or more such levels, and may not start a broker's "$" topics.
PREFIX_LEVEL = re.compile(r"[A-Za-z0-9_.-]{1,64}\Z")


def check_name(name: str) -> str:
    if not NAME.match(name):
        raise ValueError(f"not a device name: {name!r} ({NAME_RULE})")
    return name


def default_name() -> str:
    """The host name, up to its first dot."""
    host = socket.gethostname().split(".", 1)[0]
    if not NAME.match(host):
        raise ValueError(f"the host name {host!r} is no device name ({NAME_RULE}): give one with --name")
    return host


def check_prefix(prefix: str) -> str:
    levels = prefix.split("/")
    if not all(PREFIX_LEVEL.match(level) for level in levels):
        raise ValueError(
            f"not a topic prefix: {prefix!r} (levels of letters, digits, '_', '.' or '-', joined by '/')"
        )
    return prefix


@dataclass(frozen=True)
class Topics:
    """The topics of one sensor; ``Topics.of(prefix, name)`` lays them out."""

    name: str
    availability: str
    summary: str
    picture: str
    picture_meta: str
    owner: str  # retained: the instance of the publisher that holds the name
    image: str  # the false-colour picture as a JPEG file, for Home Assistant's camera

    @classmethod
    def of(cls, prefix: str, name: str) -> "Topics":
        base = f"{prefix}/{name}"
        return cls(name, f"{base}/availability", f"{base}/summary", f"{base}/picture", f"{base}/picture/meta",
                   f"{base}/owner", f"{base}/image")


# What Home Assistant shows of a summary: (component, entity, name, template, unit, device class).
ENTITIES = (
    ("sensor", "ambient", "Ambient", "{{ value_json.ambient }}", "°C", "temperature"),
    ("sensor", "minimum", "Minimum", "{{ value_json.minimum.value }}", "°C", "temperature"),
    ("sensor", "maximum", "Maximum", "{{ value_json.maximum.value }}", "°C", "temperature"),
    ("sensor", "mean", "Mean", "{{ value_json.mean }}", "°C", "temperature"),
    ("sensor", "centre", "Centre", "{{ value_json.centre.value }}", "°C", "temperature"),
    ("sensor", "hottest_spot", "Hottest spot", "{{ value_json.hottest_spot.value }}", "°C", "temperature"),
    ("sensor", "above_threshold", "Above threshold", "{{ (value_json.above.share * 100) | round(1) }}", "%", None),
    ("binary_sensor", "presence", "Presence", "{{ 'ON' if value_json.presence else 'OFF' }}", None, "occupancy"),
)


def discovery(topics: Topics, discovery_prefix: str, version: str, qos: int = 1,
              image: bool = False) -> list[tuple[str, dict[str, object]]]:
    """(topic, config) of every entity, in the format of Home Assistant's MQTT discovery
    as of Home Assistant 2025.10: ``default_entity_id`` (the domain and the object id)
    where ``object_id`` stood before, an ``origin`` block, the summaries' QoS; with
    ``image``, a camera entity of the false-colour picture."""
    node = f"qir7311_{topics.name}"
    device = {
        "identifiers": [node],
        "name": f"QIR7311 {topics.name}",
        "manufacturer": "qir7311 project",
        "model": "QIR7311 32 x 24 thermal array",
        "sw_version": version,
    }
    origin = {"name": "qir7311", "sw_version": version}
    common: dict[str, object] = {
        "availability_topic": topics.availability,
        "payload_available": ONLINE,
        "payload_not_available": OFFLINE,
        "qos": qos,
        "device": device,
        "origin": origin,
    }
    messages: list[tuple[str, dict[str, object]]] = []
    for component, entity, title, template, unit, device_class in ENTITIES:
        config: dict[str, object] = {
            "name": title,
            "unique_id": f"{node}_{entity}",
            "default_entity_id": f"{component}.{node}_{entity}",
            "state_topic": topics.summary,
            "value_template": template,
            **common,
        }
        if unit is not None:
            config["unit_of_measurement"] = unit
            config["state_class"] = "measurement"
        if device_class is not None:
            config["device_class"] = device_class
        if component == "binary_sensor":
            config["payload_on"], config["payload_off"] = "ON", "OFF"
        messages.append((f"{discovery_prefix}/{component}/{node}/{entity}/config", config))
    if image:
        config = {
            "name": "Thermal picture",
            "unique_id": f"{node}_picture",
            "default_entity_id": f"camera.{node}_picture",
            "topic": topics.image,
            **common,
        }
        messages.append((f"{discovery_prefix}/camera/{node}/picture/config", config))
    return messages
