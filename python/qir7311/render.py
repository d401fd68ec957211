"""Pictures for people: PNG false-colour images and 24-bit colour terminal frames."""

from __future__ import annotations

import io
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from . import colormap

ROWS, COLUMNS = 24, 32
BAR_PANEL_WIDTH = 90  # colour bar and its labels, right of the picture


@dataclass
class Spots:
    """The spot temperatures of a picture (degrees Celsius) and where they lie (row, column),
    over the pixels with a finite temperature."""

    minimum: float
    minimum_at: tuple[int, int]
    maximum: float
    maximum_at: tuple[int, int]
    centre: float  # mean of the finite ones of the four pixels around the centre; NaN if none is
    not_finite: int  # pixels left out: no finite temperature


class NoFiniteTemperatureError(ValueError):
    """No pixel of the picture has a finite temperature."""


def spots(picture: np.ndarray) -> Spots:
    finite = np.where(np.isfinite(picture), picture, np.nan)
    not_finite = int(np.isnan(finite).sum())
    if not_finite == finite.size:
        raise NoFiniteTemperatureError("the picture holds no finite temperature at all")
    low = np.unravel_index(np.nanargmin(finite), picture.shape)
    high = np.unravel_index(np.nanargmax(finite), picture.shape)
    middle = finite[ROWS // 2 - 1 : ROWS // 2 + 1, COLUMNS // 2 - 1 : COLUMNS // 2 + 1]
    centre = float(np.nanmean(middle)) if not np.isnan(middle).all() else float("nan")
    return Spots(
        float(picture[low]),
        (int(low[0]), int(low[1])),
        float(picture[high]),
        (int(high[0]), int(high[1])),
        centre,
        not_finite,
    )


def celsius(value: float, width: int = 0, digits: int = 2) -> str:
    """``value`` in degrees Celsius, or "n/a" for a value that is not finite, right-aligned in ``width``."""
    text = f"{value:.{digits}f} C" if np.isfinite(value) else "n/a"
    return text.rjust(width)


def summary_lines(picture: np.ndarray, ambient: float | None) -> list[str]:
    s = spots(picture)
    lines = [] if ambient is None else [f"ambient  {celsius(ambient, 9)}"]
    lines += [
        f"min      {celsius(s.minimum, 9)}  at row {s.minimum_at[0]}, column {s.minimum_at[1]}",
        f"max      {celsius(s.maximum, 9)}  at row {s.maximum_at[0]}, column {s.maximum_at[1]}",
        f"centre   {celsius(s.centre, 9)}" + ("  (no finite pixel there)" if np.isnan(s.centre) else ""),
    ]
    if s.not_finite:
        lines.append(f"not finite: {s.not_finite} of {picture.size} pixels, left out of the above")
    return lines


# Ten shades from coldest to hottest, plain ASCII so that the map survives any
# terminal, log file or e-mail.
TEXT_SHADES = " .:-=+*#%@"


def text_heatmap(picture: np.ndarray) -> list[str]:
    """The picture as 24 lines of 32 characters, darkest to brightest from the
    coldest to the hottest finite pixel; "?" where a pixel has no finite value."""
    s = spots(picture)
    span = s.maximum - s.minimum
    levels = len(TEXT_SHADES)
    lines = []
    for row in np.asarray(picture).reshape(ROWS, COLUMNS):
        shades = []
        for value in row:
            if not np.isfinite(value):
                shades.append("?")
            else:
                level = int((value - s.minimum) / span * levels) if span > 0 else 0
                shades.append(TEXT_SHADES[min(level, levels - 1)])
        lines.append("".join(shades))
    return lines


def png_size(scale: int) -> tuple[int, int]:
    """Width and height of a snapshot image at ``scale`` image pixels per sensor pixel."""
    return COLUMNS * scale + BAR_PANEL_WIDTH, ROWS * scale


def _label(draw: ImageDraw.ImageDraw, xy, text: str, font, fill=(255, 255, 255)) -> None:
    x, y = xy
    for dx, dy in ((-1, 0), (1, 0), (0, -1), (0, 1)):
        draw.text((x + dx, y + dy), text, font=font, fill=(0, 0, 0))
    draw.text((x, y), text, font=font, fill=fill)


def _font():
    # A scalable font where the system has one (Debian: fonts-dejavu-core);
    # PIL's built-in bitmap font has no degree sign.
    try:
        return ImageFont.truetype("DejaVuSans.ttf", 12)
    except OSError:
        return ImageFont.load_default()


def snapshot_image(picture: np.ndarray, scale: int = 20) -> Image.Image:
    """The picture in false colour, upscaled smoothly, with a colour bar and the
    minimum (circle), maximum (circle) and centre (cross) marked."""
    if scale < 1:
        raise ValueError("scale must be at least 1")
    picture = np.asarray(picture, dtype=np.float32).reshape(ROWS, COLUMNS)
    low, high = colormap.colour_range(picture)
    field = Image.fromarray(np.nan_to_num(picture, nan=low), mode="F")
    smooth = np.asarray(field.resize((COLUMNS * scale, ROWS * scale), Image.BICUBIC))
    width, height = png_size(scale)
    canvas = Image.new("RGB", (width, height), (0, 0, 0))
    canvas.paste(Image.fromarray(colormap.colours(smooth, low, high), mode="RGB"), (0, 0))

    draw = ImageDraw.Draw(canvas)
    font = _font()
    s = spots(picture)
    radius = max(3, scale // 3)

    def centre_of(at):
        return (at[1] + 0.5) * scale, (at[0] + 0.5) * scale

    for value, at, colour in ((s.minimum, s.minimum_at, (90, 200, 255)), (s.maximum, s.maximum_at, (255, 255, 255))):
        x, y = centre_of(at)
        draw.ellipse((x - radius, y - radius, x + radius, y + radius), outline=colour, width=2)
        text_x = x + radius + 3 if x < COLUMNS * scale - 60 else x - radius - 50
        _label(draw, (text_x, y - 6), f"{value:.1f}", font, colour)
    cx, cy = COLUMNS * scale / 2, ROWS * scale / 2
    draw.line((cx - 2 * radius, cy, cx + 2 * radius, cy), fill=(255, 255, 255), width=1)
    draw.line((cx, cy - 2 * radius, cx, cy + 2 * radius), fill=(255, 255, 255), width=1)
    _label(draw, (cx + 4, cy + 4), f"{s.centre:.1f}" if np.isfinite(s.centre) else "n/a", font)

    # Colour bar: hottest at the top.
    top, bottom = 10, height - 10
    bar_left, bar_right = COLUMNS * scale + 10, COLUMNS * scale + 26
    if bottom > top:
        levels = np.linspace(high, low, bottom - top)
        bar = np.repeat(colormap.colours(levels, low, high)[:, None, :], bar_right - bar_left, axis=1)
        canvas.paste(Image.fromarray(np.ascontiguousarray(bar), mode="RGB"), (bar_left, top))
        ticks = 5 if bottom - top > 80 else 2
        for k in range(ticks):
            y = top + (bottom - top - 1) * k / (ticks - 1)
            value = high - (high - low) * k / (ticks - 1)
            draw.line((bar_right, y, bar_right + 4, y), fill=(255, 255, 255))
            draw.text((bar_right + 7, y - 5), f"{value:.1f} \u00b0C", font=font, fill=(255, 255, 255))
    return canvas


def image_format(path) -> str:
    """The image format that the suffix of ``path`` names, if Pillow writes it."""
    suffix = Path(path).suffix.lower()
    name = Image.registered_extensions().get(suffix)
    if not suffix:
        raise ValueError(f"{path}: no suffix to name the image format (.png, .jpg, ...)")
    if name is None or name not in Image.SAVE:
        raise ValueError(f"{path}: {suffix} names no image format that can be written (.png, .jpg, ...)")
    try:  # some formats hold no colour picture (XBM: black and white only)
        Image.new("RGB", (1, 1)).save(io.BytesIO(), format=name)
    except (OSError, ValueError, KeyError) as exc:
        raise ValueError(f"{path}: cannot write a colour {name} image: {exc}") from None
    return name


def image_bytes(picture: np.ndarray, scale: int = 20, kind: str = "PNG") -> tuple[bytes, tuple[int, int]]:
    """The snapshot image of ``picture`` as the contents of a file of format ``kind``, and its size."""
    image = snapshot_image(picture, scale)
    buffer = io.BytesIO()
    image.save(buffer, format=kind)
    return buffer.getvalue(), image.size


UPPER_HALF_BLOCK = "\u2580"


def terminal_frame(picture: np.ndarray, low: float, high: float, width: int = 2) -> list[str]:
    """Lines of 24-bit colour text: each character cell shows two rows of the
    picture, the upper one as the foreground of an upper half block and the lower
    one as its background. ``width`` cells per column of the picture (any number
    of columns)."""
    picture = np.asarray(picture).reshape(ROWS, -1)
    rgb = colormap.colours(picture, low, high)
    cell = UPPER_HALF_BLOCK * width
    lines = []
    for row in range(0, ROWS, 2):
        parts = []
        for column in range(picture.shape[1]):
            (r1, g1, b1), (r2, g2, b2) = rgb[row, column], rgb[row + 1, column]
            parts.append(f"\x1b[38;2;{r1};{g1};{b1};48;2;{r2};{g2};{b2}m{cell}")
        parts.append("\x1b[0m")
        lines.append("".join(parts))
    return lines


def terminal_scale(low: float, high: float, width: int = 82) -> str:
    """A colour scale line from ``low`` to ``high``, ``width`` characters wide,
    labelled at both ends where there is room."""
    left, right = f"{low:6.1f} C ", f" {high:6.1f} C"
    if width - len(left) - len(right) < 8:
        left = right = ""
    levels = np.linspace(low, high, max(width - len(left) - len(right), 0))
    rgb = colormap.colours(levels, low, high)
    bar = "".join(f"\x1b[48;2;{r};{g};{b}m " for r, g, b in rgb)
    return f"{left}{bar}\x1b[0m{right}"
