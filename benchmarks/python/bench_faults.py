#!/usr/bin/python3
"""The picture rate each live command keeps on a bus that fails now and then.

    /usr/bin/python3 benchmarks/python/bench_faults.py [--pictures 120] [--seeds 7,11,19]

Each command runs with the emulated sensor in real time at refresh-rate code 6
on a 1 MHz bus (16 pictures a second), once on a clean bus and once per seed
with 2 % of the transfers failing at random (the emulator's random=0.02,SEED),
for --pictures pictures. Its picture rate is taken from what it delivers, as a
user sees it:

- watch: the arrival of its lines on a pipe;
- record: the frames' times in the recording;
- publish: the summaries' times, read back from a mosquitto started here;
- serve: /status's picture count over the time the pictures took.

Goal: on the faulty bus, at least 95 % of the clean bus's rate for every
command, the worst seed counted. A failed transfer that the stream retries
costs a frame only when the measurement is lost with it; the figures show how
often that happens.
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"
GOAL = 0.95


def environment(build: Path, fault: str) -> dict[str, str]:
    env = {
        "HOME": os.environ.get("HOME", "/root"),
        "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
        "PYTHONPATH": str(REPO / "python"),
        "QIR7311_LIBRARY": str(build / "libqir7311.so"),
        "QIR7311_EMU_REALTIME": "1",
        "QIR7311_EMU_BUS_HZ": "1000000",
        "QIR7311_EMU_CONTROL": "0x1b01",  # code 6
    }
    if fault:
        env["QIR7311_EMU_FAULT"] = fault
    return env


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def rate(times: list[float]) -> float:
    return (len(times) - 1) / (times[-1] - times[0])


def watch(env: dict[str, str], pictures: int, _: Path) -> float:
    command = [PYTHON, "-m", "qir7311", "watch", "--emulate", "--frames", str(pictures)]
    times = []
    with subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) as run:
        assert run.stdout is not None
        for line in run.stdout:
            if line.startswith("picture "):
                times.append(time.monotonic())
    return rate(times[1:])  # the first picture waits for the stream to start


def record(env: dict[str, str], pictures: int, work: Path) -> float:
    sys.path.insert(0, str(REPO / "python"))
    from qir7311.recording import Recording

    path = work / "faults.qrec"
    subprocess.run([PYTHON, "-m", "qir7311", "record", "--emulate", "--frames", str(pictures), "-o", str(path)],
                   env=env, check=True, capture_output=True)
    return rate(list(Recording.load(path).timestamps.reshape(-1, 2)[1:, 1]))


def publish(env: dict[str, str], pictures: int, work: Path) -> float:
    import datetime

    import paho.mqtt.client as mqtt

    port = free_port()
    (work / "mosquitto.conf").write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                                         + ("user root\n" if os.getuid() == 0 else ""))
    broker = subprocess.Popen(["mosquitto", "-c", str(work / "mosquitto.conf")], stderr=subprocess.DEVNULL)
    try:
        times: list[float] = []
        client = mqtt.Client()
        client.on_message = lambda _c, _u, m: times.append(
            datetime.datetime.fromisoformat(json.loads(m.payload)["time"]).timestamp())
        for _ in range(50):
            try:
                client.connect("127.0.0.1", port)
                break
            except OSError:
                time.sleep(0.1)
        client.subscribe("faults/+/summary", qos=1)
        client.loop_start()
        subprocess.run([PYTHON, "-m", "qir7311", "publish", "--emulate", "--broker", f"mqtt://127.0.0.1:{port}",
                        "--prefix", "faults", "--no-discovery", "--no-pictures", "--frames", str(pictures)],
                       env=env, check=True, capture_output=True)
        deadline = time.monotonic() + 10
        while len(times) < pictures and time.monotonic() < deadline:
            time.sleep(0.05)
        client.loop_stop()
        return rate(sorted(times)[1:])
    finally:
        broker.terminate()
        broker.wait()


def serve(env: dict[str, str], pictures: int, _: Path) -> float:
    port = free_port()
    command = [PYTHON, "-m", "qir7311", "serve", "--emulate", "--port", str(port)]
    with subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as server:
        try:
            def count() -> int:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=5) as answer:
                    return int(json.load(answer)["pictures"])

            deadline = time.monotonic() + 30
            while True:
                try:
                    first, start = count(), time.monotonic()
                    if first >= 2:
                        break
                except OSError:
                    pass
                if time.monotonic() > deadline:
                    raise RuntimeError("serve delivered no pictures")
                time.sleep(0.1)
            time.sleep(pictures / 16)
            return (count() - first) / (time.monotonic() - start)
        finally:
            server.terminate()


COMMANDS = {"watch": watch, "record": record, "publish": publish, "serve": serve}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pictures", type=int, default=120, help="pictures per run (default 120)")
    parser.add_argument("--seeds", default="7,11,19", help="seeds of the failing transfers (default 7,11,19)")
    parser.add_argument("--build", type=Path, default=REPO / "build", help="build directory (default build)")
    parser.add_argument("--commands", default=",".join(COMMANDS), help="commands to run (default all)")
    args = parser.parse_args()
    seeds = [int(s) for s in args.seeds.split(",")]
    met = True
    print(f"picture rate at code 6, 1 MHz, real time; faulty: random=0.02 with seeds {args.seeds}; goal >= {GOAL:.0%}")
    with tempfile.TemporaryDirectory() as directory:
        for name in args.commands.split(","):
            measure = COMMANDS[name]
            clean = measure(environment(args.build, ""), args.pictures, Path(directory))
            faulty = [measure(environment(args.build, f"random=0.02,{seed}"), args.pictures, Path(directory))
                      for seed in seeds]
            worst = min(faulty) / clean
            met &= worst >= GOAL
            shares = " ".join(f"{f / clean:.1%}" for f in faulty)
            print(f"{name:8} clean {clean:5.2f}/s  faulty {' '.join(f'{f:5.2f}' for f in faulty)}/s  "
                  f"kept {shares}  {'met' if worst >= GOAL else 'missed'}", flush=True)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
