#!/usr/bin/python3
"""Runs the corpus program on several architectures and compares the outputs.

The first run is the reference; every other must print exactly the same text
(the program already prints every NaN as "nan"). A difference in an "input"
digest means the inputs themselves differ on that architecture, any other is a
difference in the library's results. Prints a summary, the first differences,
and exits 1 on any difference or failed run.

  compare_corpus.py --out DIR NAME=COMMAND [NAME=COMMAND ...]

COMMAND is split like a shell word list, e.g.
  native=build-native-e/tools/corpus/qir7311_corpus
  armhf="qemu-arm -L /usr/arm-linux-gnueabihf build-armhf/tools/corpus/qir7311_corpus"
  native-nofma="env GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA build-native-e/tools/corpus/qir7311_corpus"
"""

import argparse
import pathlib
import shlex
import subprocess
import sys

SHOWN = 20


def run(name, command, out_dir):
    path = out_dir / f"corpus-{name}.txt"
    with open(path, "w") as stdout:
        completed = subprocess.run(shlex.split(command), stdout=stdout, stderr=subprocess.PIPE, text=True)
    if completed.returncode != 0:
        print(f"{name}: exit status {completed.returncode}\n{completed.stderr}")
        return None
    lines = path.read_text().splitlines()
    print(f"{name}: {len(lines)} values ({path})")
    return lines


def key_of(line):
    return line.rsplit(" ", 1)[0]


def compare(reference_name, reference, name, lines):
    if len(lines) != len(reference):
        print(f"{name}: {len(lines)} lines against {len(reference)} of {reference_name}")
    differences = [(r, c) for r, c in zip(reference, lines) if r != c]
    differences += [(r, "") for r in reference[len(lines):]] + [("", c) for c in lines[len(reference):]]
    inputs = [d for d in differences if " input " in d[0] or " input " in d[1]]
    print(f"{name} against {reference_name}: {len(differences)} differences "
          f"({len(inputs)} in the inputs, {len(differences) - len(inputs)} in results)")
    for r, c in differences[:SHOWN]:
        if r and c and key_of(r) == key_of(c):
            print(f"  {key_of(r)}: {r.rsplit(' ', 1)[1]} / {c.rsplit(' ', 1)[1]}")
        else:
            print(f"  {reference_name}: {r!r}\n  {name}: {c!r}")
    if len(differences) > SHOWN:
        print(f"  ... {len(differences) - SHOWN} more")
    return not differences


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, type=pathlib.Path)
    parser.add_argument("runs", nargs="+", metavar="NAME=COMMAND")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    runs = []
    for named_command in args.runs:
        name, sep, command = named_command.partition("=")
        if not sep or not name or not command:
            parser.error(f"not NAME=COMMAND: {named_command}")
        runs.append((name, command))
    if len(runs) < 2:
        parser.error("nothing to compare: give at least two runs")

    outputs = [(name, run(name, command, args.out)) for name, command in runs]
    if any(lines is None for _, lines in outputs):
        return 1
    reference_name, reference = outputs[0]
    if len(reference) < 1000:
        print(f"{reference_name}: only {len(reference)} values, the corpus did not run through")
        return 1
    same = all([compare(reference_name, reference, name, lines) for name, lines in outputs[1:]])
    print("corpus: identical on all runs" if same else "corpus: DIFFERENCES FOUND")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
