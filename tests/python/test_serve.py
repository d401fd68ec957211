"""`qir7311 serve` at the HTTP level: its endpoints, access token, streams and viewers."""

from __future__ import annotations

import io
import json
import socket
import struct
import subprocess
import threading
import time
import urllib.parse

import numpy as np
import pytest
from PIL import Image

from conftest import PYTHON, clean_env, run_cli
from qir7311 import engine, render
from serve_support import REFRESH_RATE, Served, live_env, served  # noqa: F401 (a fixture)

TOKEN = "s3cret-token-for-tests"
RECORD_HEADER = struct.Struct("<Idf")
RECORD_SIZE = RECORD_HEADER.size + 768 * 2


@pytest.fixture(scope="module")
def token_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("token") / "token"
    path.write_text(TOKEN + "\n")
    return path


def read_record(stream) -> tuple[int, np.ndarray]:
    data = stream.read(RECORD_SIZE)
    assert len(data) == RECORD_SIZE
    number, _, _ = RECORD_HEADER.unpack_from(data)
    return number, np.frombuffer(data, "<i2", offset=RECORD_HEADER.size).reshape(24, 32) / 100


def read_part(stream) -> tuple[dict, bytes]:
    """One part of a multipart/x-mixed-replace body: its headers and its contents."""
    assert stream.readline() == b"--qir7311-picture\r\n"
    headers = {}
    while (line := stream.readline().rstrip(b"\r\n")) != b"":
        name, value = line.decode().split(":", 1)
        headers[name.strip().lower()] = value.strip()
    body = stream.read(int(headers["content-length"]))
    assert stream.read(2) == b"\r\n"
    return headers, body


def test_every_form_of_a_picture_holds_the_same_temperatures(served):
    status, headers, npy = served.get("/latest.npy")
    assert status == 200
    number = int(headers["X-Picture"])
    picture = np.load(io.BytesIO(npy))
    assert picture.shape == (24, 32) and picture.dtype == np.float32

    document = served.json(f"/latest.json?picture={number}")
    np.testing.assert_allclose(np.array(document["temperatures"], dtype=np.float64), picture, atol=0.0005)
    assert document["picture"] == number
    hottest = np.unravel_index(np.argmax(picture), picture.shape)
    assert (document["maximum"]["row"], document["maximum"]["column"]) == hottest
    assert document["maximum"]["value"] == pytest.approx(picture.max(), abs=0.0005)
    assert document["minimum"]["value"] == pytest.approx(picture.min(), abs=0.0005)
    assert document["centre"]["value"] == pytest.approx(picture[11:13, 15:17].mean(), abs=0.0005)
    # /status has the same summary of its latest picture, without the temperatures.
    summary = served.json("/status")["picture"]
    same = served.json(f"/latest.json?picture={summary['picture']}")
    assert {key: value for key, value in same.items() if key != "temperatures"} == summary

    status, headers, png = served.get(f"/latest.png?picture={number}&scale=5")
    assert status == 200 and headers["Content-Type"] == "image/png"
    assert Image.open(io.BytesIO(png)).size == render.png_size(5)

    # The live stream's records: the newest picture first, then each next one,
    # in hundredths of a degree.
    connection = served.connection()
    connection.request("GET", "/stream")
    stream = connection.getresponse()
    first, values = read_record(stream)
    second, _ = read_record(stream)
    connection.close()
    assert second == first + 1
    _, _, npy = served.get(f"/latest.npy?picture={first}")
    np.testing.assert_allclose(values, np.load(io.BytesIO(npy)), atol=0.005)


def test_mjpeg_parts_are_jpeg_pictures_of_the_asked_size(served):
    connection = served.connection()
    connection.request("GET", "/mjpeg?scale=4")
    response = connection.getresponse()
    assert response.status == 200
    assert response.headers["Content-Type"] == "multipart/x-mixed-replace; boundary=qir7311-picture"
    numbers = []
    for _ in range(3):
        headers, jpeg = read_part(response)
        assert headers["content-type"] == "image/jpeg"
        image = Image.open(io.BytesIO(jpeg))
        assert image.format == "JPEG" and image.size == render.png_size(4)
        image.load()
        numbers.append(int(headers["x-picture"]))
    connection.close()
    assert numbers == sorted(set(numbers))


