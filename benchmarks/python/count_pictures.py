#!/usr/bin/python3
"""The whole per-picture paths of the Python host on the board: guest instructions
per picture under qemu-arm (Debian's armhf Python, the counting plugin of
tools/qemu_insn_count), Ir per picture under callgrind on x86-64, and seconds
per picture on x86-64, beside the C++ computation of one picture.

  count_pictures.py [--native BUILD] [--armhf BUILD] [--userland DIR] [--before REF] [--jobs J]

BUILD of --native is this machine's build (default build-bench/), of --armhf a
hard-float ARM build (default build-bench-armhf/), --userland the armhf
userland of scripts/setup-arm-python (default build-arm-python/armhf).
--before REF measures the python/ package of git REF as well, beside the
working tree's ("after"), with the same library and cffi declarations.

The paths, each driven by pictures_guest.py through entry points that stay
put while the rendering changes underneath:

- read_frame: Camera.read_frame() over a recording;
- read_frame, bus: Camera(frugal=False).read_frame() through the bus source,
  from the emulated sensor inside the library in virtual time, less a run of
  the library's own two frame reads per picture from the same emulated sensor
  (library_reads): the emulator's cost, and with it the library's transfers,
  taken out, what the bus source adds in Python left in;
- stream: iterating camera.stream() over a recording, one picture taken at a time;
- serve, serve_viewer: the web server's own threads (the acquisition over the
  camera's stream, the hub, the HTTP server and its handler thread) with no
  viewer, and with one /stream viewer that reads the socket from this
  process, outside the guest: only the server's side is counted, its
  socket writes included, as on the board, where the viewer is a browser
  on another machine (an in-guest viewer would add its own reading, and a
  stand-in for the handler would leave out the server's waking and writing);
- mjpeg: one /mjpeg part at scale 10 (a new hub.Shot, its JPEG and part head);
- jpeg, png: Shot(number, picture).image("JPEG" | "PNG", 20), /latest.jpg and
  /latest.png, one new Shot per picture as the hub makes one per picture;
- watch: commands.watch._View(args).frame(picture, rate, pictures), at 100
  columns (COLUMNS and LINES are set), written to /dev/null;
- publish: mqtt.summary.summary(...) then json.dumps, what the publisher does
  for a summary.

Every figure is the count of a run with 2N pictures less that of a run with N,
over N: start-up, imports, calibration and each path's first-picture work
(encoders, tables) cancel out. Each is counted twice and the spread of the
two shown. The pictures are all different (a recording of the emulated
sensor with readout noise, and the temperatures computed from it once, here),
so no cache of one picture's work makes the next free.

Deterministic counts, whatever the host's load:

- Every path but "read_frame, bus" takes its frames from the recording
  through a RecordedSource, as on the board they come from the bus: no
  emulated sensor runs, so none of its cost is in the figures, and the
  camera's frugal waits (which switch on or off by the times the bus source
  measures, and so by the host's load) never run. The bus row pins frugal off
  and keeps the emulator in virtual time, whose status polls and measurements
  are then the same in every run, and takes the emulator's cost off as above.
- The threaded paths run in lockstep: the stream's thread reads the frames of
  the next picture only when the one before has been taken (stream), published
  (serve) or received by the viewer (serve_viewer), so no picture is dropped or
  skipped and every run does the same work, as when the sensor is slower than
  the host. The counting plugin counts every guest thread exactly; what still
  varies is how often the threads wait for one another's locks, the HTTP
  server's poll every half second of the run's own time, and the
  interpreter's start-up, by some thousands of instructions a run: the
  spread of the two counts shows all of it.

The share of the board's one 1 GHz ARM1176 core at 32 and 8 pictures/s takes
1.2 to 2 ns per guest instruction. Goals (armhf, the working tree's package)
are printed met or missed; exits 1 when one is missed.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import session

sys.path.insert(0, str(session.REPO / "tools" / "qemu_insn_count"))
import qemu_insn_count  # noqa: E402

import numpy as np  # noqa: E402

from qir7311 import Camera, RecordedSource  # noqa: E402
from qir7311.web.hub import RECORD_SIZE  # noqa: E402

GUEST = Path(__file__).resolve().parent / "pictures_guest.py"
COLLECTED = re.compile(r"^==\d+== Collected : (\d+)$", re.M)
ELAPSED = re.compile(r"^elapsed (\S+)$", re.M)
# One BLAS thread, as on the board's one core; a fixed hash seed, without
# which start-up varies by millions of instructions; a terminal of fixed size
# for watch.
GUEST_ENVIRONMENT = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "PYTHONHASHSEED": "0",
                     "COLUMNS": "100", "LINES": "40"}
# Readout noise of the recording, in raw counts (as the live views' emulator).
NOISE_COUNTS = 3
WARM_UP = 1
NS_PER_INSTRUCTION = (1.2, 2.0)
RATES = (32, 8)
TIME_REPEATS = 3
PIN = ["taskset", "-c", "1"] if shutil.which("taskset") and (os.cpu_count() or 1) > 1 else []

# (path, what it is, N, goal in guest instructions per picture on armhf,
# path whose figure is taken off)
PATHS = [
    ("read_frame", "read_frame()", 100, None, None),
    ("read_frame_bus", "read_frame(), bus less reads", 20, None, "library_reads"),
    ("stream", "stream, one picture taken", 100, None, None),
    ("serve", "serve, no viewer", 60, None, None),
    ("serve_viewer", "serve, one /stream viewer", 60, 500e3, None),
    ("publish", "publish summary + JSON", 100, 250e3, None),
    ("watch", "watch, one terminal frame", 6, 1.5e6, None),
    # The images' labels are put together from glyphs rendered once each (at
    # each 64th of a pixel they start at): runs long enough that what a live
    # view pays after its first seconds is what is counted.
    ("mjpeg", "/mjpeg part, scale 10", 12, 18e6, None),
    ("jpeg", "JPEG scale 20 (/latest.jpg)", 6, 45e6, None),
    ("png", "PNG scale 20 (/latest.png)", 6, 60e6, None),
]
# Counted and timed for the rows above only.
HELPERS = [("library_reads", "", 20, None, None)]


class Target:
    """A way to run the guest program: under qemu-arm or callgrind (count), or plainly (time)."""

    def __init__(self, name, library, python, qemu_options=None):
        self.name, self.library, self.python, self.qemu_options = name, library, python, qemu_options

    def environment(self, package: Path) -> dict:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QIR7311_", "PYTHON")) and k != "LD_PRELOAD"}
        return dict(env, **GUEST_ENVIRONMENT, QIR7311_LIBRARY=str(self.library), PYTHONPATH=str(package))

    def count(self, command, env, pass_fds=()) -> int:
        if self.qemu_options is not None:
            with tempfile.TemporaryFile("w+") as errors:
                count, status = qemu_insn_count.count_instructions(
                    [*self.qemu_options, *command], env=env, pass_fds=pass_fds,
                    stdout=subprocess.DEVNULL, stderr=errors)
                if status != 0:
                    errors.seek(0)
                    raise SystemExit(f"{' '.join(map(str, command))}: exit status {status} under qemu-arm\n"
                                     f"{errors.read()[-2000:]}")
            return count
        completed = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
                                   env=env, pass_fds=pass_fds, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        if completed.returncode != 0:
            raise SystemExit(f"{' '.join(map(str, command))}: exit status {completed.returncode}"
                             f" under callgrind\n{completed.stderr[-2000:]}")
        return int(COLLECTED.search(completed.stderr).group(1))


def view_stream(ready_fd: int, gate_fd: int, pictures: int) -> None:
    """The /stream viewer outside the guest: it lets the guest read each picture's
    frames (a byte on the gate) once it has received the record before, and closes
    the gate after the last; an EOF on READY means the guest ended first."""
    with os.fdopen(ready_fd) as ready, os.fdopen(gate_fd, "wb", buffering=0) as gate:
        line = ready.readline()
        if not line:
            return
        with socket.create_connection(("127.0.0.1", int(line)), timeout=600) as viewer:
            viewer.sendall(b"GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            received = b""
            while b"\r\n\r\n" not in received:
                chunk = viewer.recv(4096)
                if not chunk:
                    return
                received += chunk
            received = received.split(b"\r\n\r\n", 1)[1]
            for _ in range(pictures):
                gate.write(b"+")
                while len(received) < RECORD_SIZE:
                    chunk = viewer.recv(65536)
                    if not chunk:
                        return
                    received += chunk
                received = received[RECORD_SIZE:]


def run_guest(target: Target, package: Path, path: str, pictures: int, data: Path, timed: bool = False):
    """One run of PATH with PICTURES pictures after the warm-up: its count, or with
    ``timed`` its elapsed seconds natively."""
    command = [str(target.python), str(GUEST), path, str(pictures), str(data)]
    env = target.environment(package)
    viewer = None
    fds = ()
    if path == "serve_viewer":
        gate_read, gate_write = os.pipe()
        ready_read, ready_write = os.pipe()
        fds = (gate_read, ready_write)
        command += [str(gate_read), str(ready_write)]
        viewer = threading.Thread(target=view_stream, args=(ready_read, gate_write, WARM_UP + pictures))
        viewer.start()
    try:
        if timed:
            # On one core, as on the board (the viewer outside the guest aside).
            completed = subprocess.run([*PIN, *command], env=env, pass_fds=fds, stdout=subprocess.PIPE, text=True)
            if completed.returncode != 0:
                raise SystemExit(f"{path}: exit status {completed.returncode}")
            return float(ELAPSED.search(completed.stdout).group(1))
        return target.count(command, env, fds)
    finally:
        for fd in fds:
            os.close(fd)
        if viewer is not None:
            viewer.join()


def prepare(work: Path, pictures: int) -> Path:
    """The recording (with readout noise) and its pictures' temperatures, in work/data."""
    data = work / "data"
    data.mkdir()
    recording_path = session.record(data, pictures, noise=str(NOISE_COUNTS))
    recording = session.load(recording_path)
    camera = Camera(source=RecordedSource(recording))
    temperatures, ambient = [], []
    for _ in range(pictures):
        temperatures.append(camera.read_frame())
        ambient.append(camera.ambient_temperature)
    temperatures = np.array(temperatures, dtype=np.float32)
    if len(np.unique(temperatures.reshape(pictures, -1), axis=0)) != pictures:
        raise SystemExit("the recorded pictures are not all different")
    np.savez(data / "pictures.npz", temperatures=temperatures, ambient=np.array(ambient),
             timestamp=1.7e9 + np.arange(pictures) / 8.0)
    return data


