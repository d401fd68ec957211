"""publish and listen against a real mosquitto broker that the tests start on free local
ports: a fleet of emulated sensors, each its own process, a broker that goes away and
comes back, refused logins and certificates, and the options that guard the topics."""

from __future__ import annotations

import csv
import datetime
import io
import json
import os
import re
import signal
import subprocess
import threading
import time
import uuid
from dataclasses import dataclass

import numpy as np
import paho.mqtt.client as mqtt
import pytest
from PIL import Image

from conftest import EMULATOR, PYTHON, clean_env
from mosquitto_broker import PASSWORD, USER, Mosquitto
from qir7311 import cli
from qir7311.mqtt.summary import decode_picture

FLEET = 10
PICTURES = 8
BLOCK_ROWS = range(8, 12)
ROOM, BLOCK = 22.0, 45.0


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    broker = Mosquitto(tmp_path_factory.mktemp("broker"))
    broker.start()
    yield broker
    broker.stop()


def block_columns(index: int) -> range:
    return range(2 + 3 * index, 5 + 3 * index)


@pytest.fixture(scope="module")
def scenes(tmp_path_factory):
    """One scene per sensor: a room with a warm block, in a column of its own."""
    directory = tmp_path_factory.mktemp("scenes")
    paths = []
    for index in range(FLEET):
        grid = np.full((24, 32), ROOM)
        columns = block_columns(index)
        grid[BLOCK_ROWS.start : BLOCK_ROWS.stop, columns.start : columns.stop] = BLOCK
        path = directory / f"scene{index}.csv"
        path.write_text("\n".join(",".join(f"{t:g}" for t in row) for row in grid) + "\n")
        paths.append(path)
    return paths


@dataclass(frozen=True)
class Received:
    topic: str
    payload: bytes
    retain: bool
    arrived: float  # time.monotonic()


class Subscriber:
    """A plain paho client that keeps every message it receives, in order."""

    def __init__(self, broker: Mosquitto, topics: list[str], client_id: str | None = None, clean: bool = True):
        self.messages: list[Received] = []
        self.received = threading.Condition()
        self.subscribed = threading.Event()
        self.client = mqtt.Client(client_id=client_id or f"test-{uuid.uuid4().hex[:8]}", clean_session=clean)
        self.client.username_pw_set(USER, PASSWORD)
        self.client.reconnect_delay_set(1, 1)
        self.client.on_connect = lambda client, userdata, flags, rc: client.subscribe([(t, 1) for t in topics])
        self.client.on_subscribe = lambda *args: self.subscribed.set()
        self.client.on_message = self._message
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()
        assert self.subscribed.wait(10)

    def _message(self, client, userdata, message) -> None:
        with self.received:
            self.messages.append(Received(message.topic, message.payload, bool(message.retain), time.monotonic()))
            self.received.notify_all()

    def of(self, topic: str) -> list[Received]:
        with self.received:
            return [m for m in self.messages if m.topic == topic]

    def wait_for(self, condition, timeout: float = 60) -> None:
        with self.received:
            assert self.received.wait_for(condition, timeout), "the messages waited for did not arrive"

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()


def publisher(broker: Mosquitto, logs, name: str, *options: str, tls: bool = False, realtime: bool = False,
              **emulator: str):
    """``qir7311 publish`` of one emulated sensor in its own process, with the emulator's
    ``emulator`` settings. Over TLS the password comes from the environment, otherwise
    from the password file."""
    args = ["publish", "--emulate", "--broker", broker.url(tls), "--username", USER, "--name", name, *options]
    env = clean_env(QIR7311_EMU_LIBRARY=str(EMULATOR), QIR7311_EMU_REALTIME="1" if realtime else "0",
                    **{"QIR7311_EMU_" + k.upper(): v for k, v in emulator.items()})
    if tls:
        d = broker.directory
        args += ["--ca-file", str(d / "ca.crt"), "--cert", str(d / "client.crt"), "--key", str(d / "client.key")]
        env["QIR7311_MQTT_PASSWORD"] = PASSWORD
    else:
        args += ["--password-file", str(broker.password_file)]
    log = logs / f"{name}.stderr"
    process = subprocess.Popen([*PYTHON, "-m", "qir7311", *args], env=env, stdout=subprocess.DEVNULL,
                               stderr=open(log, "w"))
    process.log = log
    return process


