"""The options that say which MQTT broker to use and how to log in (publish, listen)."""

from __future__ import annotations

import argparse

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    from ..mqtt.broker import Broker, Login


def connection() -> argparse.ArgumentParser:
    parent = argparse.ArgumentParser(add_help=False)
    group = parent.add_argument_group("broker")
    group.add_argument("--broker", required=True, metavar="URL", help="mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (TLS, 8883)")
    group.add_argument("--username", help="user name on the broker")
    group.add_argument(
        "--password-file",
        metavar="FILE",
        help="the password, on the first line of FILE (default: $QIR7311_MQTT_PASSWORD; never on the command line)",
    )
    group.add_argument("--ca-file", metavar="FILE", help="CA certificates that the broker's certificate must chain to (mqtts)")
    group.add_argument("--cert", metavar="FILE", help="client certificate, PEM (mqtts)")
    group.add_argument("--key", metavar="FILE", help="key of the client certificate, PEM (default: in --cert)")
    return parent


def broker_and_login(args: argparse.Namespace) -> tuple[Broker, Login]:
    """The broker and the login that the options give; UsageError for options that do not fit.

    Also the check that the MQTT client is installed, before anything else imports it."""
    try:
        import paho.mqtt.client  # noqa: F401
    except ImportError:
        raise OSError(f"{args.command} needs the MQTT client paho-mqtt: apt-get install python3-paho-mqtt") from None
    from ..errors import UsageError, given_by_the_user
    from ..mqtt.broker import Login, parse_broker, read_password

    with given_by_the_user():
        broker = parse_broker(args.broker)
    tls_files = [name for name, value in (("--ca-file", args.ca_file), ("--cert", args.cert), ("--key", args.key)) if value]
    if tls_files and not broker.tls:
        raise UsageError(f"{', '.join(tls_files)}: TLS options need an mqtts:// broker")
    if args.key and not args.cert:
        raise UsageError("--key is the key of a client certificate: give --cert too")
    if args.password_file and args.username is None:
        raise UsageError("--password-file needs --username")
    with given_by_the_user():
        password = read_password(args.password_file) if args.username is not None else None
    return broker, Login(args.username, password, args.ca_file, args.cert, args.key)
