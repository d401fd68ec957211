#!/usr/bin/python3
"""Runs a command under qemu user-mode emulation and counts its guest instructions.

  qemu_insn_count.py [--qemu QEMU] [--build-only] [--] [QEMU OPTIONS] PROGRAM [ARGS...]

Everything after the helper's own options is qemu's command line without the
emulator's name: qemu options (-L SYSROOT, -cpu arm1176, -E VAR=VALUE, ...),
then the program and its arguments. The program's output passes through;
the count of the process started is printed on stdout as the last line,
"N guest instructions", and the helper exits with the program's status.

  qemu_insn_count.py -- -L /usr/arm-linux-gnueabihf build-armhf/prog --flag

--build-only builds the plugin (insn_count.c) and prints its path, for running
qemu by hand: qemu-arm -plugin PATH -d plugin PROGRAM. From Python:
count_instructions(["-L", sysroot, program, ...]) returns (count, returncode).
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE / "insn_count.c"
# Inside the repository's ignored build directories.
DEFAULT_PLUGIN = HERE.parents[1] / "build-qemu-insn-count" / "libinsn_count.so"
REPORT = re.compile(r"^qemu_insn_count: pid (\d+): (\d+) guest instructions$", re.M)


def build_plugin(plugin=DEFAULT_PLUGIN):
    """Compiles the plugin for the host when it is missing or older than its source."""
    plugin = pathlib.Path(plugin)
    if plugin.exists() and plugin.stat().st_mtime >= SOURCE.stat().st_mtime:
        return plugin
    plugin.parent.mkdir(parents=True, exist_ok=True)
    # Built beside its final name and renamed, so that concurrent runs never
    # load a half-written library.
    fd, partial = tempfile.mkstemp(dir=plugin.parent, suffix=".so")
    os.close(fd)
    try:
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror",
                        "-o", partial, str(SOURCE)], check=True)
        os.replace(partial, plugin)
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
    return plugin


def count_instructions(qemu_arguments, qemu="qemu-arm", plugin=None, **run_options):
    """Runs qemu QEMU_ARGUMENTS with the plugin; returns (instructions, returncode).

    run_options go to subprocess.run (stdout=, env=, cwd=, ...)."""
    plugin = build_plugin() if plugin is None else pathlib.Path(plugin)
    with tempfile.TemporaryDirectory() as scratch:
        log = pathlib.Path(scratch) / "qemu.log"
        process = subprocess.Popen([qemu, "-plugin", str(plugin), "-d", "plugin", "-D", str(log),
                                    *qemu_arguments], **run_options)
        returncode = process.wait()
        text = log.read_text() if log.exists() else ""
    # qemu-user keeps the process it was started as: the pid of the guest
    # program, not of any child it forked.
    counts = {int(pid): int(count) for pid, count in REPORT.findall(text)}
    if process.pid not in counts:
        raise RuntimeError(f"{qemu} exited with status {returncode} and no instruction count"
                           f" (log: {text.strip()!r})")
    return counts[process.pid], returncode


def main(argv):
    qemu = "qemu-arm"
    build_only = False
    while argv and argv[0].startswith("--"):
        option = argv.pop(0)
        if option == "--":
            break
        if option == "--build-only":
            build_only = True
        elif option == "--qemu" and argv:
            qemu = argv.pop(0)
        elif option.startswith("--qemu="):
            qemu = option.split("=", 1)[1]
        else:
            sys.exit(f"qemu_insn_count: unknown option {option}\n{__doc__}")
    if build_only:
        print(build_plugin())
        return 0
    if not argv:
        sys.exit(f"qemu_insn_count: no program given\n{__doc__}")
    try:
        count, returncode = count_instructions(argv, qemu=qemu)
    except (OSError, subprocess.CalledProcessError, RuntimeError) as error:
        sys.exit(f"qemu_insn_count: {error}")
    sys.stdout.flush()
    print(f"{count} guest instructions")
    return returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
