"""``qir7311 snapshot``: one complete picture to a false-colour image (and .npy / .csv)."""

from __future__ import annotations

import contextlib

from . import SUMMARIES, options
from .sensor import open_camera

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    import argparse

    from . import Commands



def register(commands: Commands) -> None:
    parser = commands.add_parser("snapshot", parents=options.live(), help=SUMMARIES["snapshot"])
    parser.add_argument(
        "-o", "--output", default="snapshot.png", help="image file, .png, .jpg, ... (default snapshot.png)"
    )
    options.scale(parser)
    parser.add_argument("--npy", metavar="FILE", help="also save the temperatures as a numpy .npy array")
    parser.add_argument("--csv", metavar="FILE", help="also save the temperatures as CSV (24 lines of 32)")
    parser.add_argument("--text", action="store_true", help="also print a text heatmap, coldest to hottest")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from .. import outputs, render
    from ..errors import given_by_the_user

    with contextlib.ExitStack() as files:
        with given_by_the_user():
            # The files first: a directory given for the image is named as one, not as a missing suffix.
            image, npy, csv = outputs.outputs(files, args.output, args.npy, args.csv)
            kind = render.image_format(args.output)
        with open_camera(args) as camera:
            picture = camera.read_frame()
            ambient = camera.ambient_temperature
        summary = render.summary_lines(picture, ambient)
        data, (width, height) = render.image_bytes(picture, args.scale, kind)
        assert image is not None  # the image's path has a suffix, so it is not empty
        image.write(data)
        if npy:
            npy.write(outputs.npy_bytes(picture))
        if csv:
            csv.write(outputs.csv_bytes(picture))
        for output in (image, npy, csv):
            if output:
                output.commit()
    print(f"{args.output}: {width} x {height} image of 32 x 24 pixels")
    for line in summary:
        print(line)
    if args.text:
        print()
        for line in render.text_heatmap(picture):
            print(f"  {line}")
    return 0
