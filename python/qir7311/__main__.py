"""``python -m qir7311`` and the ``qir7311`` command: the command-line tool."""

import sys


def run() -> int:
    # Ctrl-C while the tool is still importing, before its command runs:
    # the same one line and status as an interrupted command.
    try:
        from .cli import main

        return main()
    except KeyboardInterrupt:
        sys.stderr.write("qir7311: interrupted\n")
        return 130


if __name__ == "__main__":
    sys.exit(run())
