"""Every form of a picture against its reference, made by the tool as it rendered
before its renderers were made cheap for the board (pictures/make_references.py).

Temperatures, summaries, positions, text and every payload must be identical to
the byte. An image must stay the same picture: the same size, and each pixel's
colour at most one step of the colour table from the reference's (where the
reference shows a colour of the table), or within the largest colour difference
of one step (where a label or a mark is blended over the picture); so the marks
and labels stay in their places. One change is meant: beside an infinite
temperature the interpolation used to produce NaN, shown as the coldest colour
in stripes along the rows and columns near it; now such neighbours show the
interpolated colour (saturated towards the infinity), so the image pixels within
reach of the interpolation (two sensor pixels) of an infinite one are left out
of the colour check. And the JSON of a picture with no value at its centre says
null there, where it said NaN, which is not JSON (that one reference was made
again when the fault was mended). The broker's summaries end with three counts
they lacked then, overtaken, failed and damaged (their references too, the rest
of each byte for byte as before). The web server's JSON gives its minimum, maximum and
centre as the broker's summary does, each {"value", "row", "column"} (its three
references made again so, the rest of each byte for byte as before).
"""

from __future__ import annotations

import io
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent / "pictures"))
import make_references  # noqa: E402
from qir7311 import _library, colormap, render  # noqa: E402

REFERENCES = np.load(Path(__file__).resolve().parent / "pictures" / "references.npz")
NAMES = sorted({key.split(".")[0] for key in REFERENCES.files})
TABLE = colormap.TABLE.astype(int)
STEP = int(np.abs(np.diff(TABLE, axis=0)).max())


@pytest.fixture(scope="module", params=NAMES)
def rendered(request):
    name = request.param
    return name, make_references.forms(name, REFERENCES[f"{name}.temperatures"])


def references_of(name: str, kind: str) -> dict[str, np.ndarray]:
    return {key: REFERENCES[key] for key in REFERENCES.files if key.startswith(f"{name}.{kind}")}


def test_payloads_and_text_are_identical(rendered):
    name, forms = rendered
    exact = [key for key in REFERENCES.files if key.startswith(f"{name}.") and ".image" not in key]
    for key in exact:
        form, reference = forms[key], REFERENCES[key]
        assert (form.dtype, form.shape, form.tobytes()) == (reference.dtype, reference.shape, reference.tobytes()), key


def table_index(image: np.ndarray) -> np.ndarray:
    """Each pixel's index in the colour table, -1 where its colour is not in it."""
    codes = (image[..., 0].astype(np.int64) << 16) | (image[..., 1].astype(np.int64) << 8) | image[..., 2]
    table_codes = (TABLE[:, 0] << 16) | (TABLE[:, 1] << 8) | TABLE[:, 2]
    order = np.argsort(table_codes, kind="stable")
    found = np.clip(np.searchsorted(table_codes[order], codes), 0, len(order) - 1)
    return np.where(table_codes[order][found] == codes, order[found], -1)


def near_infinity(temperatures: np.ndarray, scale: int, shape) -> np.ndarray:
    """The image pixels within two sensor pixels of an infinite temperature."""
    infinite = np.isinf(temperatures)
    near = np.zeros_like(infinite)
    for row, column in zip(*np.nonzero(infinite)):
        near[max(row - 2, 0) : row + 3, max(column - 2, 0) : column + 3] = True
    pixels = np.zeros(shape[:2], bool)
    pixels[: near.shape[0] * scale, : near.shape[1] * scale] = np.kron(near, np.ones((scale, scale), bool))
    return pixels


def test_images_show_the_same_picture(rendered):
    name, forms = rendered
    temperatures = REFERENCES[f"{name}.temperatures"]
    for key, reference in references_of(name, "image").items():
        image = forms[key]
        assert image.shape == reference.shape, key
        near = near_infinity(temperatures, int(key.rsplit("image", 1)[1]), image.shape)
        difference = np.where(near, 0, np.abs(image.astype(int) - reference.astype(int)).max(axis=-1))
        old, new = table_index(reference), table_index(image)
        in_table = (old >= 0) & ~near
        assert (new[in_table] >= 0).all() and (np.abs(new - old)[in_table] <= 1).all(), key
        assert difference.max() <= STEP, key