def test_metrics_report_the_latest_picture_viewers_and_errors(served):
    assert served.get("/no-such-page")[0] == 404
    connection = served.connection()
    connection.request("GET", "/stream")
    read_record(connection.getresponse())
    samples = served.metrics()
    connection.close()
    _, headers, npy = served.get("/latest.npy")
    latest = np.load(io.BytesIO(npy))
    acquired = samples["qir7311_pictures_acquired_total"]
    assert acquired > int(headers["X-Picture"]) - 3  # the picture fetched came after the metrics
    assert samples['qir7311_viewers{endpoint="stream"}'] == 1
    assert samples['qir7311_errors_total{source="http",kind="404"}'] >= 1
    assert samples['qir7311_pictures_served_total{endpoint="stream"}'] >= 1
    assert samples["qir7311_pictures_per_second"] == pytest.approx(served.json("/status")["rate"], rel=0.2)
    # Within the scene's noise of the picture fetched just after.
    assert samples["qir7311_maximum_celsius"] == pytest.approx(latest.max(), abs=1)
    assert samples["qir7311_minimum_celsius"] == pytest.approx(latest.min(), abs=1)
    assert 20 < samples["qir7311_ambient_celsius"] < 45


@pytest.mark.parametrize(
    "method, path, headers, status",
    [
        ("GET", "/elsewhere", {}, 404),
        ("GET", "/latest.png?scale=0", {}, 400),
        ("GET", "/latest.png?scale=big", {}, 400),
        ("GET", "/latest.npy?picture=99999999", {}, 404),
        ("GET", "/mjpeg?rate=0", {}, 400),
        ("POST", "/status", {"Content-Type": "application/json"}, 405),
        # No token: the settings are read-only.
        ("POST", "/settings", {"Content-Type": "application/json"}, 403),
        # A name of someone else's that resolves to 127.0.0.1 (DNS rebinding).
        ("GET", "/latest.npy", {"Host": "attacker.example:8000"}, 403),
    ],
)
def test_requests_refused_with_their_reason(served, method, path, headers, status):
    got, response_headers, body = served.get(path, headers, method=method, body=b'{"emissivity": 0.5}')
    assert got == status, body
    assert response_headers["Content-Type"].startswith("text/plain") and body.strip()
    assert served.json("/settings")["emissivity"] == 0.95


