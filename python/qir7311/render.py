"""Pictures for people: false-colour images (PNG, JPEG, ...) and 24-bit colour terminal frames.

An image is the picture upscaled and coloured by one compiled pass of the
engine's library where it is at hand, to the bit what Pillow's resize,
conversion and palette give, and by Pillow otherwise; a JPEG is drawn in
YCbCr, so that its encoder converts no pixel.
"""

from __future__ import annotations

import functools
import io
import math
import struct
import zlib
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from . import _library, colormap
from ._library import ffi
from .spots import COLUMNS, ROWS, Spots, spots

if TYPE_CHECKING:
    import numpy.typing as npt

    from .frame import Temperatures

BAR_PANEL_WIDTH = 90  # colour bar and its labels, right of the picture


def celsius(value: float, width: int = 0, digits: int = 2) -> str:
    """``value`` in degrees Celsius, or "n/a" for a value that is not finite, right-aligned in ``width``."""
    text = f"{value:.{digits}f} C" if np.isfinite(value) else "n/a"
    return text.rjust(width)


def summary_lines(picture: Temperatures, ambient: float | None, s: Spots | None = None) -> list[str]:
    s = s or spots(picture)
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


def text_heatmap(picture: Temperatures) -> list[str]:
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


@functools.cache
def _font() -> Any:
    # A scalable font where the system has one (Debian: fonts-dejavu-core);
    # PIL's built-in bitmap font has no degree sign.
    try:
        return ImageFont.truetype("DejaVuSans.ttf", 12)
    except OSError:
        return ImageFont.load_default()


# The characters of the labels (numbers, signs, units and "n/a"): the font renders
# each of them alike alone and within a string, and their advances add up (no
# kerning between them), so a label can be put together from glyphs rendered
# once. Rendering a string costs the board about a million instructions, most
# of it the same for every string, and the labels' numbers change with every
# picture.
GLYPH_TEXT = frozenset("0123456789.-+ \u00b0Cn/a")


@functools.cache
def _glyph_font() -> Any:
    # One glyph needs no text layout: rendered through the basic layout it comes
    # out the same, for a twentieth of the cost.
    font = _font()
    return ImageFont.truetype(font.path, font.size, layout_engine=ImageFont.Layout.BASIC)


@functools.cache
def _advance(char: str) -> float:
    return float(_font().getlength(char))


@functools.lru_cache(maxsize=4096)
def _glyph(char: str, x: float, y: float) -> tuple[npt.NDArray[np.uint8] | None, tuple[int, int]]:
    """The coverage of one glyph drawn from a pen at the fraction (x, y) of a
    pixel, and its offset from the pen's pixel."""
    mask, offset = _glyph_font().getmask2(char, "L", start=(x, y))
    return (np.asarray(Image.Image()._new(mask)) if 0 not in mask.size else None), offset


@functools.lru_cache(maxsize=512)
def _text_mask(text: str, start: tuple[float, float]) -> Any:
    """The anti-aliased coverage of ``text`` and its offset from the pen position, as Pillow
    draws it from a pen at the fraction ``start`` of a pixel. Rendering the glyphs is what a
    label costs; live pictures show the same few values again and again."""
    font = _font()
    if not hasattr(font, "getmask2"):
        return font.getmask(text, "L"), (0, 0)  # the bitmap font: whole pixels only
    if not GLYPH_TEXT.issuperset(text) or min(start) < 0:  # left of or above the image: as drawn whole
        return font.getmask2(text, "L", start=start)
    # The pen moves in 64ths of a pixel, as FreeType's; each glyph is rendered
    # at the pen's fraction and lands at its whole pixel. Where two glyphs'
    # edges share a pixel, the string's coverage is the larger of theirs.
    pen = math.floor(start[0] * 64) / 64
    placed = []
    for char in text:
        whole = math.floor(pen)
        coverage, (dx, dy) = _glyph(char, pen - whole, start[1])
        if coverage is not None:
            placed.append((whole + dx, dy, coverage))
        pen += _advance(char)
    if not placed:
        return font.getmask2(text, "L", start=start)
    left = min(x for x, _, _ in placed)
    top = min(y for _, y, _ in placed)
    right = max(x + coverage.shape[1] for x, _, coverage in placed)
    bottom = max(y + coverage.shape[0] for _, y, coverage in placed)
    mask = np.zeros((bottom - top, right - left), np.uint8)
    for x, y, coverage in placed:
        region = mask[y - top : y - top + coverage.shape[0], x - left : x - left + coverage.shape[1]]
        np.maximum(region, coverage, out=region)
    return Image.fromarray(mask, "L").im, (left, top)


