"""A camera's settings, each checked as it is set: the sensor's (written to it
through the frame source) and the host's (the optics, the repair, the retries)."""

from __future__ import annotations

import functools
import numbers
from typing import TYPE_CHECKING, Callable, TypeVar, cast

from .optics import ABSOLUTE_ZERO, REFLECTED_TEMPERATURE_MAX
from .rates import RefreshRate

if TYPE_CHECKING:
    from .reader import Reader
    from .sources import FrameSource

_Method = TypeVar("_Method", bound=Callable[..., object])

PATTERNS = {0: "interleaved", 1: "chess"}


def number(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {value!r}")
    return float(value)


def whole_number(value: object, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {value!r}")
    return int(value)


def open_only(method: _Method) -> _Method:
    """For what touches the bus or the latest frames: refused once the camera is closed."""

    @functools.wraps(method)
    def checked(self: Settings, *args: object, **kwargs: object) -> object:
        if self._closed:
            raise ValueError("the camera is closed")
        return method(self, *args, **kwargs)

    return cast(_Method, checked)


class Optics:
    """What a picture is computed with, read by the reader at each picture; set
    through a camera's properties, which check each value."""

    __slots__ = ("emissivity", "reflected_temperature", "repair")

    def __init__(self) -> None:
        self.emissivity = 0.0
        self.reflected_temperature: float | None = None
        self.repair = True


class Settings:
    """The settings of a Camera, which holds ``source`` (the sensor's settings go
    to it), ``reader`` (whose frames of old settings are forgotten on a change),
    ``_optics`` (an Optics) and ``_closed``."""

    source: FrameSource
    reader: Reader
    _optics: Optics
    _closed: bool
    _retries: int

    # -- the sensor's -------------------------------------------------------

    def _changed(self, changed: bool) -> None:
        if changed:
            self.reader.forget()

    @property
    @open_only
    def refresh_rate(self) -> RefreshRate:
        """Refresh-rate code, 0 to 7, as the sensor holds it: a RefreshRate, such as
        RefreshRate.HZ_16 (code 5), which compares equal to its code."""
        return RefreshRate(self.source.get_refresh_rate())

    @refresh_rate.setter
    @open_only
    def refresh_rate(self, code: int) -> None:
        self._changed(self.source.set_refresh_rate(int(RefreshRate.of(code))))

    @property
    def refresh_rate_hz(self) -> float:
        """The refresh rate in Hz, subpages (half pictures) per second: 0.5, 1, 2, 4, 8, 16, 32 or 64."""
        return self.refresh_rate.hz

    @refresh_rate_hz.setter
    def refresh_rate_hz(self, hz: float) -> None:
        self.refresh_rate = RefreshRate.from_hz(hz)

    @property
    @open_only
    def resolution(self) -> int:
        """ADC resolution code, 0 to 3, as the sensor holds it."""
        return self.source.get_resolution()

    @resolution.setter
    @open_only
    def resolution(self, code: int) -> None:
        code = whole_number(code, "resolution code")
        if not 0 <= code <= 3:
            raise ValueError(f"resolution code must be 0 to 3, not {code}")
        self._changed(self.source.set_resolution(code))

    @property
    @open_only
    def pattern(self) -> str:
        """Readout pattern: "chess" or "interleaved"."""
        return PATTERNS[self.source.get_mode()]

    @pattern.setter
    @open_only
    def pattern(self, name: str) -> None:
        if not isinstance(name, str):
            raise TypeError(f'pattern must be "chess" or "interleaved", not {name!r}')
        if name not in ("chess", "interleaved"):
            raise ValueError(f'pattern must be "chess" or "interleaved", not {name!r}')
        self._changed(self.source.set_mode(name == "chess"))

    # -- the host's -----------------------------------------------------------

    @property
    def repair(self) -> bool:
        """Whether pictures have their broken and outlier pixels repaired from their neighbours."""
        return self._optics.repair

    @repair.setter
    def repair(self, value: bool) -> None:
        if not isinstance(value, bool):
            raise TypeError(f"repair must be True or False, not {value!r}")
        self._optics.repair = value

    @property
    def retries(self) -> int:
        """How many times an overtaken frame read is retried before FrameOvertakenError."""
        return self._retries

    @retries.setter
    def retries(self, value: int) -> None:
        value = whole_number(value, "retries")
        if value < 0:
            raise ValueError(f"retries must not be negative, not {value}")
        self._retries = value

    @property
    def emissivity(self) -> float:
        """Emissivity of the observed surfaces, in (0, 1]: the share of the radiation a
        surface emits of what a black body at its temperature would.

        0.95 (the default) suits skin, paint, wood and most non-metallic
        surfaces; bare metals are far lower. Applies from the next frame.
        """
        return self._optics.emissivity

    @emissivity.setter
    def emissivity(self, value: float) -> None:
        value = number(value, "emissivity")
        if not 0.0 < value <= 1.0:
            raise ValueError(f"emissivity must lie in (0, 1], not {value}")
        self._optics.emissivity = value

    @property
    def reflected_temperature(self) -> float | None:
        """Temperature in degrees Celsius of the surroundings whose radiation the
        observed surfaces reflect, or None.

        None (the default) takes the ambient (die) temperature of each frame
        minus 8 C, for a sensor on a board looking at a room. A fixed value is
        a number above absolute zero (-273.15 C) and below 1000 C. It matters
        the more, the lower the emissivity; applies from the next frame.
        """
        return self._optics.reflected_temperature

    @reflected_temperature.setter
    def reflected_temperature(self, value: float | None) -> None:
        if value is not None:
            value = number(value, "reflected temperature")
            if not ABSOLUTE_ZERO < value < REFLECTED_TEMPERATURE_MAX:
                raise ValueError(
                    f"reflected temperature must be a finite number of degrees Celsius above "
                    f"{ABSOLUTE_ZERO} and below {REFLECTED_TEMPERATURE_MAX:g}, not {value}"
                )
        self._optics.reflected_temperature = value
