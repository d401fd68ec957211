"""The commands of the qir7311 tool, one module each.

A command module defines ``register(commands)``, which adds its subcommand,
its options and its ``run(args) -> int`` to the parser. At its top a module
imports only what building the parser needs; what running needs (numpy, the
library through cffi, Pillow) it imports inside ``run``, so that ``--help`` or
a mistyped option answers at once on a single-core board.
"""

# In the order ``qir7311 --help`` lists them.
NAMES = ("snapshot", "watch", "info", "record", "replay", "publish", "listen")
