"""``python -m qir7311`` and the ``qir7311`` command: the command-line tool."""

import signal
import sys

from .commands import stopping

# The modules the tool needs beyond Python's own, with the Debian package of each.
PACKAGES = {"numpy": "python3-numpy", "cffi": "python3-cffi", "PIL": "python3-pil", "paho": "python3-paho-mqtt"}


def run() -> int:
    # Ctrl-C while the tool is still importing, before its command runs:
    # the same one line and status as an interrupted command. (A SIGINT that
    # the tool was started ignoring, as a shell does for `&`, stays ignored.)
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, stopping.interrupt)
    try:
        from .cli import main

        status = main()
        # The command has ended, and told why: a late Ctrl-C, a second one
        # after the first that ended it, is no traceback on the way out.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        return status
    except KeyboardInterrupt:
        return _interrupted()
    except ImportError as exc:
        if stopping.received() is not None:  # an import that the signal broke off
            return _interrupted()
        top = (exc.name or "").split(".")[0]
        if not isinstance(exc, ModuleNotFoundError) or top not in PACKAGES:
            raise
        sys.stderr.write(
            f"qir7311: error: this Python ({sys.executable}) has no module {top}: "
            f"install {PACKAGES[top]}, or run the tool with the Python that has it\n"
        )
        return 1


def _interrupted() -> int:
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C is no traceback
    sys.stderr.write("qir7311: interrupted\n")
    return stopping.exit_status(stopping.received() or signal.SIGINT)


if __name__ == "__main__":
    sys.exit(run())
