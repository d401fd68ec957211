"""Who may use the web server: the access token, and the names a local server answers to.

A request carries the token as ``Authorization: Bearer TOKEN`` (programs), as
``?token=TOKEN`` (players and a first visit in a browser), or as the session
cookie the server gives a browser for a page opened with the token. The cookie
holds a value derived from the token, not the token itself. Every comparison
takes the same time whatever the input, so the token cannot be guessed piece
by piece from response times.
"""

from __future__ import annotations

import hashlib
import hmac
import ipaddress
import socket
import urllib.parse
from email.message import Message

COOKIE = "qir7311_session"
# The token names the server's access: it must hold enough characters to be
# guessed by no one, and nothing a header would mangle. A URL would cut it at
# '#' (the browser keeps what follows) or '&' (the next parameter): a token
# must work typed as is in /?token=TOKEN, so it holds neither.
MINIMUM_TOKEN_LENGTH = 8
URL_BREAKING = "#&"


def read_token_file(path: str) -> str:
    """The token in ``path``: its first line, without surrounding white space."""
    try:
        with open(path, encoding="utf-8") as f:
            line = f.readline()
    except (OSError, UnicodeDecodeError) as exc:
        raise ValueError(f"--token-file {path}: cannot read it: {getattr(exc, 'strerror', None) or exc}") from None
    return line.strip()


def check_token(token: str) -> str:
    if len(token) < MINIMUM_TOKEN_LENGTH:
        raise ValueError(f"the access token must have at least {MINIMUM_TOKEN_LENGTH} characters")
    if not token.isprintable() or any(c.isspace() for c in token) or not token.isascii():
        raise ValueError("the access token must be printable ASCII characters without spaces")
    if any(c in URL_BREAKING for c in token):
        raise ValueError("the access token must not hold '#' or '&': a URL with ?token= would cut it there")
    return token


class Access:
    """The access rule of one server: open (no token) or token required."""

    def __init__(self, token: str | None):
        self._token = token.encode() if token is not None else None
        self._session = (
            hmac.new(self._token, b"qir7311 session", hashlib.sha256).hexdigest() if self._token is not None else None
        )

    @property
    def required(self) -> bool:
        return self._token is not None

    def _equal(self, given: str | None, expected: bytes) -> bool:
        return given is not None and hmac.compare_digest(given.encode("utf-8", "replace"), expected)

    def token_valid(self, given: str | None) -> bool:
        return self._token is not None and self._equal(given, self._token)

    def allows(self, headers: Message, query_token: str | None) -> bool:
        """Whether a request with these headers and ``?token=`` value may be served.

        ``query_token`` is the value as it stands in the URL: typed as is, a token
        holding '+' or '%' arrives unencoded; sent by a program, percent-encoded.
        Either form is the token.
        """
        if self._token is None:
            return True
        authorization = headers.get("Authorization", "")
        scheme, _, credential = authorization.partition(" ")
        if scheme.lower() == "bearer" and self.token_valid(credential.strip()):
            return True
        if query_token is not None:
            forms = {query_token, urllib.parse.unquote(query_token), urllib.parse.unquote_plus(query_token)}
            if any([self.token_valid(form) for form in forms]):  # each compared, in the same time
                return True
        session = self._session
        return session is not None and any(self._equal(value, session.encode()) for value in session_cookies(headers))

    def cookie_header(self) -> str:
        """The Set-Cookie value that lets a browser's later requests in."""
        return f"{COOKIE}={self._session}; Path=/; HttpOnly; SameSite=Strict"


def session_cookies(headers: Message) -> list[str]:
    """The values of this server's session cookie in the request's Cookie headers.

    Read pair by pair: another application's cookies on the same host (JSON in a
    value, spaces, anything a strict parser refuses) are skipped, not fatal.
    """
    values: list[str] = []
    for header in headers.get_all("Cookie") or ():
        for pair in header.split(";"):
            name, equals, value = pair.partition("=")
            if equals and name.strip() == COOKIE:
                values.append(value.strip().strip('"'))
    return values


LOCAL_NAMES = {"localhost", "localhost.localdomain", "ip6-localhost"}


def is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False


def local_host_header(host: str | None) -> bool:
    """Whether a Host header names this machine's loopback interface.

    A server on the loopback address answers only requests addressed to it by
    such a name: a web page elsewhere cannot point a name of its own at
    127.0.0.1 (DNS rebinding) and read the pictures through the viewer's browser.
    """
    if not host:
        return False
    name = _host_name(host)
    return name.lower() in LOCAL_NAMES or is_loopback(name)


def _host_name(host: str) -> str:
    name = host.strip()
    if name.startswith("["):  # [::1]:8000
        return name[1 : name.find("]")] if "]" in name else name
    if name.count(":") == 1:
        return name.split(":", 1)[0]
    return name


def own_names() -> set[str]:
    """The names this machine answers to on the network without asking a name server."""
    host = socket.gethostname().lower()
    return {*LOCAL_NAMES, host, f"{host}.local", f"{host}.localdomain"}


def own_host_header(host: str | None, names: set[str]) -> bool:
    """Whether a Host header is an IP address or one of ``names`` (see own_names).

    A server without a token on the network answers only those: a web page
    elsewhere could point a name of its own at this machine (DNS rebinding) and
    read the pictures through a viewer's browser on the same network. An
    address cannot be rebound, and the token, when set, guards every request.
    """
    if not host:
        return False
    name = _host_name(host).lower().rstrip(".")
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return name in names
