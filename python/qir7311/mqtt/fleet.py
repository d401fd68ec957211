"""The fleet as a listener sees it: per sensor, its availability, latest summary and message rate.

Everything here comes from the broker, from any client that may publish
there: a summary that is no JSON object of the expected fields is counted and
left out, and names are shown with unprintable characters replaced, so that
no topic can write control sequences to the terminal.
"""

from __future__ import annotations

import collections
import datetime
import math
import threading

from .. import bounded_json
from .topics import OFFLINE, ONLINE

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    from typing import Any

# Messages per second over the last RATE_WINDOW seconds.
RATE_WINDOW = 10.0
# A summary is a flat object of a few hundred bytes: a message larger, or nested
# deeper, or with a longer number, is no summary and is not parsed further.
MAX_MESSAGE = 16 * 1024
MAX_DEPTH = 4
# Sensors kept track of: messages of further names are counted and left out,
# so that a flood of names cannot fill the listener's memory.
MAX_SENSORS = 1000
# What a spreadsheet would take for a formula at the start of a cell.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")

CSV_FIELDS = (
    "received", "name", "sequence", "time", "ambient",
    "minimum", "minimum_row", "minimum_column", "maximum", "maximum_row", "maximum_column",
    "mean", "centre", "hottest_spot", "hottest_spot_row", "hottest_spot_column",
    "threshold", "above_pixels", "above_share", "presence", "dropped", "overtaken", "failed",
    "damaged",
)


def printable(text: str) -> str:
    return "".join(c if c.isprintable() else "?" for c in text)


def cell(text: str) -> str:
    """A text of a message as a CSV cell: printable, and never read as a formula."""
    text = printable(text)
    return "'" + text if text.startswith(FORMULA_STARTS) else text


def _number(value: object) -> float | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return value if math.isfinite(value) and abs(value) < 1e15 else None


def parse_summary(payload: bytes) -> dict[str, Any] | None:
    """The summary in ``payload``, or None when it is not one."""
    if len(payload) > MAX_MESSAGE:
        return None
    try:
        data = bounded_json.loads(payload, max_depth=MAX_DEPTH)
    except ValueError:
        return None
    if not isinstance(data, dict) or not isinstance(data.get("presence"), bool):
        return None
    for spot in ("minimum", "maximum", "centre", "hottest_spot"):
        if not isinstance(data.get(spot), dict):
            return None
    if not isinstance(data.get("above"), dict):
        return None
    return data


def csv_row(name: str, summary: dict[str, Any], received: float) -> list[object]:
    def spot(key: str) -> list[float | None]:
        value = summary[key]
        return [_number(value.get("value")), _number(value.get("row")), _number(value.get("column"))]

    above = summary["above"]
    return [
        datetime.datetime.fromtimestamp(received, datetime.timezone.utc).isoformat(timespec="milliseconds"),
        cell(name),
        _number(summary.get("sequence")),
        cell(summary["time"]) if isinstance(summary.get("time"), str) else None,
        _number(summary.get("ambient")),
        *spot("minimum"),
        *spot("maximum"),
        _number(summary.get("mean")),
        _number(summary["centre"].get("value")),
        *spot("hottest_spot"),
        _number(above.get("threshold")),
        _number(above.get("pixels")),
        _number(above.get("share")),
        summary["presence"],
        _number(summary.get("dropped")),
        _number(summary.get("overtaken")),
        _number(summary.get("failed")),
        _number(summary.get("damaged")),
    ]


class Sensor:
    def __init__(self, name: str):
        self.name = name
        self.online: bool | None = None  # None: not heard of
        self.summary: dict[str, Any] | None = None
        self.received: collections.deque[float] = collections.deque()
        self.first: float | None = None  # when its first summary arrived

    def arrived(self, received: float) -> None:
        self.received.append(received)
        self.rate(received)  # forgets the arrivals past the window: memory stays bounded
        if self.first is None:
            self.first = received

    def rate(self, now: float) -> float:
        while self.received and self.received[0] < now - RATE_WINDOW:
            self.received.popleft()
        if self.first is None:
            return 0.0
        return len(self.received) / min(RATE_WINDOW, max(1.0, now - self.first))


class Fleet:
    """Thread-safe: the network thread feeds it, the main thread shows it."""

    def __init__(self) -> None:
        self.sensors: dict[str, Sensor] = {}
        self.malformed = 0
        self.ignored = 0  # messages of sensors past MAX_SENSORS
        self._lock = threading.Lock()

    def _sensor(self, name: str) -> Sensor | None:
        if name not in self.sensors:
            if len(self.sensors) >= MAX_SENSORS:
                self.ignored += 1
                return None
            self.sensors[name] = Sensor(name)
        return self.sensors[name]

    def availability(self, name: str, payload: bytes) -> None:
        with self._lock:
            if payload in (ONLINE.encode(), OFFLINE.encode()):
                sensor = self._sensor(name)
                if sensor is not None:
                    sensor.online = payload == ONLINE.encode()
            else:
                self.malformed += 1

    def summary(self, name: str, payload: bytes, received: float) -> dict[str, Any] | None:
        data = parse_summary(payload)
        with self._lock:
            if data is None:
                self.malformed += 1
                return None
            sensor = self._sensor(name)
            if sensor is None:
                return None
            sensor.summary = data
            sensor.arrived(received)
            return data

    def lost(self) -> None:
        """The listener has lost the broker: it can vouch for no sensor being online."""
        with self._lock:
            for sensor in self.sensors.values():
                sensor.online = False

    def lines(self, now: float, rows: int | None = None) -> list[str]:
        """The table of the fleet: a header and a line per sensor, in at most ``rows``
        lines, the last of them then saying how many more sensors there are."""
        def temperature(value: object) -> str:
            value = _number(value)
            return f"{value:7.2f} C" if value is not None else "      - C"

        with self._lock:
            table = [f"{'SENSOR':20} {'STATUS':8} {'AMBIENT':>9} {'MAX':>9} {'PRESENCE':8} {'MSG/S':>6}"]
            for name in sorted(self.sensors):
                sensor = self.sensors[name]
                status = {None: "?", True: "online", False: "offline"}[sensor.online]
                s = sensor.summary or {}
                presences: dict[object, str] = {True: "yes", False: "no"}
                presence = presences.get(s.get("presence"), "-")
                maximum = (s.get("maximum") or {}).get("value")
                table.append(
                    f"{printable(name)[:20]:20} {status:8} {temperature(s.get('ambient'))} "
                    f"{temperature(maximum)} {presence:8} {sensor.rate(now):6.2f}"
                )
        if rows is not None and len(table) > rows:
            shown = max(rows - 2, 0)
            table = table[: shown + 1] + [f"... and {len(table) - 1 - shown} more sensors"]
        return table
