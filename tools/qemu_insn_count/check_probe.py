#!/usr/bin/python3
"""Checks the counting plugin on two probe programs (probe.c, probe_threads.c)
whose counts must differ by EXPECTED instructions.

  check_probe.py --expect N [--margin M] [--runs R] --plugin SO FEWER MORE -- QEMU [QEMU OPTIONS]

Each program runs R times (default 1); its counts must agree to within M
instructions (default 0: exactly), and the difference of the two programs'
first counts must be N to within M.
"""

import argparse
import sys

import qemu_insn_count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect", type=int, required=True)
    parser.add_argument("--margin", type=int, default=0)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("fewer")
    parser.add_argument("more")
    parser.add_argument("emulator", nargs="+")
    arguments = parser.parse_args()
    qemu, *options = arguments.emulator
    plugin = qemu_insn_count.build_plugin(arguments.plugin)
    firsts = []
    failed = []
    for program in (arguments.fewer, arguments.more):
        counts = []
        for _ in range(arguments.runs):
            count, returncode = qemu_insn_count.count_instructions([*options, program], qemu=qemu, plugin=plugin)
            if returncode != 0:
                sys.exit(f"{program}: exit status {returncode}")
            counts.append(count)
        print(f"{program}: {', '.join(map(str, counts))}")
        if max(counts) - min(counts) > arguments.margin:
            failed.append(f"{program}: runs differ by {max(counts) - min(counts)} instructions")
        firsts.append(counts[0])
    difference = firsts[1] - firsts[0]
    print(f"difference {difference}, expected {arguments.expect} (margin {arguments.margin})")
    if abs(difference - arguments.expect) > arguments.margin:
        failed.append(f"expected a difference of {arguments.expect} instructions, to within {arguments.margin}")
    if failed:
        sys.exit("\n".join(failed))


if __name__ == "__main__":
    main()
