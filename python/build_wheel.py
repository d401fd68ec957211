"""Builds one wheel of the package with its libraries inside it.

    build_wheel.py --library LIB --emulated LIB --engine LIB --platform TAG [--platform TAG ...] --work DIR --out DIR

The wheel holds the package, libqir7311.so (LIB), the variant with the
emulated sensor inside (libqir7311_emulated.so) and the acquisition engine
(libqir7311_acquisition.so), all in the package's directory, where the
package looks first after its environment variables. The package
is plain Python over a C library loaded at run time (no Python extension), so
the wheel fits every Python 3 and is tagged by platform alone: py3-none-TAG,
once per TAG (for the board: linux_armv6l and linux_armv7l, the two that pip
on 32-bit Raspberry Pi OS accepts). Built offline with Debian's setuptools
and wheel.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parent


def stage(work: Path, library: Path, emulated: Path, engine: Path) -> Path:
    """A copy of the package's source with the libraries put in it."""
    tree = work / "source"
    shutil.rmtree(tree, ignore_errors=True)
    shutil.copytree(SOURCE / "qir7311", tree / "qir7311", ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    for name in ("pyproject.toml", "README.md"):
        shutil.copy(SOURCE / name, tree / name)
    # The files themselves, under the names the package loads.
    shutil.copyfile(library.resolve(), tree / "qir7311" / "libqir7311.so")
    shutil.copyfile(emulated.resolve(), tree / "qir7311" / "libqir7311_emulated.so")
    shutil.copyfile(engine.resolve(), tree / "qir7311" / "libqir7311_acquisition.so")
    return tree


def build_pure(tree: Path, into: Path) -> Path:
    """setuptools' wheel of the staged tree, tagged py3-none-any."""
    into.mkdir(parents=True, exist_ok=True)
    code = f"from setuptools import build_meta; print(build_meta.build_wheel({str(into)!r}))"
    done = subprocess.run([sys.executable, "-c", code], cwd=tree, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"build_wheel: setuptools failed:\n{done.stdout}{done.stderr}")
    return into / done.stdout.strip().splitlines()[-1]


def retag(wheel: Path, platforms: list[str], out: Path, work: Path) -> Path:
    """The wheel again, as a platform wheel for ``platforms``."""
    unpacked = work / "unpacked"
    shutil.rmtree(unpacked, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "wheel", "unpack", "-d", str(unpacked), str(wheel)],
                   check=True, stdout=subprocess.DEVNULL)
    (root,) = unpacked.iterdir()
    (metadata,) = root.glob("*.dist-info/WHEEL")
    kept = [line for line in metadata.read_text().splitlines() if line]
    lines = [line for line in kept if not line.startswith(("Tag:", "Root-Is-Purelib:"))]
    lines.append("Root-Is-Purelib: false")  # it holds machine code
    lines += [f"Tag: py3-none-{platform}" for platform in platforms]
    metadata.write_text("\n".join(lines) + "\n")
    out.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([sys.executable, "-m", "wheel", "pack", "-d", str(out), str(root)],
                          check=True, capture_output=True, text=True)
    # "Repacking wheel as <path>...OK"
    return Path(done.stdout.split(" as ", 1)[1].split("...", 1)[0])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", type=Path, required=True)
    parser.add_argument("--emulated", type=Path, required=True)
    parser.add_argument("--engine", type=Path, required=True)
    parser.add_argument("--platform", action="append", required=True)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    work, out = args.work.resolve(), args.out.resolve()
    tree = stage(work, args.library, args.emulated, args.engine)
    pure = build_pure(tree, work / "pure")
    print(retag(pure, args.platform, out, work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
