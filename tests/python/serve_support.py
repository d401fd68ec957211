"""A `qir7311 serve --emulate` process for the web server's tests, and plain HTTP requests to it."""

from __future__ import annotations

import http.client
import json
import re
import selectors
import signal
import subprocess
import time

import pytest

from conftest import PYTHON, clean_env

# The emulated sensor's refresh-rate code in these tests: 8 frames per second.
REFRESH_RATE = 4


def live_env(**extra: str) -> dict[str, str]:
    """The environment of a server whose emulated sensor runs in real time, as a live view's does."""
    return clean_env(QIR7311_EMU_REALTIME="1", **extra)


class Served:
    """``qir7311 serve --emulate ARGS`` on a free port (or ``port``), stopped by ``stop()``."""

    def __init__(self, *args: str, port: int = 0, env: dict | None = None):
        self.args = [*args]
        self.env = env if env is not None else live_env()
        self.port = port
        self.start()

    def start(self) -> None:
        command = [*PYTHON, "-m", "qir7311", "serve", "--emulate", "--port", str(self.port), *self.args]
        self.process = subprocess.Popen(
            command, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        # The line with the address, past what a faulty bus made the library print.
        deadline = time.monotonic() + 30
        while True:
            line = _line_within(self.process.stdout, max(deadline - time.monotonic(), 0.1))
            match = re.search(r"http://(?:[\d.]+|\[[0-9a-f:]+\]):(\d+)/", line)
            if match is not None or not line or "I2C" not in line:
                break
        if match is None:
            self.process.kill()
            raise AssertionError(f"serve did not start: {line!r} {self.process.stderr.read()}")
        self.port = int(match.group(1))

    def stop(self) -> str:
        """Stop the server as a service manager would (SIGTERM); returns what it wrote to stderr."""
        self.process.terminate()
        _, stderr = self.process.communicate(timeout=15)
        assert self.process.returncode == 128 + signal.SIGTERM, stderr
        return stderr

    def restart(self) -> None:
        self.stop()
        self.start()

    def connection(self, timeout: float = 10) -> http.client.HTTPConnection:
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def get(self, path: str, headers: dict | None = None, method: str = "GET", body: bytes | None = None):
        """(status, headers, body) of one request."""
        connection = self.connection()
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def json(self, path: str, headers: dict | None = None):
        status, _, body = self.get(path, headers)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def wait_pictures(self, count: int, headers: dict | None = None, timeout: float = 30) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            status = self.json("/status", headers)
            if status["pictures"] >= count:
                return status
            assert time.monotonic() < deadline, f"fewer than {count} pictures in {timeout} s: {status}"
            time.sleep(0.1)

    def metrics(self, headers: dict | None = None) -> dict[str, float]:
        """The /metrics samples by name with labels, as ``{'qir7311_viewers{endpoint="stream"}': 1.0}``."""
        status, response_headers, body = self.get("/metrics", headers)
        assert status == 200 and response_headers["Content-Type"].startswith("text/plain; version=0.0.4")
        samples = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                samples[name] = float(value)
        return samples


@pytest.fixture(scope="module")
def served():
    """A server of the emulated sensor at REFRESH_RATE, with its first pictures taken."""
    server = Served("-r", str(REFRESH_RATE))
    server.wait_pictures(2)
    yield server
    server.stop()


def _line_within(stream, timeout: float) -> str:
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    if not selector.select(timeout):
        raise AssertionError(f"no line from serve in {timeout} s")
    return stream.readline()