def test_a_token_guards_every_request_and_opens_the_settings(token_file):
    server = Served("-r", str(REFRESH_RATE), "--token-file", str(token_file))
    try:
        bearer = {"Authorization": f"Bearer {TOKEN}"}
        server.wait_pictures(1, bearer)
        for path in ("/", "/app.js", "/status", "/stream", "/mjpeg", "/latest.npy", "/latest.json", "/metrics"):
            for headers in ({}, {"Authorization": "Bearer wrong-token-here"}, {"Cookie": "qir7311_session=forged"}):
                status, response_headers, _ = server.get(path, headers)
                assert status == 401 and response_headers["WWW-Authenticate"].startswith("Bearer"), (path, headers)
        for path in ("/", "/app.js", "/status", "/latest.png", "/latest.npy", "/metrics"):
            assert server.get(path, bearer)[0] == 200, path
        assert server.get(f"/latest.npy?token={TOKEN}")[0] == 200

        # A page opened with the token: a cookie for the page's own requests, and the token out of the address.
        status, headers, _ = server.get(f"/?token={TOKEN}")
        assert status == 303 and headers["Location"] == "/"
        cookie = headers["Set-Cookie"].split(";", 1)[0]
        assert TOKEN not in cookie and "HttpOnly" in headers["Set-Cookie"]
        assert server.get("/status", {"Cookie": cookie})[0] == 200

        # The settings change with the token: all of them, or none on a bad value.
        change = {**bearer, "Content-Type": "application/json"}
        body = json.dumps({"refresh_rate": REFRESH_RATE + 1, "emissivity": 0.8, "reflected_temperature": 20.5})
        status, _, answer = server.get("/settings", change, "POST", body.encode())
        assert status == 200, answer
        wanted = {"refresh_rate": REFRESH_RATE + 1, "emissivity": 0.8, "reflected_temperature": 20.5}
        assert {k: json.loads(answer)[k] for k in wanted} == wanted
        for bad in ({"emissivity": 0.5, "refresh_rate": 9}, {"emissivity": 2}, {"reflected_temperature": "warm"},
                    {"exposure": 1}, [1, 2]):
            status, _, answer = server.get("/settings", change, "POST", json.dumps(bad).encode())
            assert status == 400, (bad, answer)
        assert {k: server.json("/settings", bearer)[k] for k in wanted} == wanted
        status, _, _ = server.get("/settings", {**change, "Origin": "http://attacker.example"}, "POST", b"{}")
        assert status == 403
        assert server.get("/settings", {"Cookie": cookie, "Content-Type": "text/plain"}, "POST", b"{}")[0] == 415
        # The new refresh rate reaches the sensor: pictures now come at 8 a second.
        time.sleep(2.5)
        assert server.json("/status", bearer)["rate"] == pytest.approx(8, rel=0.15)
    finally:
        stderr = server.stop()
    assert TOKEN not in stderr


def test_a_failing_sensor_is_reported_and_the_pictures_come_back():
    # The stream rides over a transfer that fails alone, and over ten tries of a
    # few transfers each: the bus is dead for a hundred.
    env = live_env(QIR7311_EMU_FAULT=",".join(f"fail-transfer={400 + k}" for k in range(100)))
    server = Served("-r", str(REFRESH_RATE), env=env)
    try:
        deadline = time.monotonic() + 20
        while server.metrics().get('qir7311_errors_total{source="sensor",kind="I2CError"}', 0) < 1:
            assert time.monotonic() < deadline, "the failed transfer was not counted"
            time.sleep(0.2)
        after = server.json("/status")["pictures"]
        server.wait_pictures(after + 3)
    finally:
        stderr = server.stop()
    assert "I2C" in stderr and "Traceback" not in stderr


def test_the_faults_the_stream_rides_over_are_counted_on_the_status_and_the_metrics():
    # 2 % of the transfers fail; the stream retries them, and the count grows.
    server = Served("-r", "6", env=live_env(QIR7311_EMU_FAULT="random=0.02,7", QIR7311_EMU_BUS_HZ="1000000"))
    try:
        first = server.wait_pictures(2)
        later = server.wait_pictures(first["pictures"] + 60)
        metrics = server.metrics()
    finally:
        server.stop()
    for field in ("dropped", "overtaken", "failed", "damaged"):
        assert isinstance(first[field], int) and first[field] <= later[field], (field, first, later)
    assert later["failed"] > first["failed"] and later["error"] is None
    assert metrics["qir7311_frames_failed_total"] >= later["failed"]
    assert metrics["qir7311_frames_overtaken_total"] >= later["overtaken"]
    assert metrics["qir7311_pictures_dropped_total"] >= later["dropped"]
    assert metrics["qir7311_frames_damaged_total"] >= later["damaged"]
    # SCHED_FIFO where this process may have it (the server has the same rights), and said so.
    assert later["realtime"] is (engine.realtime_priority() is None)
    assert metrics["qir7311_realtime"] == int(later["realtime"])


def _acquired_per_second(server: Served, seconds: float) -> float:
    start, t0 = server.metrics()["qir7311_pictures_acquired_total"], time.monotonic()
    time.sleep(seconds)
    end, t1 = server.metrics()["qir7311_pictures_acquired_total"], time.monotonic()
    return (end - start) / (t1 - t0)


