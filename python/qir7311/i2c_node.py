"""The I2C adapter node the library talks through: its path, the library's one
descriptor for the process, and why a node does not open (with what to do)."""

from __future__ import annotations

import errno
import os

from . import _library
from ._library import ffi
from .errors import DeviceOpenError, I2CError

DEFAULT_DEVICE = "/dev/i2c-1"

# The library keeps one adapter descriptor for the whole process, opened from
# the path in its global `i2c_device` by the first transfer and never closed.
# So one process talks to one bus; the path's C string must outlive the library.
_device_path_cstring = None


def device_path(bus: int | str | None) -> str:
    """The adapter node for a bus given as a number (1 -> /dev/i2c-1) or a path."""
    if bus is None:
        return DEFAULT_DEVICE
    if isinstance(bus, int) or (isinstance(bus, str) and bus.isdigit()):
        return f"/dev/i2c-{int(bus)}"
    return str(bus)


def select_device(path: str) -> None:
    """Point the library at adapter node ``path`` before its first transfer."""
    global _device_path_cstring
    lib = _library.load()
    current = ffi.string(lib.i2c_device).decode()
    if lib.i2c_fd < 0:
        # The library keeps a failed open so as not to retry it at every
        # transfer; it holds no descriptor, so another node may be tried.
        lib.i2c_fd = 0
    if path == current:
        return
    if lib.i2c_fd != 0:
        raise ValueError(
            f"this process already uses {current}; the I2C descriptor is opened once per process, "
            f"so talk to {path} from another process"
        )
    _device_path_cstring = ffi.new("char[]", path.encode())
    lib.i2c_device = _device_path_cstring


EMULATED_NODE_REASON = (
    "the emulated sensor inside this process opens only its own node (/dev/i2c-1 unless its device "
    "setting names another), and refuses even that under its missing-node fault"
)


ENABLE_I2C = "enable I2C (dtparam=i2c_arm=on in the boot config.txt, or raspi-config)"


def node_trouble(reason: int) -> str:
    """What keeps an adapter node from opening for ``reason`` (an errno), and
    what to do about it, as the README's set-up says it: a phrase that follows
    the node's name ("/dev/i2c-1 does not exist; ...")."""
    if reason == errno.ENOENT:
        if os.path.isdir("/sys/module/i2c_dev") or os.path.isdir("/sys/class/i2c-dev"):
            return f"does not exist; i2c-dev is loaded, so I2C is off or the bus is another: {ENABLE_I2C}, or name the right bus"
        return (
            "does not exist; load the i2c-dev module (modprobe i2c-dev, and "
            f"echo i2c-dev > /etc/modules-load.d/i2c-dev.conf to keep it) and {ENABLE_I2C}"
        )
    if reason in (errno.EACCES, errno.EPERM):
        return "is not open to this user (permission denied); add the user to the i2c group (adduser $USER i2c), then log in again"
    return f"does not open ({os.strerror(reason)})"


def check_node(path: str) -> None:
    """Open and close adapter node ``path`` as the library's first transfer will.

    The library reports a failed open only as a failed transfer; opened here
    first, the failure keeps its reason (DeviceOpenError's ``errno``). The open
    goes through the same C library call as the library's, so a node that an
    emulator stands in for is checked as the library will see it.
    """
    try:
        os.close(os.open(path, os.O_RDWR | os.O_CLOEXEC))
    except OSError as exc:
        message = f"cannot open the I2C adapter device {path}: it {node_trouble(exc.errno)}"
        raise DeviceOpenError(message, I2CError.code, exc.errno) from None