def _text(draw: ImageDraw.ImageDraw, xy: tuple[float, float], text: str, fill: object) -> None:
    """``draw.text(xy, text, fill)`` with the glyphs rendered once for every place they are
    drawn: ImageDraw renders the text anew at each call, then blends the colour through the
    coverage as here."""
    x, y = xy
    mask, offset = _text_mask(text, (math.modf(x)[0], math.modf(y)[0]))
    ink = draw._getink(fill)[0]
    draw.draw.draw_bitmap((int(x) + offset[0], int(y) + offset[1]), mask, ink)


def _label(draw: ImageDraw.ImageDraw, xy: tuple[float, float], text: str, fill: object, outline: object) -> None:
    x, y = xy
    for dx, dy in ((-1, 0), (1, 0), (0, -1), (0, 1)):
        _text(draw, (x + dx, y + dy), text, outline)
    _text(draw, (x, y), text, fill)


# Beyond this many table steps from the range an interpolated value saturates
# all the same: what no value exceeds, so that infinite temperatures (which
# interpolation would turn into NaN beside finite ones) saturate too.
FAR_OUTSIDE = 1e30


def _false_colour(picture: Temperatures, low: float, high: float, scale: int, s: Spots, width: int,
                  space: str = "RGB") -> Image.Image:
    """The picture upscaled smoothly (bicubic, between pixel centres) in false colour, ``width``
    pixels wide (black right of the picture): each image pixel takes the table's colour of its
    interpolated temperature, in the colour ``space`` "RGB" or "YCbCr"."""
    # Scaled to table indices first, at sensor resolution: interpolation commutes
    # with the scaling. The conversion to 8 bits truncates and clips (NaN and
    # -inf to 0, +inf to 255), hence the half added to round. A pixel with no
    # value shows as the range's low end.
    steps = (colormap.SIZE - 1) / (high - low)
    if s.not_finite == 0 and max(-s.minimum, s.maximum) < FAR_OUTSIDE / (colormap.SIZE * steps):
        index = (picture - np.float32(low)) * np.float32(steps) + np.float32(0.5)
    else:
        index = (picture.astype(np.float64) - low) * steps + 0.5
        index = np.clip(np.nan_to_num(index, nan=0.5), -FAR_OUTSIDE, FAR_OUTSIDE).astype(np.float32)
    size = (width, ROWS * scale)
    table = COLOUR_TABLES[space]
    engine = _library.engine_at_hand()
    if engine is not None and scale <= engine.QIR7311_IMAGE_MAX_SCALE:
        # In one compiled pass, Pillow's resize, conversion and palette to the bit.
        image = np.empty((size[1], width, 3), np.uint8)
        status = engine.qir7311_false_colour(ffi.from_buffer("float[]", index), scale, width,
                                             ffi.from_buffer("uint8_t[]", table),
                                             ffi.from_buffer("uint8_t[]", image))
        if status == engine.QIR7311_IMAGE_NO_MEMORY:
            raise MemoryError(f"no memory for an image at scale {scale}")
        return _black_panel(Image.frombytes(space, size, image), scale)
    field = Image.fromarray(index, mode="F").resize((COLUMNS * scale, ROWS * scale), Image.BICUBIC)
    field = field.convert("L")
    field.putpalette(table.tobytes())  # a palette holds three bytes a colour, whatever they mean
    # Cropped wider than itself: the panel of the colour bar comes black.
    image = field.convert("RGB").crop((0, 0, *size))
    return _black_panel(image if space == "RGB" else Image.frombytes(space, size, image.tobytes()), scale)


def _black_panel(image: Image.Image, scale: int) -> Image.Image:
    """The image with the panel right of the picture black: zero bytes are black in RGB only."""
    if image.mode != "RGB":
        image.paste(_ink(BLACK, image.mode), (COLUMNS * scale, 0, image.width, image.height))
    return image


# The colour table in each colour space an image is drawn in.
COLOUR_TABLES = {"RGB": colormap.TABLE, "YCbCr": colormap.YCBCR_TABLE}
# The marks' and labels' colours.
WHITE, BLACK, COLD_BLUE = (255, 255, 255), (0, 0, 0), (90, 200, 255)


@functools.cache
def _ink(rgb: tuple[int, int, int], space: str) -> tuple[int, ...]:
    return rgb if space == "RGB" else tuple(int(v) for v in colormap.ycbcr(rgb))


