#!/usr/bin/python3
"""Start-up of the Python host on the board: guest instructions under qemu-arm
(Debian's own armhf Python, the counting plugin of tools/qemu_insn_count) of
importing the package and of the tool's commands, against the interpreter's
own start and the imports the tool cannot do without.

    /usr/bin/python3 benchmarks/python/startup.py [--build DIR] [--userland DIR] [--python-dir DIR]

DIR of --build is a hard-float ARM build (default build-bench-armhf/) with the
library and its variant with the emulated sensor inside; --userland the
armhf userland of scripts/setup-arm-python (default build-arm-python/armhf);
--python-dir the package's source (default python/), to measure another
version of it. Each command runs once before it is counted, so that its byte
code is compiled; the counts are deterministic. Goals: ``qir7311 --help`` at
most 1.3 times ``import argparse``, ``import qir7311`` (and so ``from qir7311
import Camera``) at most 1.2 times ``import numpy``. Exits 1 when one is not met.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "qemu_insn_count"))

import qemu_insn_count  # noqa: E402

COMMANDS = {
    "python3 -c pass": ["-c", "pass"],
    'python3 -c "import argparse"': ["-c", "import argparse"],
    'python3 -c "import numpy"': ["-c", "import numpy"],
    'python3 -c "import qir7311"': ["-c", "import qir7311"],
    'python3 -c "from qir7311 import Camera"': ["-c", "from qir7311 import Camera"],
    "qir7311 --help": ["-m", "qir7311", "--help"],
    "qir7311 snapshot --emulate": ["-m", "qir7311", "snapshot", "--emulate", "-o", "{scratch}/snapshot.png"],
}
# (measured, against, at most)
GOALS = [
    ("qir7311 --help", 'python3 -c "import argparse"', 1.3),
    ('python3 -c "import qir7311"', 'python3 -c "import numpy"', 1.2),
    ('python3 -c "from qir7311 import Camera"', 'python3 -c "import numpy"', 1.2),
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=REPO / "build-bench-armhf")
    parser.add_argument("--userland", type=Path, default=REPO / "build-arm-python" / "armhf")
    parser.add_argument("--python-dir", type=Path, default=REPO / "python")
    arguments = parser.parse_args()
    library = arguments.build.resolve() / "libqir7311.so"
    userland = arguments.userland.resolve()
    for needed, how in ((library, "build it"), (userland / "usr/bin/python3", "run scripts/setup-arm-python")):
        if not needed.is_file():
            print(f"startup: {needed} not found ({how}), skipped")
            return 1
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QIR7311_", "PYTHON")) and k != "LD_PRELOAD"}
    env.update(PYTHONPATH=str(arguments.python_dir.resolve()), QIR7311_LIBRARY=str(library))

    counts = {}
    with tempfile.TemporaryDirectory(dir=arguments.build.resolve()) as scratch:
        for name, words in COMMANDS.items():
            command = ["-L", str(userland), str(userland / "usr/bin/python3")]
            command += [word.format(scratch=scratch) for word in words]
            for _ in range(2):
                count, status = qemu_insn_count.count_instructions(
                    command, stdout=subprocess.DEVNULL, env=env, cwd=scratch
                )
                if status != 0:
                    print(f"startup: {name}: exit status {status}")
                    return 1
            counts[name] = count

    base = counts["python3 -c pass"]
    print("guest instructions under qemu-arm (armhf Python)        total     beyond the start")
    for name, count in counts.items():
        print(f"{name:<48}{count / 1e6:>10.1f} M {(count - base) / 1e6:>12.1f} M")
    met = True
    for measured, against, goal in GOALS:
        ratio = counts[measured] / counts[against]
        met = met and ratio <= goal
        print(f"{measured}: {ratio:.2f} x {against} (goal: at most {goal}, {'met' if ratio <= goal else 'NOT met'})")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