def listener(broker: Mosquitto, logs, *options: str):
    args = ["listen", "--broker", broker.url(), "--username", USER, "--password-file", str(broker.password_file), *options]
    out, err = logs / f"listen-{uuid.uuid4().hex[:6]}.out", logs / "listen.stderr"
    process = subprocess.Popen([*PYTHON, "-m", "qir7311", *args], env=clean_env(), stdout=open(out, "w"),
                               stderr=open(err, "w"))
    process.out, process.log = out, err
    deadline = time.monotonic() + 30
    while "listening to" not in err.read_text():
        assert process.poll() is None and time.monotonic() < deadline, err.read_text()
        time.sleep(0.05)
    return process


def arguments(process) -> str:
    return (open(f"/proc/{process.pid}/cmdline", "rb").read().replace(b"\0", b" ")).decode()


def finish(process, timeout: float = 120) -> str:
    assert process.wait(timeout) == 0, process.log.read_text()
    return process.log.read_text()


def json_path(template: str) -> list[str]:
    """The fields that a discovery value template reads from the summary."""
    return re.search(r"value_json((?:\.\w+)+)", template).group(1).split(".")[1:]


def test_a_fleet_of_ten_delivers_every_summary_and_picture_in_order(broker, scenes, tmp_path):
    names = [f"sensor-{i}" for i in range(FLEET)]
    subscriber = Subscriber(broker, ["fleet/#"])
    listen = listener(broker, tmp_path, "--prefix", "fleet", "--csv", str(tmp_path / "fleet.csv"),
                      "--count", str(FLEET * PICTURES))
    processes = [
        publisher(broker, tmp_path, name, "--prefix", "fleet", "--scene", str(scene),
                  "--frames", str(PICTURES), "--picture-interval", "0", "--npy", str(tmp_path / f"{name}.npy"),
                  tls=index % 2 == 1)
        for index, (name, scene) in enumerate(zip(names, scenes))
    ]
    # The password reaches no process list.
    for process in [listen, *processes]:
        if process.poll() is None:
            assert PASSWORD not in arguments(process)
    logs = [finish(process) for process in processes]
    finish(listen)

    subscriber.wait_for(lambda: all(
        any(m.payload == b"offline" for m in subscriber.messages if m.topic == f"fleet/{n}/availability")
        for n in names))
    subscriber.close()
    with open(tmp_path / "fleet.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    for index, name in enumerate(names):
        summaries = [json.loads(m.payload) for m in subscriber.of(f"fleet/{name}/summary")]
        pictures = [decode_picture(m.payload) for m in subscriber.of(f"fleet/{name}/picture")]
        assert [s["sequence"] for s in summaries] == list(range(PICTURES))
        # Exactly the temperatures that the sensor computed, in the order it computed them.
        computed = np.load(tmp_path / f"{name}.npy")
        assert computed.shape == (PICTURES, 24, 32)
        assert np.stack(pictures).tobytes() == computed.astype("<f4").tobytes()
        for s, picture in zip(summaries, pictures):
            assert s["name"] == name and s["dropped"] == 0
            assert s["maximum"]["value"] == round(float(picture.max()), 2)
            assert s["minimum"]["value"] == round(float(picture.min()), 2)
            assert picture[s["maximum"]["row"], s["maximum"]["column"]] == picture.max()
            assert s["hottest_spot"]["row"] in BLOCK_ROWS and s["hottest_spot"]["column"] in block_columns(index)
            assert s["above"]["pixels"] == np.count_nonzero(picture > 30.0) and s["presence"] is True
        meta = json.loads(subscriber.of(f"fleet/{name}/picture/meta")[0].payload)
        assert (meta["shape"], meta["dtype"], meta["byte_order"], meta["order"]) == ([24, 32], "float32", "little", "row-major")
        availability = [m.payload for m in subscriber.of(f"fleet/{name}/availability")]
        assert availability[0] == b"online" and availability[-1] == b"offline"
        # One false-colour JPEG for Home Assistant's camera: the interval (60 s) outlasts the run.
        (image,) = subscriber.of(f"fleet/{name}/image")
        assert Image.open(io.BytesIO(image.payload)).format == "JPEG"
        # listen wrote every summary of the sensor, in order.
        assert [int(r["sequence"]) for r in rows if r["name"] == name] == list(range(PICTURES))
        assert [float(r["maximum"]) for r in rows if r["name"] == name] == [s["maximum"]["value"] for s in summaries]
    for log in logs:
        assert PASSWORD not in log
    assert PASSWORD not in broker.log.read_text()

    # Retained: the availability (offline after a clean stop) and the discovery messages.
    retained = Subscriber(broker, ["fleet/+/availability", "homeassistant/#"])
    time.sleep(0.5)
    retained.close()
    assert {m.topic: m.payload for m in retained.messages if m.topic.startswith("fleet/")} == {
        f"fleet/{n}/availability": b"offline" for n in names
    }
    configs = {m.topic: json.loads(m.payload) for m in retained.messages if m.topic.startswith("homeassistant/")}
    example = summaries[0]
    for name in names:
        node = f"qir7311_{name}"
        mine = {t: c for t, c in configs.items() if t.split("/")[2] == node}
        assert {t.split("/")[1] for t in mine} == {"sensor", "binary_sensor", "camera"} and len(mine) == 9
        for topic, config in mine.items():
            component, _, entity, last = topic.split("/")[1:]
            assert last == "config" and config["unique_id"] == f"{node}_{entity}"
            # Home Assistant 2025.10: default_entity_id in place of object_id, an origin, the QoS to subscribe at.
            assert config["default_entity_id"] == f"{component}.{node}_{entity}" and "object_id" not in config
            assert config["origin"]["name"] == "qir7311" and config["qos"] == 1
            assert config["availability_topic"] == f"fleet/{name}/availability"
            assert (config["payload_available"], config["payload_not_available"]) == ("online", "offline")
            assert config["device"]["identifiers"] == [node] and config["device"]["manufacturer"]
            if component == "camera":
                assert config["topic"] == f"fleet/{name}/image"
                continue
            assert config["state_topic"] == f"fleet/{name}/summary"
            value = example
            for field in json_path(config["value_template"]):
                value = value[field]  # the template reads a field that the summary has
            if component == "binary_sensor":
                assert (config["device_class"], config["payload_on"], config["payload_off"]) == ("occupancy", "ON", "OFF")
            elif config.get("device_class") == "temperature":
                assert config["unit_of_measurement"] == "°C" and isinstance(value, float)
    assert len({c["unique_id"] for c in configs.values() if c["unique_id"].startswith("qir7311_sensor-")}) == 9 * FLEET


def test_publishers_reconnect_after_the_broker_restarts_and_deliver_the_queued_summaries(broker, tmp_path):
    frames, small_queue = 24, 2
    names = ["outage-0", "outage-1", "outage-2", "outage-3"]
    # A session that the broker keeps across its restart: nothing sent meanwhile is lost to the test.
    subscriber = Subscriber(broker, ["outage/#", "homeassistant/#"], client_id="test-outage", clean=False)
    listen = listener(broker, tmp_path, "--prefix", "outage")
    processes = [
        publisher(broker, tmp_path, name, "--prefix", "outage", "-r", "3", "--frames", str(frames), "--no-pictures",
                  *(["--queue", str(small_queue)] if index >= 2 else []), realtime=True)
        for index, name in enumerate(names)
    ]
    subscriber.wait_for(lambda: all(
        any(m.topic == f"outage/{n}/summary" for m in subscriber.messages) for n in names))

    # Home Assistant starting up asks for the discovery messages again.
    announced = len(subscriber.messages)
    subscriber.client.publish("homeassistant/status", "online", 1)
    subscriber.wait_for(lambda: {m.topic.split("/")[2] for m in subscriber.messages[announced:]
                                 if m.topic.startswith("homeassistant/sensor/")} >= {f"qir7311_{n}" for n in names})

    # listen shows every sensor online before the broker goes.
    deadline = time.monotonic() + 30
    while not any(all(re.search(rf"^{n}\s+online", block, re.M) for n in names)
                  for block in listen.out.read_text().split("\n\n")):
        assert time.monotonic() < deadline, listen.out.read_text()
        time.sleep(0.1)
    broker.stop()
    time.sleep(2.5)
    restarted = time.monotonic()
    broker.start()
    logs = [finish(process) for process in processes]
    subscriber.wait_for(lambda: all(
        any(m.payload == b"offline" for m in subscriber.messages if m.topic == f"outage/{n}/availability")
        for n in names))
    listen.send_signal(signal.SIGINT)
    listen.wait(10)
    subscriber.close()

    for index, (name, log) in enumerate(zip(names, logs)):
        assert "lost the broker" in log and "reconnected to the broker" in log, log
        # The broker lost nothing in its restart, yet the sensor said online again itself.
        assert any(m.payload == b"online" and not m.retain and m.arrived > restarted
                   for m in subscriber.of(f"outage/{name}/availability"))
        summaries = {}
        for m in subscriber.of(f"outage/{name}/summary"):
            s = json.loads(m.payload)
            summaries.setdefault(s["sequence"], s)  # QoS 1 delivers at least once
        sequences = list(summaries)
        assert sequences == sorted(sequences)
        missing = sorted(set(range(frames)) - set(sequences))
        if index < 2:
            assert missing == [] and "older ones were dropped" not in log
        else:
            # The oldest were dropped, the latest kept; later summaries count them.
            assert missing and missing == list(range(missing[0], missing[-1] + 1))
            assert summaries[frames - 1]["dropped"] == len(missing)
            assert f"{len(missing)} older ones were dropped (the queue holds {small_queue})" in log
            assert missing[-1] + 1 in summaries and missing[-1] + small_queue in summaries

    # listen showed each sensor online, offline while it had no broker, then online again.
    blocks = listen.out.read_text().split("\n\n")
    for name in names:
        states = [re.search(rf"^{name}\s+(\w+)", block, re.M) for block in blocks]
        states = [m.group(1) for m in states if m]
        changes = [s for i, s in enumerate(states) if i == 0 or s != states[i - 1]]
        assert changes[:3] == ["online", "offline", "online"], states


def test_summaries_and_pictures_at_their_own_intervals_and_the_last_will_of_a_killed_publisher(broker, tmp_path):
    subscriber = Subscriber(broker, ["will/#", "homeassistant/+/qir7311_will-0/#"])
    # 8 pictures a second; a summary every half second, a picture every second.
    process = publisher(broker, tmp_path, "will-0", "--prefix", "will", "--no-discovery", "-r", "4",
                        "--interval", "0.5", "--picture-interval", "1", realtime=True)
    subscriber.wait_for(lambda: len([m for m in subscriber.messages if m.topic == "will/will-0/summary"]) >= 5)
    process.kill()
    process.wait()
    subscriber.wait_for(lambda: [m.payload for m in subscriber.messages if m.topic.endswith("availability")][-1:] == [b"offline"])
    subscriber.close()
    times = [datetime.datetime.fromisoformat(json.loads(m.payload)["time"]).timestamp()
             for m in subscriber.of("will/will-0/summary")]
    gaps = np.diff(times)
    assert (gaps > 0.35).all() and (gaps < 1.5).all(), gaps
    assert 1 <= len(subscriber.of("will/will-0/picture")) < len(times)
    assert not any(m.topic.startswith("homeassistant/") for m in subscriber.messages)


def test_the_summary_counts_the_faults_the_stream_rides_over(broker, tmp_path):
    # 2 % of the transfers fail at code 6 on a 1 MHz bus; each is retried, and counted.
    subscriber = Subscriber(broker, ["faults/#"])
    process = publisher(broker, tmp_path, "faults-0", "--prefix", "faults", "--no-discovery", "--no-pictures",
                        "--frames", "60", realtime=True, fault="random=0.02,7", bus_hz="1000000", control="0x1b01")
    finish(process)
    subscriber.wait_for(lambda: len(subscriber.of("faults/faults-0/summary")) >= 60)
    subscriber.close()
    summaries = sorted((json.loads(m.payload) for m in subscriber.of("faults/faults-0/summary")),
                       key=lambda s: s["sequence"])
    failed = [s["failed"] for s in summaries]
    assert failed == sorted(failed) and failed[-1] > failed[0], failed
    assert all(isinstance(s["overtaken"], int) and s["dropped"] == 0 for s in summaries)


def test_listen_leaves_out_what_is_no_summary_and_shows_names_printable(broker, tmp_path):
    client = Subscriber(broker, ["odd/unused"]).client
    summary = {"name": "x", "sequence": 0, "ambient": 21.5, "minimum": {}, "maximum": {"value": 33.0},
               "centre": {}, "hottest_spot": {}, "above": {}, "presence": True}
    for topic, payload in [("odd/\u202eescape/summary", json.dumps(summary)), ("odd/\u202eescape/availability", "online"),
                           ("odd/garbled/summary", "{not json"), ("odd/garbled/availability", "maybe")]:
        client.publish(topic, payload, 1, retain=True).wait_for_publish(5)
    listen = listener(broker, tmp_path, "--prefix", "odd", "--duration", "1.5")
    assert listen.wait(30) == 0
    out = listen.out.read_text()
    # The broker refuses control characters in topics; a right-to-left override it lets through.
    assert "\u202e" not in out
    assert re.search(r"^\?escape\s+online\s+21\.50 C\s+33\.00 C\s+yes", out, re.M), out
    assert "garbled" not in out  # it said nothing that counts
    assert "left out 2 messages that were no summary or availability" in listen.log.read_text()
    for topic in ("odd/\u202eescape/summary", "odd/\u202eescape/availability", "odd/garbled/summary", "odd/garbled/availability"):
        client.publish(topic, b"", 1, retain=True).wait_for_publish(5)  # retained messages cleared
    client.disconnect()


@pytest.mark.parametrize(
    "case, message",
    [
        ("wrong password", "refused the login (not authorised: check --username and the password)"),
        ("stranger CA", "TLS with the broker at 127.0.0.1:{tls_port} failed: the broker's certificate is not trusted"),
        ("no client certificate", "TLS with the broker at 127.0.0.1:{tls_port} failed: the broker "),
        ("TLS to the plain port", "TLS with the broker at 127.0.0.1:{port} failed: the port ended the connection "
                                  "at the handshake (a plain MQTT port? mqtt:// for it)"),
    ],
)
def test_refused_logins_and_certificates_give_one_line(broker, tmp_path, case, message):
    d = broker.directory
    wrong = tmp_path / "wrong"
    wrong.write_text("not-the-password\n")
    wrong.chmod(0o600)
    args = {
        "wrong password": ["--broker", broker.url(), "--password-file", str(wrong)],
        "stranger CA": ["--broker", broker.url(tls=True), "--password-file", str(broker.password_file),
                        "--ca-file", str(d / "stranger-ca.crt"), "--cert", str(d / "client.crt"), "--key", str(d / "client.key")],
        "no client certificate": ["--broker", broker.url(tls=True), "--password-file", str(broker.password_file),
                                  "--ca-file", str(d / "ca.crt")],
        "TLS to the plain port": ["--broker", f"mqtts://127.0.0.1:{broker.port}", "--password-file",
                                  str(broker.password_file), "--ca-file", str(d / "ca.crt")],
    }[case]
    done = subprocess.run([*PYTHON, "-m", "qir7311", "publish", "--emulate", "--username", USER, *args],
                          env=clean_env(QIR7311_EMU_LIBRARY=str(EMULATOR)), capture_output=True, text=True, timeout=60)
    lines = done.stderr.strip().splitlines()
    assert done.returncode == 1 and len(lines) == 1, done.stderr
    assert lines[0].startswith("qir7311: error: ") and message.format(tls_port=broker.tls_port, port=broker.port) in lines[0]
    if case == "no client certificate":
        assert "client certificate" in lines[0]
    assert PASSWORD not in done.stderr and "not-the-password" not in done.stderr


@pytest.mark.parametrize(
    "options, message",
    [
        (["--name", "kitchen/+"], "not a device name: 'kitchen/+'"),
        (["--name", "#"], "not a device name: '#'"),
        (["--name", ""], "not a device name: ''"),
        (["--prefix", "home/+/thermal"], "not a topic prefix: 'home/+/thermal'"),
        (["--prefix", "$SYS"], "not a topic prefix: '$SYS'"),
        (["--prefix", "home//thermal"], "not a topic prefix"),
        (["--discovery-prefix", "homeassistant/#"], "not a topic prefix: 'homeassistant/#'"),
        (["--broker", "mqtt://fleet:secret@127.0.0.1"], "not in the address"),
        (["--broker", "http://fleet:secret@127.0.0.1"], "not a broker address: 'http:...@127.0.0.1'"),
        (["--broker", "mqtt:/fleet:secret@127.0.0.1"], "not a broker address: 'mqtt:...@127.0.0.1'"),
        (["--broker", "mqtt://fleet:secret@[::1"], "not a broker address"),
        (["--broker", "http://127.0.0.1"], "not a broker address"),
        (["--ca-file", "ca.crt"], "--ca-file: TLS options need an mqtts:// broker"),
        (["--password-file", "password"], "--password-file needs --username"),
        (["--npy", "pictures.npy"], "--npy keeps every picture published: give --frames too"),
    ],
)
def test_options_that_could_misdirect_topics_or_leak_a_password_are_refused(capsys, options, message):
    argv = ["publish", "--broker", "mqtt://127.0.0.1:1", "--name", "kitchen", *options]
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert err.startswith("qir7311: error: ") and err.count("\n") == 1 and message in err, err
    assert "secret" not in err


def test_a_password_file_that_others_may_read_is_used_with_a_warning(tmp_path, capsys):
    from qir7311.mqtt.broker import read_password

    path = tmp_path / "password"
    path.write_text("s3cret\nsecond line ignored\n")
    path.chmod(0o600)
    assert read_password(str(path)) == "s3cret" and capsys.readouterr().err == ""
    path.chmod(0o644)
    assert read_password(str(path)) == "s3cret"
    err = capsys.readouterr().err
    assert "every user of this machine may read the password file" in err and "s3cret" not in err


def test_listen_survives_hostile_summaries_and_writes_no_formula_or_escape(broker, tmp_path):
    client = Subscriber(broker, ["hostile/unused"]).client
    good = {"name": "x", "sequence": 0, "time": "2026-01-01T00:00:00.000+00:00", "ambient": 21.5, "minimum": {},
            "maximum": {"value": 33.0}, "centre": {}, "hottest_spot": {}, "above": {}, "presence": True}
    hostile = [
        ("hostile/huge/summary", json.dumps(good).replace("21.5", "9" * 4000)),
        ("hostile/deep/summary", "[" * 100_000 + "]" * 100_000),
        ("hostile/nan/summary", json.dumps(good).replace("21.5", "NaN")),
        ("hostile/escape/summary", json.dumps({**good, "time": "\x1b]0;owned\x07\x1b[2J"})),
        ('hostile/=HYPERLINK("http:__x")/summary', json.dumps(good)),
    ]
    csv_file = tmp_path / "hostile.csv"
    listen_csv = listener(broker, tmp_path, "--prefix", "hostile", "--csv", str(csv_file), "--count", "3")
    live = listener(broker, tmp_path, "--prefix", "hostile", "--duration", "3")
    for topic, payload in [*hostile, ("hostile/after/summary", json.dumps(good))]:
        client.publish(topic, payload, 1).wait_for_publish(5)
    assert live.wait(30) == 0 and "Traceback" not in live.log.read_text()
    out = live.out.read_text()
    assert re.search(r"^after\s+\?\s+21\.50 C\s+33\.00 C", out, re.M) and "huge" not in out, out
    assert "left out 3 messages that were no summary" in live.log.read_text()
    # Its network thread alive after the deep message: the summary after it is written.
    assert listen_csv.wait(30) == 0, listen_csv.log.read_text()
    rows = {row["name"]: row for row in csv.DictReader(open(csv_file, newline="", encoding="utf-8"))}
    assert set(rows) == {"escape", "'=HYPERLINK(\"http:__x\")", "after"}, rows
    assert "\x1b" not in csv_file.read_text()
    assert rows["escape"]["time"] == "?]0;owned??[2J"
    client.disconnect()


def test_the_fleet_holds_bounded_memory_and_fits_the_terminal():
    from qir7311.mqtt.fleet import RATE_WINDOW, Fleet

    fleet = Fleet()
    summary = json.dumps({"name": "x", "ambient": 21.5, "minimum": {}, "maximum": {"value": 33.0}, "centre": {},
                          "hottest_spot": {}, "above": {}, "presence": False}).encode()
    for i in range(20_000):  # a summary every 10 ms, with no table drawn (as listen --csv)
        fleet.summary("busy", summary, 1000.0 + i * 0.01)
    assert len(fleet.sensors["busy"].received) <= RATE_WINDOW / 0.01 + 1
    for i in range(49):
        fleet.summary(f"sensor-{i:02}", summary, 1200.0)
    lines = fleet.lines(1200.0, rows=40)
    assert len(lines) == 40 and lines[0].startswith("SENSOR") and lines[-1] == "... and 12 more sensors"
    assert len(fleet.lines(1200.0, rows=60)) == 51


@pytest.mark.parametrize(
    "code, message, advice",
    [
        (20, "unable to get local issuer certificate", True),
        (19, "self-signed certificate in certificate chain", True),
        (10, "certificate has expired", False),
        (62, "Hostname mismatch, certificate is not valid for 'board.example'.", False),
    ],
)
def test_a_refused_certificate_is_told_as_it_is(code, message, advice):
    import ssl

    from qir7311.mqtt.broker import _tls_reason

    error = ssl.SSLCertVerificationError(1, "certificate verify failed")
    error.verify_code, error.verify_message = code, message
    reason = _tls_reason(error)
    assert message in reason and ("--ca-file" in reason) == advice, reason


def test_one_name_one_publisher_and_home_assistant_gets_a_state_at_its_start(broker, tmp_path):
    subscriber = Subscriber(broker, ["twin/#", "ha-test/#"])
    first = publisher(broker, tmp_path, "twin", "--prefix", "twin", "--discovery-prefix", "ha-test", "-r", "3",
                      "--interval", "30", "--no-pictures", realtime=True)
    online = lambda: [m.payload for m in subscriber.of("twin/twin/availability")][-1:] == [b"online"]  # noqa: E731
    subscriber.wait_for(online)

    # A clone of the board, same name: refused in one line, and the first stays online.
    done = subprocess.run([*PYTHON, "-m", "qir7311", "publish", "--emulate", "--broker", broker.url(), "--username", USER,
                           "--password-file", str(broker.password_file), "--name", "twin", "--prefix", "twin"],
                          env=clean_env(QIR7311_EMU_LIBRARY=str(EMULATOR)), capture_output=True, text=True, timeout=60)
    lines = done.stderr.strip().splitlines()
    assert done.returncode == 1 and len(lines) == 1, done.stderr
    assert lines[0].startswith("qir7311: error: a publisher named twin is online on the broker at ")
    assert first.poll() is None and online()

    # The last will of a process that held the name before: the live publisher says online again.
    marked = len(subscriber.messages)
    subscriber.client.publish("twin/twin/availability", "offline", 1, retain=True).wait_for_publish(5)
    subscriber.wait_for(lambda: [m.payload for m in subscriber.messages[marked:] if m.topic == "twin/twin/availability"]
                        == [b"offline", b"online"])

    # Home Assistant starts (its birth topic whatever the discovery prefix): the configs
    # again, and a state within a picture or two, not after the 30 s interval.
    summaries = len(subscriber.of("twin/twin/summary"))
    subscriber.client.publish("homeassistant/status", "online", 1).wait_for_publish(5)
    started = time.monotonic()
    subscriber.wait_for(lambda: len(subscriber.of("twin/twin/summary")) > summaries)
    assert time.monotonic() - started < 5

    # Another publisher claims the name: this one stops, and leaves the name online.
    subscriber.client.publish("twin/twin/owner", "qir7311-twin-elsewhere", 1, retain=True).wait_for_publish(5)
    assert first.wait(30) == 1
    log = first.log.read_text().strip().splitlines()
    assert log[-1].startswith("qir7311: error: another publisher named twin came online"), log
    time.sleep(0.5)
    assert online()
    for topic in ("twin/twin/availability", "twin/twin/owner"):
        subscriber.client.publish(topic, b"", 1, retain=True).wait_for_publish(5)
    subscriber.close()
