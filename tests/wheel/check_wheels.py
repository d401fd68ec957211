#!/usr/bin/python3
"""Installs each wheel as a user would and takes a snapshot from it.

    check_wheels.py --work DIR NAME=WHEEL=PYTHON... [NAME=WHEEL=PYTHON ...]

For each: a virtual environment that sees the system's packages (Debian's
cffi, numpy and Pillow), made by PYTHON (a command: under emulation it begins
with qemu-arm); pip installs WHEEL into it with no index, so the dependencies
must come from the system; then the installed ``qir7311`` takes a snapshot of
the emulated sensor, outside the source tree and with no QIR7311_* setting,
so the libraries it uses are those inside the wheel. The pictures of all the
wheels must be the same to the bit. Exits non-zero on the first failure.
"""

from __future__ import annotations

import argparse
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

# Where the installed package found its library and its emulated variant.
WHERE = (
    "from qir7311 import _library, emulate; _library.load(); "
    "print(_library.library_path()); print(emulate.find_emulated_library())"
)


def run(command: list[str], cwd: Path, env: dict[str, str]) -> str:
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise SystemExit(f"check_wheels: {shlex.join(command)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def check(name: str, wheel: Path, python: list[str], work: Path) -> bytes:
    place = work / name
    shutil.rmtree(place, ignore_errors=True)
    place.mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QIR7311_", "PYTHON")) and k != "LD_PRELOAD"}
    venv = place / "venv"
    # Without the pip that venv would install by starting the new interpreter,
    # which under emulation the kernel cannot execute: Debian's pip runs from
    # its wheel (python3-pip-whl) in the environment's interpreter instead.
    run([*python, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)], place, env)
    # The environment's interpreter, started the way PYTHON starts the system's.
    interpreter = [*python[:-1], str(venv / "bin" / "python3")]
    root = Path(python[-1]).parents[2]  # "/" for this machine, the userland's folder under emulation
    (pip,) = (root / "usr/share/python-wheels").glob("pip-*.whl")
    run([*interpreter, str(pip / "pip"), "install", "--no-index", "--disable-pip-version-check", "-q", str(wheel)],
        place, env)
    found = run([*interpreter, "-c", WHERE], place, env).split()
    package = venv / "lib"
    if not all(Path(path).is_relative_to(package) for path in found):
        raise SystemExit(f"check_wheels: {name}: the package did not use its own libraries: {found}")
    run([*interpreter, str(venv / "bin" / "qir7311"), "snapshot", "--emulate", "-o", "shot.png", "--npy", "t.npy"],
        place, env)
    print(f"check_wheels: {name}: {wheel.name} installed, snapshot taken with {', '.join(Path(p).name for p in found)}")
    return (place / "t.npy").read_bytes()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("wheels", nargs="+", metavar="NAME=WHEEL=PYTHON")
    args = parser.parse_args()
    pictures = {}
    for item in args.wheels:
        name, wheel, python = item.split("=", 2)
        pictures[name] = check(name, Path(wheel).resolve(), shlex.split(python), args.work.resolve())
    first = next(iter(pictures))
    differ = [name for name, picture in pictures.items() if picture != pictures[first]]
    if differ:
        raise SystemExit(f"check_wheels: the temperatures of {', '.join(differ)} differ from those of {first}")
    print(f"check_wheels: the temperatures are the same to the bit: {', '.join(pictures)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
