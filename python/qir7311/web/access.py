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
from http.cookies import CookieError, SimpleCookie

COOKIE = "qir7311_session"
# The token names the server's access: it must hold enough characters to be
# guessed by no one, and nothing a header or a URL would mangle.
MINIMUM_TOKEN_LENGTH = 8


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
    return token


class Access:
    """The access rule of one server: open (no token) or token required."""

    def __init__(self, token: str | None):
        self._token = token.encode() if token is not None else None
        self._session = hmac.new(self._token, b"qir7311 session", hashlib.sha256).hexdigest() if token else None

    @property
    def required(self) -> bool:
        return self._token is not None

    def _equal(self, given: str | None, expected: bytes) -> bool:
        return given is not None and hmac.compare_digest(given.encode("utf-8", "replace"), expected)

    def token_valid(self, given: str | None) -> bool:
        return self._token is not None and self._equal(given, self._token)

    def allows(self, headers, query_token: str | None) -> bool:
        """Whether a request with these headers and ``?token=`` value may be served."""
        if self._token is None:
            return True
        authorization = headers.get("Authorization", "")
        scheme, _, credential = authorization.partition(" ")
        if scheme.lower() == "bearer" and self.token_valid(credential.strip()):
            return True
        if self.token_valid(query_token):
            return True
        return self._equal(session_cookie(headers), self._session.encode())

    def cookie_header(self) -> str:
        """The Set-Cookie value that lets a browser's later requests in."""
        return f"{COOKIE}={self._session}; Path=/; HttpOnly; SameSite=Strict"


def session_cookie(headers) -> str | None:
    cookie = SimpleCookie()
    try:
        cookie.load(headers.get("Cookie", ""))
    except CookieError:
        return None
    morsel = cookie.get(COOKIE)
    return morsel.value if morsel is not None else None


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
    name = host.strip()
    if name.startswith("["):  # [::1]:8000
        name = name[1 : name.find("]")] if "]" in name else name
    elif name.count(":") == 1:
        name = name.split(":", 1)[0]
    return name.lower() in LOCAL_NAMES or is_loopback(name)
