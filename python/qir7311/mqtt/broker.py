"""The connection to an MQTT broker: its address, the login, TLS, and reconnecting.

The password comes from a file or the environment, never from the command
line (where every user of the machine sees it in the process list) and never
into a message. The client is paho-mqtt with its 1.6 API, as Debian 12 and
Raspberry Pi OS ship it; under paho 2.x, ``new_client`` would pass
``mqtt.CallbackAPIVersion.VERSION1`` as the first argument of ``mqtt.Client``
and everything else here stays as it is (moving to the VERSION2 callbacks
changes the signatures of on_connect and on_disconnect, which then take
reason codes and properties).
"""

from __future__ import annotations

import os
import socket
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field
from urllib.parse import urlsplit

import paho.mqtt.client as mqtt

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    from typing import Any, Callable

PASSWORD_ENV = "QIR7311_MQTT_PASSWORD"
DEFAULT_PORTS = {"mqtt": 1883, "mqtts": 8883}
# Seconds between connection attempts while the broker is away: doubled from
# the first to the last, so a fleet that lost its broker does not hammer it
# when it comes back.
RECONNECT_FIRST, RECONNECT_LAST = 1, 60
# The broker sends the last will once it has heard nothing for 1.5 keep-alive
# periods: a sensor that lost power shows offline within half a minute.
KEEPALIVE = 20
CONNACK_TIMEOUT = 30


# OpenSSL's verification codes of a certificate whose issuer is unknown here:
# unable to get the issuer (2, 20), self-signed (18, 19), unable to verify the first (21).
UNKNOWN_ISSUER = {2, 18, 19, 20, 21}


class BrokerError(ConnectionError):
    """The broker cannot be used: a refused login, a failed TLS handshake, a wrong address."""


@dataclass(frozen=True)
class Broker:
    host: str
    port: int
    tls: bool

    def __str__(self) -> str:
        return f"{self.host}:{self.port}"


def _shown(url: str) -> str:
    """``url`` as an error message may repeat it: whatever stands before an '@' (a user
    name and password, however malformed the address) left out."""
    if "@" not in url:
        return repr(url)
    scheme, colon, rest = url.partition(":")
    return repr(f"{scheme}{colon}...@{rest.rsplit('@', 1)[1]}" if colon else f"...@{url.rsplit('@', 1)[1]}")


def parse_broker(url: str) -> Broker:
    """``mqtt://HOST[:PORT]`` (port 1883) or ``mqtts://HOST[:PORT]`` (TLS, port 8883)."""
    try:
        parts = urlsplit(url)
    except ValueError:
        raise ValueError(f"not a broker address: {_shown(url)} (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])") from None
    if "@" in url and parts.scheme in DEFAULT_PORTS and "@" not in parts.netloc:
        raise ValueError(f"not a broker address: {_shown(url)} (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])")
    if parts.scheme not in DEFAULT_PORTS or not parts.hostname:
        raise ValueError(f"not a broker address: {_shown(url)} (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])")
    if parts.username is not None or parts.password is not None:
        # A password in the address would stand in the process list.
        raise ValueError("give the user name with --username and the password with --password-file, not in the address")
    if parts.path not in ("", "/") or parts.query or parts.fragment:
        raise ValueError(f"a broker address has no path: {_shown(url)}")
    try:
        port = parts.port
    except ValueError:
        raise ValueError(f"not a port number in {_shown(url)}") from None
    return Broker(parts.hostname, port or DEFAULT_PORTS[parts.scheme], parts.scheme == "mqtts")


@dataclass(frozen=True)
class Login:
    """Who connects, and the TLS files. ``password`` never shows in a repr."""

    username: str | None = None
    password: str | None = field(default=None, repr=False)
    ca_file: str | None = None
    cert_file: str | None = None
    key_file: str | None = None