def test_twenty_viewers_with_one_stalled_leave_the_acquisition_alone():
    server = Served("-r", "5")  # 16 frames a second
    try:
        server.wait_pictures(2)
        alone = _acquired_per_second(server, 3)

        # A viewer that never reads, of the heaviest pictures: its server thread soon
        # blocks with the connection's buffers full.
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", server.port))
        stalled.sendall(b"GET /mjpeg?scale=32 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")

        stop = threading.Event()
        received: list[list[int]] = [[] for _ in range(19)]

        def view(numbers: list[int]) -> None:
            connection = server.connection()
            connection.request("GET", "/stream")
            stream = connection.getresponse()
            while not stop.is_set():
                numbers.append(read_record(stream)[0])
            connection.close()

        viewers = [threading.Thread(target=view, args=(numbers,)) for numbers in received]
        for viewer in viewers:
            viewer.start()
        time.sleep(1)
        samples = server.metrics()
        assert samples['qir7311_viewers{endpoint="stream"}'] == 19
        assert samples['qir7311_viewers{endpoint="mjpeg"}'] == 1
        crowded = _acquired_per_second(server, 4)
        stop.set()
        for viewer in viewers:
            viewer.join(timeout=10)

        assert crowded == pytest.approx(alone, rel=0.1)
        for numbers in received:
            # Every picture, in order, to every viewer that reads.
            assert numbers == list(range(numbers[0], numbers[0] + len(numbers))) and len(numbers) >= 4 * alone

        # The stalled viewer, reading at last, gets what its connection held, then
        # the newest picture: it skipped the pictures in between.
        stalled.settimeout(10)
        reader = stalled.makefile("rb")
        while reader.readline() not in (b"\r\n", b""):
            pass
        seen = [int(read_part(reader)[0]["x-picture"])]
        while len(seen) < 30 and seen[-1] - seen[0] == len(seen) - 1:
            seen.append(int(read_part(reader)[0]["x-picture"]))
        assert seen[-1] - seen[-2] > 1, seen
        reader.close()
        stalled.close()

        # Closed connections free their viewers.
        deadline = time.monotonic() + 10
        while any(server.metrics()[f'qir7311_viewers{{endpoint="{e}"}}'] for e in ("stream", "mjpeg")):
            assert time.monotonic() < deadline, "closed viewers still counted"
            time.sleep(0.2)
    finally:
        server.stop()


@pytest.mark.parametrize(
    "args, error",
    [
        (["--token", "short"], "at least 8 characters"),
        (["--token", "has a space"], "without spaces"),
        (["--token", "cut#here-token"], "must not hold '#' or '&'"),
        (["--token", "cut&here-token"], "must not hold '#' or '&'"),
        (["--token-file", "/nonexistent/token"], "--token-file /nonexistent/token: cannot read it"),
        (["--token", "abcdefghij", "--token-file", "t"], "not allowed with argument"),
        (["--bind", "no.such.host.invalid"], "cannot listen on no.such.host.invalid"),
        (["--port", "70000"], "must be 0 to 65535"),
    ],
)
def test_serve_options_refused_in_one_line(args, error):
    done = run_cli("serve", "--emulate", "--port", "0", *args, env=clean_env())
    lines = done.stderr.strip().splitlines()
    assert done.returncode != 0 and len(lines) == 1 and lines[0].startswith("qir7311: error: "), done.stderr
    assert error in lines[0]


def test_a_port_in_use_is_refused_in_one_line(served):
    done = run_cli("serve", "--emulate", "--port", str(served.port), env=clean_env())
    assert done.returncode == 1
    assert done.stderr.strip() == f"qir7311: error: cannot listen on 127.0.0.1 port {served.port}: Address already in use"