@pytest.mark.parametrize("scale", [1, 10])
def test_image_files_decode_to_the_image(scale):
    temperatures = REFERENCES["room.temperatures"]
    image = np.asarray(render.snapshot_image(temperatures, scale))
    png, size = render.image_bytes(temperatures, scale, "PNG")
    with Image.open(io.BytesIO(png)) as decoded:
        decoded.load()  # checks every chunk's CRC and the deflate stream
        assert (decoded.format, decoded.mode, decoded.size) == ("PNG", "RGB", size)
        assert np.array_equal(np.asarray(decoded), image)
    jpeg, size = render.image_bytes(temperatures, scale, "JPEG")
    with Image.open(io.BytesIO(jpeg)) as decoded:
        assert decoded.format == "JPEG" and decoded.size == size == (image.shape[1], image.shape[0])
        assert np.abs(np.asarray(decoded).astype(int) - image).mean() < 10  # lossy, but the same picture
        # Drawn in JPEG's colours, it is the file the encoder makes of the RGB image, but
        # for the blends of the labels' edges, made in the other colour space.
        rgb = io.BytesIO()
        Image.fromarray(image).save(rgb, format="JPEG")
        with Image.open(rgb) as of_rgb:
            same = (np.asarray(decoded) == np.asarray(of_rgb)).all(axis=-1)
            assert same.mean() > 0.9


def random_pictures(count: int = 300):
    """Pictures of every kind of value a plain path could get wrong: noise on a scene,
    whole degrees (ties for the extremes), tiny and huge magnitudes, negative zeros."""
    rng = np.random.default_rng(7311)
    for k in range(count):
        kind = k % 4
        if kind == 0:
            yield (20 + rng.normal(0, 10, (24, 32))).astype(np.float32)
        elif kind == 1:
            yield rng.integers(18, 22, (24, 32)).astype(np.float32)
        elif kind == 2:
            yield (rng.normal(0, 1, (24, 32)) * 10.0 ** rng.integers(-30, 30)).astype(np.float32)
        else:
            yield np.where(rng.random((24, 32)) < 0.5, np.float32(-0.0), np.float32(0.0)).astype(np.float32)


def test_the_plain_path_of_the_statistics_equals_the_general_one():
    from qir7311.mqtt.summary import hottest_spot
    from qir7311.spots import _spots_of_finite, spots

    for picture in random_pictures():
        assert spots(picture) == _spots_of_finite(picture)
        # The hottest block as it is defined: each block's pixels summed in reading order from 0.
        block = sum(picture[r : r + 22, c : c + 30] for r in range(3) for c in range(3)) / 9
        row, column = np.unravel_index(np.argmax(block), block.shape)
        expected = (float(block[row, column]), int(row) + 1, int(column) + 1)
        for all_finite in (True, False):
            found = hottest_spot(picture, all_finite)
            assert found == expected and np.signbit(found[0]) == np.signbit(expected[0])


def test_labels_put_together_from_glyphs_are_the_fonts_own_rendering():
    """A label is assembled from glyphs rendered once: its coverage must be the
    font's rendering of the whole string, pixel for pixel, from every pen fraction."""
    font = render._font()
    if not hasattr(font, "getmask2"):
        pytest.skip("no scalable font: labels are drawn whole")

    def coverage(mask):
        return np.asarray(Image.Image()._new(mask))

    rng = np.random.default_rng(24)
    texts = ["n/a", "-0.0", "8.8", "100.0 \u00b0C", "-40.5 \u00b0C", "+1", "7 C"]
    texts += [f"{value:.1f}" for value in rng.uniform(-50, 350, 20)]
    for text in texts:
        for start in [(0.0, 0.0), (0.5, 0.5), *map(tuple, rng.random((4, 2)))]:
            mask, offset = render._text_mask(text, start)
            expected, expected_offset = font.getmask2(text, "L", start=start)
            got, want = coverage(mask), coverage(expected)
            # The font's mask may carry blank margins; the ink must land on the same pixels.
            ink = np.argwhere(got) + offset[::-1]
            expected_ink = np.argwhere(want) + expected_offset[::-1]
            assert np.array_equal(ink, expected_ink), (text, start)
            assert np.array_equal(got[got > 0], want[want > 0]), (text, start)


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")  # infinities of both signs summed
def test_the_compiled_upscaling_is_pillows_to_the_bit(monkeypatch):
    """The acquisition engine's library draws the false-colour picture in one pass where
    Pillow takes three: the same pixels, for every kind of value and scale."""
    from qir7311.spots import spots

    engine = _library.engine_at_hand()
    if engine is None:
        pytest.skip("no acquisition engine library: images are drawn by Pillow alone")
    rng = np.random.default_rng(19)
    pictures = list(random_pictures(12))
    for picture in pictures[:4]:
        damaged = picture.copy()
        damaged.flat[rng.integers(0, damaged.size, 6)] = [np.nan, np.inf, -np.inf, np.nan, np.inf, 1e30]
        pictures.append(damaged)
    for picture in pictures:
        s = spots(picture)
        low, high = colormap.colour_range(s.minimum, s.maximum)
        for scale in (1, 2, 7, 20, 32):
            width = render.png_size(scale)[0]
            compiled = np.asarray(render._false_colour(picture, low, high, scale, s, width))
            with monkeypatch.context() as patch:
                patch.setattr(_library, "engine_at_hand", lambda: None)
                pillow = np.asarray(render._false_colour(picture, low, high, scale, s, width))
            assert np.array_equal(compiled, pillow), scale