def read_password(path: str | None) -> str | None:
    """The password: the first line of ``path``, else $QIR7311_MQTT_PASSWORD, else none."""
    if path is None:
        return os.environ.get(PASSWORD_ENV)
    try:
        with open(path, encoding="utf-8") as f:
            if os.fstat(f.fileno()).st_mode & 0o007:
                report(f"warning: every user of this machine may read the password file {path} (chmod o-rwx {path})")
            line = f.readline()
    except OSError as exc:
        raise BrokerError(f"cannot read the password file {path}: {exc.strerror}") from None
    password = line.rstrip("\r\n")
    if not password:
        raise BrokerError(f"the password file {path} holds no password on its first line")
    return password


class _Client(mqtt.Client):  # type: ignore[misc]  # paho ships no types: its Client is Any
    """paho's client, but a TLS error while reading ends the connection instead of its network thread.

    A TLS 1.3 broker that refuses the client's certificate says so only after
    the handshake, in an alert that the first read raises; paho 1.6 lets that
    error escape its loop. Here it is kept and the connection counts as lost.
    """

    tls_failure: ssl.SSLError | None = None

    def _sock_recv(self, bufsize: int) -> Any:
        try:
            return super()._sock_recv(bufsize)
        except ssl.SSLError as exc:
            self.tls_failure = exc
            raise ConnectionResetError(str(exc)) from None


def new_client(client_id: str, broker: Broker, login: Login, clean_session: bool = True) -> mqtt.Client:
    client = _Client(client_id=client_id, clean_session=clean_session, protocol=mqtt.MQTTv311)
    if login.username is not None:
        client.username_pw_set(login.username, login.password)
    if broker.tls:
        try:
            # Verifies the broker's certificate and that it names the host.
            client.tls_set(
                ca_certs=login.ca_file,
                certfile=login.cert_file,
                keyfile=login.key_file,
                cert_reqs=ssl.CERT_REQUIRED,
                tls_version=ssl.PROTOCOL_TLS_CLIENT,
            )
        except (OSError, ssl.SSLError) as exc:
            raise BrokerError(f"cannot load the TLS files: {_tls_reason(exc)}") from None
    client.reconnect_delay_set(RECONNECT_FIRST, RECONNECT_LAST)
    return client


def _tls_reason(exc: OSError) -> str:
    if isinstance(exc, ssl.SSLCertVerificationError):
        if exc.verify_code in UNKNOWN_ISSUER:
            return f"the broker's certificate is not trusted ({exc.verify_message}); give its CA with --ca-file"
        # Expired, not yet valid, for another host: a CA file would not mend it.
        return f"the broker's certificate is refused ({exc.verify_message})"
    if isinstance(exc, ssl.SSLEOFError):
        return "the broker closed the TLS connection (as one that wants a client certificate does without one: --cert and --key)"
    if isinstance(exc, ssl.SSLError):
        reason = exc.reason or str(exc)
        text = reason.lower().replace("_", " ")
        if "ALERT" in reason and ("CERTIFICATE" in reason or "UNKNOWN_CA" in reason):
            return f"the broker refused the client certificate ({text}); give one it trusts with --cert and --key"
        if "ALERT" in reason:
            return f"the broker ended the handshake ({text})"
        return text
    return exc.strerror or str(exc)


def _refusal(rc: int) -> str:
    # paho's texts read "Connection Refused: not authorised."
    reason: str = mqtt.connack_string(rc).split(":", 1)[-1].strip().rstrip(".").lower()
    if rc in (mqtt.CONNACK_REFUSED_BAD_USERNAME_PASSWORD, mqtt.CONNACK_REFUSED_NOT_AUTHORIZED):
        return f"{reason}: check --username and the password"
    return reason


def report(line: str) -> None:
    print(f"qir7311: {line}", file=sys.stderr, flush=True)


