"""``qir7311 listen``: the fleet on a broker, live in the terminal (one line per sensor),
or every summary to a CSV file."""

from __future__ import annotations

import shutil
import sys
import threading
import time

from . import SUMMARIES, broker_options, options
from .stopping import stop_on_signals

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    import argparse
    from typing import Any, TextIO

    from . import Commands

REFRESH = 1.0  # seconds between redraws of the fleet


def register(commands: Commands) -> None:
    from ..mqtt.topics import DEFAULT_PREFIX

    parser = commands.add_parser(
        "listen", parents=[broker_options.connection()], help=SUMMARIES["listen"]
    )
    parser.add_argument("--prefix", default=DEFAULT_PREFIX, help=f"topic prefix of the fleet (default {DEFAULT_PREFIX})")
    parser.add_argument("--csv", metavar="FILE", help="write every summary to FILE (- for standard output) instead")
    parser.add_argument("--count", type=options.integer(1), help="stop after this many summaries")
    parser.add_argument("--duration", type=options.finite, metavar="SECONDS", help="stop after SECONDS")
    parser.add_argument("--qos", type=options.integer(0, 2), default=1, help="MQTT quality of service (default 1)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    import contextlib
    import csv
    import os

    from ..errors import given_by_the_user
    from ..mqtt.fleet import CSV_FIELDS, MAX_SENSORS, Fleet, csv_row
    from ..mqtt.topics import check_prefix

    broker, login = broker_options.broker_and_login(args)
    from ..mqtt.broker import Connection, report

    with given_by_the_user():
        prefix = check_prefix(args.prefix)
    fleet = Fleet()
    done = threading.Event()
    state: dict[str, Any] = {"summaries": 0, "error": None}
    with contextlib.ExitStack() as files:
        # A signal while the broker is awaited stops the command there (Stopped).
        stop = files.enter_context(stop_on_signals())
        writer: Any = None  # a csv writer
        out: TextIO | None = None
        if args.csv:
            try:
                out = sys.stdout if args.csv == "-" else files.enter_context(open(args.csv, "w", newline="", encoding="utf-8"))
            except OSError as exc:
                raise OSError(f"{args.csv}: cannot write there: {exc.strerror}") from None
            writer = csv.writer(out)
            writer.writerow(CSV_FIELDS)
            out.flush()

        def message(client: Any, userdata: Any, msg: Any) -> None:
            try:
                levels = msg.topic.split("/")
                name, kind = levels[-2], levels[-1]
                if kind == "availability":
                    fleet.availability(name, msg.payload)
                    return
                received = time.time()
                summary = fleet.summary(name, msg.payload, received)
                if summary is None:
                    return
                if writer is not None and out is not None:
                    writer.writerow(csv_row(name, summary, received))
                    out.flush()
                state["summaries"] += 1
                if state["summaries"] == args.count:
                    done.set()
            except OSError as exc:  # the CSV file cannot take more
                state["error"] = exc
                done.set()

        connection = Connection(broker, login, f"qir7311-listen-{os.getpid()}")
        connection.client.on_message = message
        topics = [(f"{prefix}/+/summary", args.qos), (f"{prefix}/+/availability", args.qos)]
        connection.on_connected.append(lambda: connection.client.subscribe(topics))
        subscribed = threading.Event()

        def acknowledged(client: Any, userdata: Any, mid: int, granted_qos: tuple[int, ...]) -> None:
            if not subscribed.is_set():
                subscribed.set()
                report(f"listening to {prefix}/+/summary and {prefix}/+/availability on {broker}")

        connection.client.on_subscribe = acknowledged
        connection.on_lost.append(fleet.lost)
        connection.open()
        tty = writer is None and sys.stdout.isatty()
        if tty:
            sys.stdout.write("\x1b[2J")
        deadline = None if args.duration is None else time.monotonic() + args.duration
        try:
            while not done.wait(REFRESH if deadline is None else max(0.0, min(REFRESH, deadline - time.monotonic()))):
                if connection.failure is not None:
                    raise connection.failure
                if writer is None:
                    _show(fleet.lines(time.time(), _rows(tty)), tty)
                if deadline is not None and time.monotonic() >= deadline:
                    break
        except KeyboardInterrupt:  # Stopped: the fleet as it stands is shown once more
            pass
        finally:
            connection.close()
            if tty:
                sys.stdout.write("\n")
        if state["error"] is not None:
            raise state["error"]
        if writer is None:
            _show(fleet.lines(time.time(), _rows(tty)), tty)
    if fleet.malformed:
        print(f"qir7311: left out {fleet.malformed} messages that were no summary or availability", file=sys.stderr)
    if fleet.ignored:
        print(f"qir7311: left out {fleet.ignored} messages of sensors past the first {MAX_SENSORS}", file=sys.stderr)
    return stop.status()


def _rows(tty: bool) -> int | None:
    # The table within the terminal, a line left for the cursor.
    return max(shutil.get_terminal_size().lines - 1, 3) if tty else None


def _show(lines: list[str], tty: bool) -> None:
    if tty:
        # Redrawn in place: home, each line cleared to its end, the rest below cleared.
        sys.stdout.write("\x1b[H" + "\x1b[K\n".join(lines) + "\x1b[K\n\x1b[J")
    else:
        sys.stdout.write("\n".join(lines) + "\n\n")
    sys.stdout.flush()
