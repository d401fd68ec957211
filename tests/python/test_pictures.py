"""Every form of a picture against its reference, made by the tool as it rendered
before its renderers were made cheap for the board (pictures/make_references.py).

Temperatures, summaries, positions, text and every payload must be identical to
the byte. An image must stay the same picture: the same size, and each pixel's
colour at most one step of the colour table from the reference's (where the
reference shows a colour of the table), or within the largest colour difference
of one step (where a label or a mark is blended over the picture); so the marks
and labels stay in their places.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "pictures"))
import make_references  # noqa: E402
from qir7311 import colormap  # noqa: E402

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


def test_images_show_the_same_picture(rendered):
    name, forms = rendered
    for key, reference in references_of(name, "image").items():
        image = forms[key]
        assert image.shape == reference.shape, key
        difference = np.abs(image.astype(int) - reference.astype(int)).max(axis=-1)
        old, new = table_index(reference), table_index(image)
        in_table = old >= 0
        assert (new[in_table] >= 0).all() and (np.abs(new - old)[in_table] <= 1).all(), key
        assert difference.max() <= STEP, key