def _trickle(port: int, count: int, stop: threading.Event) -> list[socket.socket]:
    """``count`` connections that send a request head a byte at a time, for as long as they are let."""
    connections = []
    for _ in range(count):
        connection = socket.create_connection(("127.0.0.1", port))
        connection.sendall(b"GET /status HTTP/1.0\r\nX-Slow: ")
        connections.append(connection)

    def drip() -> None:
        while not stop.wait(0.5):
            for connection in connections:
                try:
                    connection.send(b"a")
                except OSError:
                    pass

    threading.Thread(target=drip, daemon=True).start()
    return connections


def test_slow_and_huge_request_heads_never_lock_the_owner_out(token_file):
    server = Served("-r", str(REFRESH_RATE), "--token-file", str(token_file))
    stop = threading.Event()
    try:
        bearer = {"Authorization": f"Bearer {TOKEN}"}
        server.wait_pictures(1, bearer)
        slow = _trickle(server.port, 70, stop)
        time.sleep(1)
        for path in ("/status", "/metrics", "/latest.npy"):
            started = time.monotonic()
            assert server.get(path, bearer)[0] == 200, path
            assert time.monotonic() - started < 1, path

        # A head trickled a byte at a time ends in its time in all, not per byte.
        started = time.monotonic()
        last = slow[-1]
        last.settimeout(10)
        assert last.recv(64).startswith(b"HTTP/1.0 408"), "the trickled head was not cut off"
        assert time.monotonic() - started < 6

        # A head past its size is refused once it is that big, whatever follows.
        huge = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        huge.sendall(b"GET /status HTTP/1.0\r\n" + b"X-Big: " + b"a" * 20000 + b"\r\n")
        assert huge.recv(64).startswith(b"HTTP/1.0 431")
        huge.close()
        assert server.get("/status", bearer)[0] == 200
    finally:
        stop.set()
        server.stop()


SPECIAL_TOKEN = "p+q/r=s%41-token"


def test_a_token_of_url_characters_and_foreign_cookies_let_the_owner_in():
    server = Served("-r", str(REFRESH_RATE), "--token", SPECIAL_TOKEN)
    try:
        server.wait_pictures(1, {"Authorization": f"Bearer {SPECIAL_TOKEN}"})
        foreign = "prefs={\"theme\":\"dark\"}; sid=abc def"
        # Typed as is, and percent-encoded by a program.
        for query in (SPECIAL_TOKEN, urllib.parse.quote(SPECIAL_TOKEN, safe="")):
            assert server.get(f"/latest.npy?token={query}", {"Cookie": foreign})[0] == 200, query
            status, headers, _ = server.get(f"/?token={query}")
            assert status == 303, query
        session = headers["Set-Cookie"].split(";", 1)[0]
        for cookie in (f"{foreign}; {session}", f"{session}; {foreign}", f"a=1; {session}; b=\"x y\""):
            assert server.get("/status", {"Cookie": cookie})[0] == 200, cookie
        for query in ("p%20q/r=s%41-token", "p%2Bq", ""):
            assert server.get(f"/status?token={query}", {"Cookie": foreign})[0] == 401, query
    finally:
        server.stop()


@pytest.mark.parametrize("bind", ["0.0.0.0", "::"])
def test_on_the_network_without_a_token_only_addresses_and_own_names_are_served(bind):
    if bind == "::":
        try:
            socket.socket(socket.AF_INET6).bind(("::1", 0))
        except OSError:
            pytest.skip("no IPv6 on this machine")
    server = Served("-r", str(REFRESH_RATE), "--bind", bind)
    try:
        server.wait_pictures(1)
        own = socket.gethostname()
        for host, status in [("attacker.example:8000", 403), ("attacker.example", 403), (f"{own}.attacker.example", 403),
                             ("192.168.1.20:8000", 200), ("[fe80::1]:8000", 200), (f"{own}:8000", 200),
                             (f"{own}.local", 200), ("localhost:8000", 200)]:
            assert server.get("/latest.npy", {"Host": host})[0] == status, host
        if bind == "::":
            # Dual stack whatever the system's default: IPv4 clients reach it too.
            with socket.create_connection(("::1", server.port), timeout=5):
                pass
    finally:
        server.stop()