@functools.lru_cache(maxsize=16)
def _colour_bar(height: int, width: int, space: str) -> Image.Image:
    """The colour bar, hottest at the top: it depends only on its size."""
    index = np.rint(np.linspace(colormap.SIZE - 1, 0, height)).astype(np.intp)
    bar = np.repeat(COLOUR_TABLES[space][index][:, None, :], width, axis=1)
    return Image.frombytes(space, (width, height), bar.tobytes())


def snapshot_image(picture: Temperatures, scale: int = 20, s: Spots | None = None) -> Image.Image:
    """The picture in false colour, upscaled smoothly, with a colour bar and the
    minimum (circle), maximum (circle) and centre (cross) marked. ``s``: the
    picture's spots, where the caller has them already."""
    return _snapshot(picture, scale, s, "RGB")


def _snapshot(picture: Temperatures, scale: int, s: Spots | None, space: str) -> Image.Image:
    """``snapshot_image`` drawn in the colour ``space`` "RGB" or "YCbCr"."""
    if scale < 1:
        raise ValueError("scale must be at least 1")
    picture = np.asarray(picture, dtype=np.float32).reshape(ROWS, COLUMNS)
    s = s or spots(picture)
    low, high = colormap.colour_range(s.minimum, s.maximum)
    width, height = png_size(scale)
    canvas = _false_colour(picture, low, high, scale, s, width, space)

    white, black = _ink(WHITE, space), _ink(BLACK, space)
    draw = ImageDraw.Draw(canvas)
    radius = max(3, scale // 3)

    def centre_of(at: tuple[int, int]) -> tuple[float, float]:
        return (at[1] + 0.5) * scale, (at[0] + 0.5) * scale

    for value, at, colour in ((s.minimum, s.minimum_at, _ink(COLD_BLUE, space)), (s.maximum, s.maximum_at, white)):
        x, y = centre_of(at)
        draw.ellipse((x - radius, y - radius, x + radius, y + radius), outline=colour, width=2)
        text_x = x + radius + 3 if x < COLUMNS * scale - 60 else x - radius - 50
        _label(draw, (text_x, y - 6), f"{value:.1f}", colour, black)
    cx, cy = COLUMNS * scale / 2, ROWS * scale / 2
    draw.line((cx - 2 * radius, cy, cx + 2 * radius, cy), fill=white, width=1)
    draw.line((cx, cy - 2 * radius, cx, cy + 2 * radius), fill=white, width=1)
    _label(draw, (cx + 4, cy + 4), f"{s.centre:.1f}" if np.isfinite(s.centre) else "n/a", white, black)

    # Colour bar: hottest at the top.
    top, bottom = 10, height - 10
    bar_left, bar_right = COLUMNS * scale + 10, COLUMNS * scale + 26
    if bottom > top:
        canvas.paste(_colour_bar(bottom - top, bar_right - bar_left, space), (bar_left, top))
        ticks = 5 if bottom - top > 80 else 2
        for k in range(ticks):
            y = top + (bottom - top - 1) * k / (ticks - 1)
            value = high - (high - low) * k / (ticks - 1)
            draw.line((bar_right, y, bar_right + 4, y), fill=white)
            _text(draw, (bar_right + 7, y - 5), f"{value:.1f} \u00b0C", white)
    return canvas


def image_format(path: str) -> str:
    """The image format that the suffix of ``path`` names, if Pillow writes it."""
    suffix = Path(path).suffix.lower()
    name: str | None = Image.registered_extensions().get(suffix)
    if not suffix:
        raise ValueError(f"{path}: no suffix to name the image format (.png, .jpg, ...)")
    if name is None or name not in Image.SAVE:
        raise ValueError(f"{path}: {suffix} names no image format that can be written (.png, .jpg, ...)")
    try:  # some formats hold no colour picture (XBM: black and white only)
        Image.new("RGB", (1, 1)).save(io.BytesIO(), format=name)
    except (OSError, ValueError, KeyError) as exc:
        raise ValueError(f"{path}: cannot write a colour {name} image: {exc}") from None
    return name


def image_bytes(
    picture: Temperatures, scale: int = 20, kind: str = "PNG", s: Spots | None = None
) -> tuple[bytes, tuple[int, int]]:
    """The snapshot image of ``picture`` as the contents of a file of format ``kind``, and its size."""
    if kind == "JPEG":
        # Drawn in JPEG's own colours: the encoder then converts no pixel.
        image = _snapshot(picture, scale, s, "YCbCr")
    else:
        image = snapshot_image(picture, scale, s)
    if kind == "PNG":
        return png_bytes(image), image.size
    buffer = io.BytesIO()
    image.save(buffer, format=kind)
    return buffer.getvalue(), image.size


# The deflate level of PNG images. Level 1 costs the board under half the CPU
# of the default (6) for files some 40 % larger: about 100 kB at the default
# scale, against 70 kB. A hash of 2^13 entries rather than zlib's 2^15 (memory
# level 6, not 8) finds the same matches in the filtered rows, mostly runs of
# zeros, for a tenth less of the board's time.
PNG_COMPRESS_LEVEL = 1
PNG_MEMORY_LEVEL = 6
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


# Rows filtered and deflated at a time: the filtered image is never held whole
# beside the image (a server draws two at once).
PNG_ROWS_AT_ONCE = 64


def png_bytes(image: Image.Image) -> bytes:
    """An RGB image as the contents of a PNG file, every row with the "Up" filter.

    Pillow's PNG writer tries all five filters on every row and keeps the best,
    which costs more than the compression itself; on a smooth false-colour
    picture, the difference to the row above is what compresses well anyway."""
    if image.mode != "RGB":
        raise ValueError(f"a PNG of an RGB image, not {image.mode}")
    rows = np.asarray(image).reshape(image.height, -1)
    compressor = zlib.compressobj(PNG_COMPRESS_LEVEL, zlib.DEFLATED, 15, PNG_MEMORY_LEVEL)
    block = np.empty((min(PNG_ROWS_AT_ONCE, image.height), rows.shape[1] + 1), np.uint8)
    block[:, 0] = 2  # the filter type of each row: Up
    deflated = []
    for start in range(0, image.height, PNG_ROWS_AT_ONCE):
        stop = min(start + PNG_ROWS_AT_ONCE, image.height)
        filtered = block[: stop - start, 1:]
        if start == 0:  # the first row has none above: itself
            filtered[0] = rows[0]
            np.subtract(rows[1:stop], rows[: stop - 1], out=filtered[1:])  # modulo 256, as the filter is defined
        else:
            np.subtract(rows[start:stop], rows[start - 1 : stop - 1], out=filtered)
        deflated.append(compressor.compress(block[: stop - start].data))
    deflated.append(compressor.flush())
    header = struct.pack(">IIBBBBB", image.width, image.height, 8, 2, 0, 0, 0)  # 8-bit RGB, not interlaced
    return b"".join((
        _PNG_SIGNATURE,
        _png_chunk(b"IHDR", header),
        _png_chunk(b"IDAT", b"".join(deflated)),
        _png_chunk(b"IEND", b""),
    ))


UPPER_HALF_BLOCK = "\u2580"


@functools.lru_cache(maxsize=8)
def _cell_codes(width: int) -> tuple[npt.NDArray[np.object_], npt.NDArray[np.object_]]:
    """For each colour of the table, the start of a character cell that shows it in the
    upper half (foreground) and the end of one that shows it in the lower half (background),
    ``width`` half blocks wide: a cell is the one joined to the other."""
    upper = np.array([f"\x1b[38;2;{r};{g};{b};48;2;" for r, g, b in colormap.TABLE], dtype=object)
    lower = np.array([f"{r};{g};{b}m{UPPER_HALF_BLOCK * width}" for r, g, b in colormap.TABLE], dtype=object)
    return upper, lower


_SCALE_CELLS = np.array([f"\x1b[48;2;{r};{g};{b}m " for r, g, b in colormap.TABLE], dtype=object)


def terminal_frame(picture: Temperatures, low: float, high: float, width: int = 2) -> list[str]:
    """Lines of 24-bit colour text: each character cell shows two rows of the
    picture, the upper one as the foreground of an upper half block and the lower
    one as its background. ``width`` cells per column of the picture (any number
    of columns)."""
    index = colormap.indices(np.asarray(picture).reshape(ROWS, -1), low, high)
    upper, lower = _cell_codes(width)
    cells = upper[index[0::2]] + lower[index[1::2]]
    return ["".join(row) + "\x1b[0m" for row in cells.tolist()]


def terminal_scale(low: float, high: float, width: int = 82) -> str:
    """A colour scale line from ``low`` to ``high``, ``width`` characters wide,
    labelled at both ends where there is room."""
    left, right = f"{low:6.1f} C ", f" {high:6.1f} C"
    if width - len(left) - len(right) < 8:
        left = right = ""
    levels = np.linspace(low, high, max(width - len(left) - len(right), 0))
    bar = "".join(_SCALE_CELLS[colormap.indices(levels, low, high)].tolist())
    return f"{left}{bar}\x1b[0m{right}"