def package_of(ref: str, work: Path) -> Path:
    """The python/ folder of git REF, with this tree's compiled cffi declarations
    (they must match the library measured)."""
    folder = work / "before"
    folder.mkdir()
    archive = subprocess.run(["git", "-C", str(session.REPO), "archive", ref, "python"], check=True,
                             stdout=subprocess.PIPE).stdout
    subprocess.run(["tar", "-x", "-C", str(folder)], input=archive, check=True)
    for name in ("_ffi.py", "qir7311.h"):
        shutil.copy2(session.REPO / "python" / "qir7311" / name, folder / "python" / "qir7311" / name)
    return folder / "python"


def cpp_per_picture(target: Target, program: Path, text, pictures: int = 50) -> float:
    eeprom, frames = map(str, text)
    env = target.environment(session.REPO / "python")
    return (target.count([str(program), eeprom, frames, str(pictures), "1"], env)
            - target.count([str(program), eeprom, frames, "0", "1"], env)) / pictures


def si(value: float) -> str:
    for scale, suffix in ((1e6, " M"), (1e3, " k")):
        if abs(value) >= scale:
            return f"{value / scale:.{1 if abs(value) >= 10 * scale else 2}f}{suffix}"
    return f"{value:.0f}"


def share(instructions: float, rate: int) -> str:
    low, high = (instructions * ns * 1e-9 * rate * 100 for ns in NS_PER_INSTRUCTION)
    return f"{low:.1f}-{high:.1f} %"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", type=Path, default=session.REPO / "build-bench")
    parser.add_argument("--armhf", type=Path, default=session.REPO / "build-bench-armhf")
    parser.add_argument("--userland", type=Path, default=session.REPO / "build-arm-python" / "armhf")
    parser.add_argument("--before", metavar="REF", help="also measure the python/ package of this git ref")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1),
                        help="counting runs at once (the counts do not depend on it)")
    args = parser.parse_args()

    userland = args.userland.resolve()
    # The package finds the engine beside the library; without it the views
    # take their numpy and Pillow paths, and the figures are of another program.
    for build in (args.native, args.armhf):
        if (build / "libqir7311.so").is_file() and not (build / "libqir7311_acquisition.so").is_file():
            raise SystemExit(f"{build}: libqir7311_acquisition.so not built (target qir7311_acquisition)")
    targets = [Target("x86-64", args.native.resolve() / "libqir7311.so", Path("/usr/bin/python3"))]
    if (userland / "usr/bin/python3").is_file() and (args.armhf / "libqir7311.so").is_file():
        targets.insert(0, Target("armhf", args.armhf.resolve() / "libqir7311.so", userland / "usr/bin/python3",
                                 ["-L", str(userland)]))
    else:
        print(f"armhf: {userland / 'usr/bin/python3'} or {args.armhf / 'libqir7311.so'} not found, skipped")
    native = targets[-1]
    most = max(WARM_UP + 2 * n for _, _, n, _, _ in PATHS + HELPERS)

    # In the build tree, not under /tmp, which qemu-arm -L may map into the guest's root.
    with tempfile.TemporaryDirectory(dir=args.native) as tmp:
        work = Path(tmp)
        data = prepare(work, most)
        text = session.write_text(session.load(data / "session.npz"), work)
        packages = {"after": session.REPO / "python"}
        if args.before:
            packages = {"before": package_of(args.before, work), **packages}
        for package in packages.values():
            # Byte code compiled once, before any count (Python 3.11 on both targets).
            subprocess.run(["/usr/bin/python3", "-m", "compileall", "-q", str(package)], check=True)

        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            cpp = {t.name: pool.submit(cpp_per_picture, t, session.cpp_program(
                args.armhf if t.name == "armhf" else args.native), text) for t in targets}
            runs = {(t.name, variant, path, n, repeat): pool.submit(run_guest, t, package, path, n, data)
                    for t in targets for variant, package in packages.items()
                    for path, _, count, _, _ in PATHS + HELPERS for n in (count, 2 * count) for repeat in range(2)}
            cpp = {name: future.result() for name, future in cpp.items()}
            runs = {key: future.result() for key, future in runs.items()}
        counted = time.monotonic() - started
        # Times one run after another, with nothing else of ours running.
        times = {(variant, path): min(run_guest(native, package, path, 2 * n, data, timed=True)
                                      for _ in range(TIME_REPEATS)) / (2 * n)
                 for variant, package in packages.items() for path, _, n, _, less in PATHS if less is None}
    counts = {path: n for path, _, n, _, _ in PATHS + HELPERS}

    def per_picture(target, variant, path, less=None):
        def figure(path, r):
            n = counts[path]
            return (runs[target, variant, path, 2 * n, r] - runs[target, variant, path, n, r]) / n
        figures = [figure(path, r) - (figure(less, r) if less else 0.0) for r in range(2)]
        return figures[0], max(figures) - min(figures)

    print()
    print("Instructions per picture, each (count of 2N pictures - count of N) / N, counted twice:")
    print("armhf: guest instructions under qemu-arm (Debian's armhf Python); x86-64: Ir under callgrind;")
    print(f"time: seconds per picture on this x86-64 machine, best of {TIME_REPEATS} runs of 2N pictures"
          " on one core.")
    print("C++ computation of one picture (GetTa + CalculateTo x2 + repair): "
          + ", ".join(f"{name} {si(value)}" for name, value in cpp.items()))
    print(f"Share of the board's one 1 GHz ARM1176 core at {NS_PER_INSTRUCTION[0]} to {NS_PER_INSTRUCTION[1]} ns"
          " per guest instruction (armhf, the last column's package).")
    print("\"bus less reads\": read_frame() from the emulated sensor less the library's frame reads from it;"
          " no time (the difference of two times, each mostly the emulator's, is noise).")
    print(f"(counting took {counted:.0f} s, {args.jobs} runs at once)")
    print()
    variants = list(packages)
    head = f"{'path':<30}{'N':>4}"
    for target in targets:
        for variant in variants:
            head += f"{target.name + ' ' + variant:>19}"
    head += f"{'x C++':>9}" if targets[0].name == "armhf" else ""
    for variant in variants:
        head += f"{'time ' + variant:>14}"
    if targets[0].name == "armhf":
        head += "".join(f"{f'{rate}/s: core':>18}" for rate in RATES) + f"{'goal':>12}"
    print(head)
    met = True
    for path, label, n, goal, less in PATHS:
        line = f"{label:<30}{n:>4}"
        for target in targets:
            for variant in variants:
                value, spread = per_picture(target.name, variant, path, less)
                line += f"{si(value) + (f' ±{si(spread)}' if spread else ''):>19}"
        if targets[0].name == "armhf":
            value, _ = per_picture("armhf", variants[-1], path, less)
            line += f"{value / cpp['armhf']:>8.1f}x"
        for variant in variants:
            line += f"{'-':>14}" if less else f"{times[variant, path] * 1e3:>11.3f} ms"
        if targets[0].name == "armhf":
            line += "".join(f"{share(value, rate):>18}" for rate in RATES)
            if goal is not None:
                ok = value <= goal
                met &= ok
                line += f"{'<= ' + si(goal):>12}  {'met' if ok else 'missed'}"
        print(line)
    if targets[0].name != "armhf":
        print("goals: armhf not measured")
        return 1
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
