"""``qir7311 replay``: a recording computed again through the library, with no bus."""

from __future__ import annotations

import contextlib

from . import SUMMARIES, options

TYPE_CHECKING = False  # typing.TYPE_CHECKING: the tool starts without importing typing
if TYPE_CHECKING:
    import argparse

    import numpy as np
    import numpy.typing as npt

    from . import Commands



def register(commands: Commands) -> None:
    parser = commands.add_parser(
        "replay", parents=[options.defects(), options.measurement()], help=SUMMARIES["replay"]
    )
    parser.add_argument("recording", help="recording file made by the record command")
    parser.add_argument("-o", "--output", help="image of one picture, .png, .jpg, ... (see --index)")
    parser.add_argument("--index", type=options.integer(), help="picture for --output (default: the last)")
    options.scale(parser)
    parser.add_argument("--npy", metavar="FILE", help="save all pictures as a numpy array [N, 24, 32]")
    parser.add_argument("-q", "--quiet", action="store_true", help="print no line per picture")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    import collections

    import numpy as np

    from .. import outputs, render
    from ..camera import Camera
    from ..errors import EndOfRecording, UsageError, given_by_the_user
    from ..optics import DEFAULT_EMISSIVITY
    from ..recording import Recording
    from ..recorded_sources import RecordedSource
    from ..spots import spots
    from .figures import figures

    if args.index is not None and not args.output:
        raise UsageError(f"--index {args.index} chooses the picture of the image: add -o")
    index = -1 if args.index is None else args.index
    with given_by_the_user():
        kind = render.image_format(args.output) if args.output else None
        outputs.distinct(args.output, args.npy)  # before the recording takes its time and memory
        parts = Recording.parts(args.recording)
        recording: Recording | None
        recording = next(parts)  # the first part: the settings, and the first pictures
    meta = recording.metadata
    emissivity = args.emissivity if args.emissivity is not None else meta.get("emissivity", DEFAULT_EMISSIVITY)
    reflected = args.reflected_temperature
    if reflected is None:
        reflected = meta.get("reflected_temperature")
    repair = meta.get("repair", True) and not args.no_repair
    same_settings = (
        emissivity == meta.get("emissivity")
        and reflected == meta.get("reflected_temperature")
        and repair == meta.get("repair")
    )
    with contextlib.ExitStack() as files:
        image, npy = outputs.outputs(files, args.output, args.npy)
        # Memory holds one part of the recording, the pictures the outputs
        # need (all of them for --npy, one for the image) and no more.
        every: list[npt.NDArray[np.float32]] | None = [] if npy else None
        chosen: collections.deque[npt.NDArray[np.float32]] = collections.deque(maxlen=-index if index < 0 else 1)
        count = frames = 0
        recorded = identical = True
        while recording is not None:
            computed: list[npt.NDArray[np.float32]] = []
            with Camera(
                source=RecordedSource(recording),
                emissivity=emissivity,
                reflected_temperature=reflected,
                repair=repair,
                strict=not (args.allow_defects or meta.get("allow_defects", False)),
            ) as camera:
                while True:
                    try:
                        picture = camera.read_frame()
                    except EndOfRecording:
                        break
                    computed.append(picture)
                    if index < 0 or count == index:
                        chosen.append(picture)
                    if not args.quiet:
                        s = spots(picture)
                        print(f"picture {count}: {figures(camera.ambient_temperature, s)}")
                    count += 1
            frames += len(recording.frames)
            if recording.temperatures is None:
                recorded = False
            elif identical:
                expected = np.asarray(recording.temperatures, dtype=np.float32)
                identical = expected.shape == (len(computed), 24, 32) and expected.tobytes() == np.array(computed).tobytes()
            if every is not None:
                every.extend(computed)
            recording, computed = None, []  # let the part go before the next is read
            with given_by_the_user():
                recording = next(parts, None)
        if not count:
            raise UsageError(f"{args.recording}: the recording holds no complete picture")
        if image and not -count <= index < count:
            raise UsageError(f"--index {index}: the recording holds {count} pictures (0 to {count - 1})")
        print(f"{args.recording}: {count} pictures from {frames} frames of {meta.get('source', '?')}")
        if recorded and same_settings:
            if not identical:
                print("DIFFERS from the recorded temperatures")
                return 1
            print("identical to the recorded temperatures, bit for bit")
        elif recorded:
            print("settings differ from the recording: not compared with its temperatures")
        if npy:
            npy.write(outputs.npy_bytes(np.array(every)))
            npy.commit()
        if image:
            assert kind is not None  # named by the image's suffix
            data, (width, height) = render.image_bytes(chosen[0], args.scale, kind)
            image.write(data)
            image.commit()
            print(f"{args.output}: {width} x {height} image of picture {index % count}")
    return 0