def test_every_answer_forbids_framing_and_foreign_scripts(served):
    for path in ("/", "/status", "/no-such-page"):
        headers = served.get(path)[1]
        policy = headers["Content-Security-Policy"]
        assert "frame-ancestors 'none'" in policy and "default-src 'self'" in policy, path
        assert headers["X-Frame-Options"] == "DENY"


def test_a_picture_without_a_finite_centre_is_strict_json():
    from qir7311.web.hub import Shot

    temperatures = np.full((24, 32), 25.0, dtype=np.float32)
    temperatures[11:13, 15:17] = np.nan
    temperatures[0, 0] = np.inf
    picture = type("Picture", (), {"temperatures": temperatures, "timestamp": 1.0, "ambient": float("nan")})
    shot = Shot(7, picture)
    summary = json.loads(json.dumps(shot.summary(), allow_nan=False))
    assert summary["centre"]["value"] is None and summary["ambient"] is None and summary["maximum"]["value"] == 25.0
    document = json.loads(shot.json())
    assert document["temperatures"][11][15] is None and document["temperatures"][0][0] is None


def test_the_web_summary_gives_the_spots_as_the_broker_summary_does():
    """Home Assistant's templates read the broker's shape (value_json.centre.value): a program
    reading /latest.json or /status reads the same fields, to a finer rounding."""
    from qir7311.mqtt import summary
    from qir7311.web.hub import Shot

    room = (24 + np.random.default_rng(5).normal(0, 3, (24, 32))).astype(np.float32)
    gaps = room.copy()
    gaps[11:13, 15:17] = np.nan
    for temperatures in (room, gaps):
        picture = type("Picture", (), {"temperatures": temperatures, "timestamp": 1.0, "ambient": 30.0})
        web = Shot(3, picture).summary()
        broker = summary.summary(temperatures, 30.0, 1.0, name="x", sequence=0, threshold=30.0, presence_area=4,
                                 dropped=0)
        for field in ("minimum", "maximum", "centre"):
            ours, theirs = web[field], broker[field]
            assert ours.keys() == theirs.keys() and ours["row"] == theirs["row"], field
            assert ours["column"] == theirs["column"], field
            if theirs["value"] is None:
                assert ours["value"] is None, field
            else:
                assert ours["value"] == pytest.approx(theirs["value"], abs=0.005), field


def test_the_images_of_every_picture_kept_hold_a_bounded_number_of_bytes():
    from qir7311.web import hub as hub_module

    hub = hub_module.Hub()
    rng = np.random.default_rng(3)
    for _ in range(hub_module.RECENT):
        # Noise: the largest PNGs (some 700 kB at scale 32).
        temperatures = (20 + 10 * rng.random((24, 32))).astype(np.float32)
        hub.publish(type("Picture", (), {"temperatures": temperatures, "timestamp": 1.0, "ambient": 25.0}))
    shots = [hub.find(number) for number in range(hub_module.RECENT)]
    drawn = 0
    for shot in shots:  # the flood: every picture kept, at the largest scales, in both kinds
        for kind in ("PNG", "JPEG"):
            for scale in (24, 32):
                drawn += len(shot.image(kind, scale))
                assert hub.images.bytes <= hub_module.IMAGE_BYTES, hub.images.bytes
        shot.npy(), shot.record()
    assert drawn > 2 * hub_module.IMAGE_BYTES  # kept per picture, they would have held all of it
    newest = shots[-1]
    # The newest images are kept (the same bytes, not drawn again); a let-go one is drawn again alike.
    assert newest.image("JPEG", 32) is newest.image("JPEG", 32)
    again = shots[0].image("PNG", 32)
    assert again == render.image_bytes(shots[0].temperatures, 32, "PNG", shots[0].spots)[0]
    assert hub.images.bytes <= hub_module.IMAGE_BYTES
    # The small forms stay with their picture whatever the images do.
    assert shots[0].npy() is shots[0].npy() and shots[0].record() is shots[0].record()
    # A picture that leaves the hub takes its images along: no request can name it again.
    hub.publish(type("Picture", (), {"temperatures": shots[0].temperatures, "timestamp": 2.0, "ambient": 25.0}))
    assert hub.find(0) is None and hub.images.get((0, "PNG", 32)) is None and hub.images.bytes > 0


