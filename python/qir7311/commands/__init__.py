"""The commands of the qir7311 tool, one module each.

A command module defines ``register(commands)``, which adds its subcommand,
its options and its ``run(args) -> int`` to the parser. At its top a module
imports only what building the parser needs; what running needs (numpy, the
library through cffi, Pillow) it imports inside ``run``, so that ``--help`` or
a mistyped option answers at once on a single-core board.

The tool builds the options of the command it runs only: it lists the others
by their line in SUMMARIES, without importing them.
"""

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    import argparse

    # What each command's ``register`` adds its subcommand to.
    Commands = argparse._SubParsersAction[argparse.ArgumentParser]

# In the order ``qir7311 --help`` lists them.
NAMES = ("snapshot", "watch", "serve", "info", "record", "replay", "publish", "listen", "doctor")

# Each command's line in ``qir7311 --help``.
SUMMARIES = {
    "snapshot": "one picture to an image file",
    "watch": "live view in the terminal",
    "serve": "live view in a web browser",
    "info": "settings and calibration summary",
    "record": "record a session to a file",
    "replay": "compute a recording again, without a bus",
    "doctor": "check the bus and the sensor when frames fail, and what to change",
    "publish": "publish to an MQTT broker, with home-automation discovery",
    "listen": "show the sensors publishing to an MQTT broker",
}