class Connection:
    """A client that connects, tells the one-line reason when it cannot, and
    reconnects by itself with back-off when the broker goes away.

    ``on_connected`` functions run (in the network thread) after every
    successful connection, the first and each reconnection; ``on_lost``
    functions when an established connection is lost.
    """

    def __init__(self, broker: Broker, login: Login, client_id: str, will: tuple[str, str | bytes, int, bool] | None = None,
                 clean_session: bool = True):
        self.broker = broker
        self.client = new_client(client_id, broker, login, clean_session)
        if will is not None:
            self.client.will_set(*will)
        self.on_connected: list[Callable[[], object]] = []
        self.on_lost: list[Callable[[], object]] = []
        self.connected = threading.Event()
        self.failure: BrokerError | None = None  # a refusal that ends the session
        self.reconnections = 0
        self._answer = threading.Event()  # CONNACK (or the connection lost before it)
        self._lost_at: float | None = None
        self._last_error: str | None = None  # paho reports read failures (a TLS alert) only in its log
        self.client.on_connect = self._connected
        self.client.on_disconnect = self._disconnected
        self.client.on_log = self._log

    def _log(self, client: Any, userdata: Any, level: int, text: str) -> None:
        if level == mqtt.MQTT_LOG_ERR:
            self._last_error = text

    def _connected(self, client: Any, userdata: Any, flags: dict[str, int], rc: int) -> None:
        if rc != mqtt.CONNACK_ACCEPTED:
            self.failure = BrokerError(f"the broker at {self.broker} refused the login ({_refusal(rc)})")
            self._answer.set()
            client.disconnect()
            return
        if self._lost_at is not None:
            self.reconnections += 1
            report(f"reconnected to the broker at {self.broker} after {time.monotonic() - self._lost_at:.1f} s")
            self._lost_at = None
        # What a connection announces (availability, discovery) goes out
        # before anything the main thread publishes once it sees the connection.
        for function in self.on_connected:
            function()
        self.connected.set()
        self._answer.set()

    def _disconnected(self, client: Any, userdata: Any, rc: int) -> None:
        was_connected = self.connected.is_set()
        self.connected.clear()
        self._answer.set()
        if rc != mqtt.MQTT_ERR_SUCCESS and was_connected:
            self._lost_at = time.monotonic()
            report(f"lost the broker at {self.broker}; reconnecting")
            for function in self.on_lost:
                function()

    def open(self) -> None:
        """Connect for the first time, waiting while the broker cannot be reached.

        Raises BrokerError for what waiting does not mend: a refused login, a
        failed TLS handshake, a host name that does not resolve.
        """
        delay, waiting = RECONNECT_FIRST, False
        while True:
            try:
                self.client.connect(self.broker.host, self.broker.port, KEEPALIVE)
                break
            except (ssl.SSLError, ssl.CertificateError) as exc:
                raise BrokerError(f"TLS with the broker at {self.broker} failed: {_tls_reason(exc)}") from None
            except socket.gaierror as exc:
                raise BrokerError(f"cannot find the broker's host {self.broker.host}: {exc.strerror}") from None
            except OSError as exc:
                if self.broker.tls and isinstance(exc, ConnectionResetError):
                    # The port took the connection and dropped it at the TLS hello: a plain MQTT port.
                    raise BrokerError(
                        f"TLS with the broker at {self.broker} failed: the port ended the connection at the "
                        f"handshake (a plain MQTT port? mqtt:// for it)"
                    ) from None
                if not waiting:
                    report(f"the broker at {self.broker} is not reachable ({exc.strerror or exc}); retrying")
                    waiting = True
                time.sleep(delay)
                delay = min(2 * delay, RECONNECT_LAST)
        self.client.loop_start()
        if not self._answer.wait(CONNACK_TIMEOUT):
            self.close()
            raise BrokerError(f"the broker at {self.broker} did not answer the connection in {CONNACK_TIMEOUT} s")
        if self.failure is None and not self.connected.is_set():
            if self.client.tls_failure is not None:
                reason = _tls_reason(self.client.tls_failure)
                self.failure = BrokerError(f"TLS with the broker at {self.broker} failed: {reason}")
            else:
                reason = self._last_error or "closed before answering"
                self.failure = BrokerError(f"the broker at {self.broker} ended the connection: {reason}")
        if self.failure is not None:
            self.close()
            raise self.failure
        if waiting:
            report(f"connected to the broker at {self.broker}")

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()

