"""How a long-running command stops on a signal, and the exit status that says so.

SIGINT (Ctrl-C), SIGTERM (a service manager's stop) and SIGHUP (the terminal
gone) end every long-running command the same way, and its exit status is
128 + the signal's number, as a shell reports a program killed by it: 130
after Ctrl-C, 143 after SIGTERM, 129 after SIGHUP. A command that ends on its
own (--frames, --duration) exits 0.
"""

from __future__ import annotations

import signal

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    from types import FrameType
    from typing import Any, Callable

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The signal that stopped the tool where it was, once one has. An import that
# the interruption reaches inside a C extension fails as ImportError with the
# interruption lost (numpy's does, importing datetime through a capsule): the
# tool's start tells it from a broken installation by this.
_received: int | None = None


def received() -> int | None:
    """The signal that stopped the tool where it was, or None."""
    return _received


def interrupt(signum: int, frame: FrameType | None) -> None:
    """SIGINT until a command takes the signals: Python's own KeyboardInterrupt, remembered."""
    global _received
    _received = signum
    raise KeyboardInterrupt


def exit_status(signum: int) -> int:
    """The status of a command stopped by ``signum``."""
    return 128 + signum


class Stopped(KeyboardInterrupt):
    """A signal stopped the command where it was.

    A KeyboardInterrupt, so that it passes every ``except Exception`` as
    Ctrl-C always did, and whatever ends on Ctrl-C ends on it."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


class stop_on_signals:
    """SIGINT, SIGTERM and SIGHUP stop the command, for the ``with`` block.

    Until the command says how to stop gently (``gently``), a signal raises
    Stopped where the command is. Once it has (a stream that ends between two
    pictures), a signal only calls that, so that no lock is left half taken.
    After Stopped, or within ``hold()`` (a session being saved), signals are
    ignored: a second Ctrl-C is not a second interruption.

    ``status(ended)`` is the command's exit status: ``ended`` unless a signal
    came, else 128 + its number.
    """

    def __init__(self) -> None:
        self.signum: int | None = None
        self._gently: Callable[[], object] | None = None
        self._held = False

    def __enter__(self) -> stop_on_signals:
        self._previous: dict[signal.Signals, Any] = {signum: signal.signal(signum, self._handle) for signum in SIGNALS}
        return self

    def __exit__(self, *exc: object) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)

    def gently(self, stop: Callable[[], object]) -> None:
        """From now on a signal calls ``stop()`` instead of raising Stopped."""
        self._gently = stop

    def hold(self) -> None:
        """From now on signals are ignored."""
        self._held = True

    def status(self, ended: int = 0) -> int:
        return ended if self.signum is None else exit_status(self.signum)

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        global _received
        if self._held:
            return
        if self.signum is None:
            self.signum = signum
        if self._gently is not None:
            self._gently()
            return
        self._held = True
        _received = signum
        raise Stopped(signum)
