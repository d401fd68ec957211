"""A real mosquitto broker for the tests, on free local ports, with its own configuration:
a password file, a plain listener and a TLS listener that wants a client certificate,
all made by openssl from a test CA, plus a second CA that nobody trusts."""

from __future__ import annotations

import os
import socket
import subprocess
import time
from pathlib import Path

USER = "fleet"
PASSWORD = "correct-horse-7311"  # of the test broker only


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, env=_clean_env())


def _clean_env() -> dict[str, str]:
    # The tests run under the emulator's preload; the broker and openssl need none of it.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("QIR7311_")}


def make_ca(directory: Path, name: str) -> None:
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2", "-subj", f"/CN=qir7311 test {name}",
             cwd=directory)


def make_certificate(directory: Path, ca: str, name: str, extensions: str) -> None:
    (directory / f"{name}.ext").write_text(extensions + "\n")
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=directory)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key", "-CAcreateserial",
             "-days", "2", "-out", f"{name}.crt", "-extfile", f"{name}.ext", cwd=directory)


class Mosquitto:
    """``port`` plain (password), ``tls_port`` TLS (password and a client certificate)."""

    def __init__(self, directory: Path):
        self.directory = directory
        self.port, self.tls_port = free_port(), free_port()
        make_ca(directory, "ca")
        make_ca(directory, "stranger-ca")
        make_certificate(directory, "ca", "server", "subjectAltName=IP:127.0.0.1,DNS:localhost")
        make_certificate(directory, "ca", "client", "extendedKeyUsage=clientAuth")
        self.password_file = directory / "password"
        self.password_file.write_text(PASSWORD + "\n")
        self.password_file.chmod(0o600)
        # mosquitto_passwd -U hashes a file of plain "user:password" lines in place,
        # so the password stands in no process argument here either.
        (directory / "passwd").write_text(f"{USER}:{PASSWORD}\n")
        subprocess.run(["mosquitto_passwd", "-U", str(directory / "passwd")], check=True, env=_clean_env())
        self.log = directory / "mosquitto.log"
        (directory / "mosquitto.conf").write_text(
            f"""per_listener_settings false
allow_anonymous false
password_file {directory}/passwd
persistence true
persistence_location {directory}/
log_dest file {self.log}
log_type all
connection_messages true
{"user root" if os.getuid() == 0 else ""}
listener {self.port} 127.0.0.1
listener {self.tls_port} 127.0.0.1
cafile {directory}/ca.crt
certfile {directory}/server.crt
keyfile {directory}/server.key
require_certificate true
"""
        )
        self.process: subprocess.Popen | None = None

    def url(self, tls: bool = False) -> str:
        return f"mqtts://127.0.0.1:{self.tls_port}" if tls else f"mqtt://127.0.0.1:{self.port}"

    def start(self) -> None:
        self.process = subprocess.Popen(
            ["mosquitto", "-c", str(self.directory / "mosquitto.conf")],
            env=_clean_env(),
            stdout=subprocess.DEVNULL,
            stderr=open(self.directory / "mosquitto.stderr", "ab"),
        )
        deadline = time.monotonic() + 10
        for port in (self.port, self.tls_port):
            while True:
                if self.process.poll() is not None:
                    raise RuntimeError(f"mosquitto stopped: {(self.directory / 'mosquitto.stderr').read_text()}")
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.02)

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process = None