@pytest.mark.parametrize("register, what, gives_up", [
    # The refresh rate, read after the calibration: the sensor has answered, so retried until it reads.
    ("0x800D", "reading the refresh rate", False),
    # The EEPROM's first word: no answer yet, so ten tries, then one line naming the sensor's read.
    ("0x2400", "reading the EEPROM", True),
], ids=["refresh rate", "EEPROM"])
def test_a_sensor_fault_at_start_is_told_as_the_sensors(register, what, gives_up):
    command = [*PYTHON, "-m", "qir7311", "serve", "--emulate", "--port", "0"]
    process = subprocess.Popen(command, env=live_env(QIR7311_EMU_FAULT=f"fail-register={register}"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        if not gives_up:
            assert f"qir7311 serve: sensor: {what}: I2C transfer" in process.stderr.readline()
            process.terminate()
        _, stderr = process.communicate(timeout=30)
    finally:
        process.kill()
    assert "cannot listen" not in stderr and "Traceback" not in stderr, stderr
    if gives_up:
        assert process.returncode == 1 and stderr.count("(retrying)") == 9, stderr
        assert stderr.strip().splitlines()[-1].startswith(f"qir7311: error: {what}: I2C transfer"), stderr


def test_a_sensor_error_is_never_told_as_the_sockets(monkeypatch):
    # An I2CError is an OSError: whatever part of the start raises one, it keeps its own words.
    from qir7311 import web
    from qir7311.errors import I2CError

    class Camera:
        emissivity, reflected_temperature = 1.0, None

        @property
        def refresh_rate(self):
            raise I2CError("reading the refresh rate: I2C transfer failed", -1)

    with pytest.raises(I2CError, match="^reading the refresh rate"):
        web.serve(Camera(), "127.0.0.1", 0, None)

    def failing_server(*args, **kwargs):
        raise I2CError("reading the control register: I2C transfer failed", -1)

    monkeypatch.setattr(web, "Server", failing_server)
    with pytest.raises(I2CError, match="^reading the control register"):
        web.serve(Camera(), "127.0.0.1", 0, None, refresh_rate=2)


def test_a_noisy_bus_at_start_delays_the_server_rather_than_stops_it():
    server = Served("-r", str(REFRESH_RATE), env=live_env(QIR7311_EMU_FAULT="random=0.3,1"))
    try:
        # Served, the sensor's trouble on its status (too many faults here for a whole picture).
        deadline = time.monotonic() + 10
        while "I2C" not in (server.json("/status")["error"] or ""):
            assert time.monotonic() < deadline, "the acquisition's error is not on the status"
            time.sleep(0.2)
    finally:
        stderr = server.stop()
    assert "(retrying)" in stderr and "Traceback" not in stderr


def test_settings_change_all_or_none_whatever_the_body(token_file):
    server = Served("-r", str(REFRESH_RATE), "--token-file", str(token_file))
    try:
        change = {"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"}
        server.wait_pictures(1, change)
        for body in ('{"emissivity":0.5,"reflected_temperature":' + "9" * 400 + "}",
                     '{"emissivity":0.5,"reflected_temperature":-' + "9" * 400 + "}",
                     '{"emissivity":0.5,"reflected_temperature":1e400}',
                     '{"emissivity":0.5,"reflected_temperature":NaN}',
                     '{"emissivity":0.5,"refresh_rate":' + "1" * 30 + "}",
                     "[" * 4000, '{"emissivity":0.5,"x":' + "[" * 2000 + "]" * 2000 + "}"):
            status, _, answer = server.get("/settings", change, "POST", body.encode())
            assert status == 400 and len(answer.decode().strip().splitlines()) == 1, (body[:60], answer)
        assert server.json("/settings", change)["emissivity"] == 0.95
    finally:
        stderr = server.stop()
    assert "Traceback" not in stderr


def test_a_refresh_rate_the_bus_refuses_undoes_the_other_settings():
    from qir7311.errors import I2CError
    from qir7311.web.settings_endpoint import Settings

    class Camera:
        emissivity, reflected_temperature = 0.95, None

        @property
        def refresh_rate(self):
            return 4

        @refresh_rate.setter
        def refresh_rate(self, code):
            raise I2CError("setting the refresh rate: I2C transfer failed", after_calibration=True)

    camera = Camera()
    settings = Settings(camera, 4)
    with pytest.raises(OSError):
        settings.change({"emissivity": 0.5, "reflected_temperature": 20.0, "refresh_rate": 6})
    assert (camera.emissivity, camera.reflected_temperature, settings.refresh_rate) == (0.95, None, 4)


RELAYED = [
    ("https://board.example", {"Host": "board.example"}, 200),
    ("https://board.example", {"Host": "127.0.0.1:8000", "X-Forwarded-Host": "board.example"}, 200),
    ("https://board.example:8443", {"Host": "board.example:8443"}, 200),
    ("http://board.example", {"Host": "board.example:80"}, 200),
    ("https://attacker.example", {"Host": "board.example"}, 403),
    ("https://attacker.example", {"Host": "127.0.0.1:8000", "X-Forwarded-Host": "board.example"}, 403),
    ("null", {"Host": "board.example"}, 403),
    ("ftp://board.example", {"Host": "board.example"}, 403),
]


def test_the_page_behind_a_tls_relay_may_change_the_settings(token_file):
    server = Served("-r", str(REFRESH_RATE), "--token-file", str(token_file))
    try:
        change = {"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"}
        server.wait_pictures(1, change)
        for origin, relayed, status in RELAYED:
            got, _, answer = server.get("/settings", {**change, **relayed, "Origin": origin}, "POST",
                                        b'{"emissivity": 0.9}')
            assert got == status, (origin, relayed, answer)
    finally:
        server.stop()


def test_a_viewer_slower_than_the_sensor_is_never_far_behind(served):
    """Read at half the sensor's rate: each record a viewer gets is at most a second or
    two older than the newest, whatever the server's buffers would hold."""
    period = 1 / served.json("/status")["rate"]
    viewer = socket.socket()
    viewer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    viewer.connect(("127.0.0.1", served.port))
    viewer.sendall(b"GET /stream HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
    # Unbuffered reads, a byte at a time up to the head's end, then a record at a
    # time: no buffer of the viewer's but its kernel's.
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += viewer.recv(1)
    behind = []
    started = time.monotonic()
    while time.monotonic() - started < 15:
        record = bytearray(RECORD_SIZE)
        got = 0
        while got < RECORD_SIZE:
            got += viewer.recv_into(memoryview(record)[got:])
        number = RECORD_HEADER.unpack_from(record)[0]
        newest = int(served.get("/latest.npy")[1]["X-Picture"])
        behind.append((newest - number) * period)
        time.sleep(2 * period)
    viewer.close()
    # Half a second in the server's queue, the rest in the viewer's own 8 KiB buffer;
    # before the queue was watched, a viewer fell a further half second behind each second.
    assert max(behind[len(behind) // 2:]) < 3.5, behind


def test_an_empty_token_still_guards_the_server():
    # An empty token is a token: the session cookie is derived from it too, so a
    # request without it is refused instead of failing on a missing session.
    from email.message import Message

    from qir7311.web.access import COOKIE, Access

    access = Access("")
    assert access.required
    assert not access.allows(Message(), None)
    cookie = Message()
    cookie["Cookie"] = access.cookie_header().split(";", 1)[0]
    assert cookie["Cookie"].startswith(f"{COOKIE}=") and access.allows(cookie, None)