@pytest.mark.parametrize("scale, width", [(0, 90), (-3, 90), (257, 257 * 32), (10, 319)])
def test_the_compiled_upscaling_refuses_sizes_it_cannot_draw(scale, width):
    from qir7311._library import ffi

    engine = _library.engine_at_hand()
    if engine is None:
        pytest.skip("no acquisition engine library")
    index = np.zeros((24, 32), np.float32)
    image = np.zeros(max(width, 1) * 24 * 3, np.uint8)  # rows enough for any scale's check
    status = engine.qir7311_false_colour(ffi.from_buffer("float[]", index), scale, width,
                                         ffi.from_buffer("uint8_t[]", colormap.TABLE), ffi.from_buffer("uint8_t[]", image))
    assert status == engine.QIR7311_IMAGE_BAD_SIZE
    assert not image.any()


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # numpy on blocks that overflow or mix infinities
def test_the_compiled_heat_of_a_picture_is_numpys(monkeypatch):
    """Pictures with values missing or infinite too, where the ranking of the blocks is at
    stake, and thresholds that only single precision tells from a pixel's value."""
    from qir7311.mqtt.summary import heat

    if _library.engine_at_hand() is None:
        pytest.skip("no acquisition engine library: the summary computes in numpy alone")
    rng = np.random.default_rng(22)
    cases = [(picture, True) for picture in random_pictures(40)]
    for picture in random_pictures(20):
        for values in ([np.nan] * 3, [np.inf], [-np.inf, np.inf], [np.nan] * 768, [3e38] * 9):
            damaged = picture.copy()
            damaged.flat[rng.choice(damaged.size, len(values), replace=False)] = values
            cases.append((damaged, False))
    for picture, all_finite in cases:
        pixel = float(picture.flat[rng.integers(0, picture.size)])
        for flag in {all_finite, False}:
            for threshold in (30.0, pixel, pixel - 1e-9, -np.inf, 20.1):
                compiled = heat(picture, flag, threshold)
                with monkeypatch.context() as patch:
                    patch.setattr(_library, "engine_at_hand", lambda: None)
                    expected = heat(picture, flag, threshold)
                assert compiled[0][1:] == expected[0][1:] and compiled[1] == expected[1]
                assert np.array_equal(compiled[0][0], expected[0][0], equal_nan=True)
                assert np.signbit(compiled[0][0]) == np.signbit(expected[0][0])


def test_jpegs_colours_are_those_the_encoder_converts_to():
    """An image in colormap.ycbcr's colours encodes to the very file of its RGB original."""
    rng = np.random.default_rng(11)
    rgb = np.concatenate([rng.integers(0, 256, (64, 64, 3)), np.broadcast_to(colormap.TABLE, (4, 256, 3)).reshape(64, 16, 3)],
                         axis=1).astype(np.uint8)
    files = []
    for image in (Image.fromarray(rgb), Image.frombytes("YCbCr", (rgb.shape[1], rgb.shape[0]), colormap.ycbcr(rgb).tobytes())):
        buffer = io.BytesIO()
        image.save(buffer, format="JPEG")
        files.append(buffer.getvalue())
    assert files[0] == files[1]
