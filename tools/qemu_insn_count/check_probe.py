#!/usr/bin/python3
"""Checks the counting plugin on two probe programs (probe.c) whose counts must
differ by exactly EXPECTED instructions.

  check_probe.py --expect N --plugin SO FEWER MORE -- QEMU [QEMU OPTIONS]
"""

import argparse
import sys

import qemu_insn_count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect", type=int, required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("fewer")
    parser.add_argument("more")
    parser.add_argument("emulator", nargs="+")
    arguments = parser.parse_args()
    qemu, *options = arguments.emulator
    plugin = qemu_insn_count.build_plugin(arguments.plugin)
    counts = []
    for program in (arguments.fewer, arguments.more):
        count, returncode = qemu_insn_count.count_instructions([*options, program], qemu=qemu, plugin=plugin)
        if returncode != 0:
            sys.exit(f"{program}: exit status {returncode}")
        counts.append(count)
    difference = counts[1] - counts[0]
    print(f"{arguments.fewer}: {counts[0]}, {arguments.more}: {counts[1]}, difference {difference}")
    if difference != arguments.expect:
        sys.exit(f"expected a difference of exactly {arguments.expect} instructions")


if __name__ == "__main__":
    main()
