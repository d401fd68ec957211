#!/usr/bin/python3
"""Instructions per call of the per-frame computations, and the frame timer's
per picture, on x86-64 under callgrind and on the ARM target (hard-float
build) under qemu-arm with the counting plugin (tools/qemu_insn_count).

  count_instructions.py [--native BUILD] [--armhf BUILD] [--calls N]

Each count is that of a run of qir7311_count_calls with N calls less that of a
run with none, over N: the program's start-up, exit and preparation cancel out.
Both counts are deterministic. CalculateTo, GetImage and the floor alternate
between the subpages, so their figures are per subpage. The timer's figure is
that of a stream paced by it less an unpaced one reading the same frames
(qir7311_count_frame_timer, at 1 MHz and code 7), per picture over 2000 more.
Exits 1 when a goal printed is not met. A build left out (or not found) is
skipped.
"""

import argparse
import pathlib
import re
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools" / "qemu_insn_count"))

import qemu_insn_count  # noqa: E402

PROGRAM = pathlib.PurePath("benchmarks", "qir7311_count_calls")
TIMER_PROGRAM = pathlib.PurePath("benchmarks", "qir7311_count_frame_timer")
FUNCTIONS = ["ExtractParameters", "CalculateTo", "MathFloor", "GetImage",
             "BadPixelsCorrection/chess", "BadPixelsCorrection/interleaved"]
# CalculateTo's instructions per subpage.
GOALS = {"x86-64": 48000, "armhf": 65000}
# The frame timer's instructions per picture at code 7 on the board.
TIMER_GOAL = 20000
TIMER_PICTURES = 2000
COLLECTED = re.compile(r"^==\d+== Collected : (\d+)$", re.M)


def callgrind(program, *arguments):
    completed = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                str(program), *map(str, arguments)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return int(COLLECTED.search(completed.stderr).group(1))


def qemu_armhf(program, *arguments):
    count, returncode = qemu_insn_count.count_instructions(
        ["-L", "/usr/arm-linux-gnueabihf", str(program), *map(str, arguments)], stdout=subprocess.DEVNULL)
    if returncode != 0:
        raise SystemExit(f"{program} {' '.join(map(str, arguments))}: exit status {returncode}")
    return count


def per_call(counter, program, function, calls):
    return (counter(program, function, calls) - counter(program, function, 0)) / calls


def timer_per_picture(counter, program):
    def per_picture(mode):
        more = counter(program, mode, 2 * TIMER_PICTURES, 1000000, 7)
        return (more - counter(program, mode, TIMER_PICTURES, 1000000, 7)) / TIMER_PICTURES
    return per_picture("paced") - per_picture("unpaced")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", type=pathlib.Path, default=REPO / "build")
    parser.add_argument("--armhf", type=pathlib.Path, default=REPO / "build-bench-armhf")
    parser.add_argument("--calls", type=int, default=20)
    arguments = parser.parse_args()
    if arguments.calls <= 0 or arguments.calls % 2:
        parser.error("--calls must be even and positive (one call of each subpage per pair)")

    targets = [(name, counter, build / PROGRAM)
               for name, counter, build in (("x86-64", callgrind, arguments.native),
                                            ("armhf", qemu_armhf, arguments.armhf))]
    found = [(name, counter, program) for name, counter, program in targets if program.is_file()]
    for name, _, program in targets:
        if not program.is_file():
            print(f"{name}: {program} not found, skipped")
    if not found:
        return 1

    print("instructions per call" + "".join(f"{name:>14}" for name, _, _ in found))
    figures = {}
    for function in FUNCTIONS:
        row = [per_call(counter, program, function, arguments.calls) for _, counter, program in found]
        figures[function] = dict(zip((name for name, _, _ in found), row))
        print(f"{function:<32}" + "".join(f"{value:>14,.0f}" for value in row))

    met = True
    for name, _, _ in found:
        to, floor = figures["CalculateTo"][name], figures["MathFloor"][name]
        goal = GOALS[name]
        verdict = "met" if to <= goal else "NOT met"
        met = met and to <= goal
        print(f"{name}: CalculateTo {to:,.0f} per subpage (goal: at most {goal:,}, {verdict}),"
              f" {to / floor:.3f} of the floor")

    for name, counter, program in found:
        timer_program = program.parents[1] / TIMER_PROGRAM
        if not timer_program.is_file():
            print(f"{name}: {timer_program} not found, skipped")
            continue
        cost = timer_per_picture(counter, timer_program)
        line = f"{name}: the frame timer {cost:,.0f} per picture at 1 MHz, code 7"
        if name == "armhf":
            met = met and cost <= TIMER_GOAL
            line += f" (goal: at most {TIMER_GOAL:,}, {'met' if cost <= TIMER_GOAL else 'NOT met'})"
        print(line)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
