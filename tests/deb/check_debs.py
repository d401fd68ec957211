"""The Debian packages of scripts/deb, checked as a user installs them.

    check_debs.py --work DIR --arm-userland DIR --qemu QEMU PACKAGE.deb...

1. lintian: no error and no warning on any package;
2. the services: `systemd-analyze verify` clean and `systemd-analyze security`
   exposure at most 2.5, each unit as installed, by the root's own systemd;
3. a fresh Debian 12 root (debootstrap's minbase, made once and kept in the
   work directory): `apt-get install ./...deb` pulls the dependencies from the
   mirror, and `qir7311 snapshot --emulate` works there (chroot), as does
   `qir7311 info` under the launcher qir7311-emulate; the token is
   made readable by root and the service's group only, and an upgrade keeps it;
   no service is enabled until the administrator enables one;
4. each unit's ExecStart line, read from the installed unit and expanded with
   the installed settings file as systemd does, run with --emulate: serve
   answers with the installation's token only, publish reaches a broker under
   the host's name. The root is booted with systemd (systemd-nspawn; systemd
   is not PID 1 of this machine), and each unit is enabled and started there
   with --emulate added by a drop-in: it runs as its user in group i2c, in its
   sandbox, every thread SCHED_FIFO 10, and is restarted after a crash. Where
   the root cannot boot, the command line runs in it as the unit's user, and
   the sandbox is only what step 2 judges;
5. remove (under the booted systemd, which stops the service) keeps the
   settings and the token, purge leaves nothing of the packages but their
   system user (Debian keeps system users: files they owned may remain);
6. the development packages: a C program built with their pkg-config file and
   a C++ one with their CMake package, run against the library package;
7. the armhf packages unpacked into a copy of Debian's armhf userland, where
   `qir7311 snapshot --emulate` under qemu gives the native temperatures to
   the bit.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np

MIRROR = "http://deb.debian.org/debian"
MAX_EXPOSURE = 2.5
UNITS = ("qir7311-serve.service", "qir7311-publish.service")
OURS = ("libqir7311-0", "libqir7311-dev", "python3-qir7311", "qir7311", "qir7311-emulator")


def run(command: list[str], timeout: float = 900, **kwargs) -> str:
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)
    if done.returncode != 0:
        raise SystemExit(f"check_debs: {shlex.join(command)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def lintian(debs: list[Path]) -> None:
    done = subprocess.run(["lintian", "--no-cfg", "--fail-on", "error,warning", *map(str, debs)],
                          capture_output=True, text=True, timeout=600)
    tags = [line for line in done.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    if done.returncode != 0 or tags:
        raise SystemExit("check_debs: lintian:\n" + (done.stdout + done.stderr))
    print(f"lintian: {len(debs)} packages, no error, no warning")


class Root:
    """A Debian 12 root for chroot, with /proc and /dev of the host's mounted."""

    def __init__(self, work: Path):
        self.work = work
        self.path = work / "root"
        self.mounted: list[Path] = []

    def make(self) -> None:
        base = self.work / "base"
        if not (base / "etc/debian_version").is_file():
            # debootstrap once: a second run starts from this copy.
            shutil.rmtree(self.work / "base.new", ignore_errors=True)
            run(["debootstrap", "--variant=minbase", "bookworm", str(self.work / "base.new"), MIRROR], timeout=1800)
            (self.work / "base.new").rename(base)
        self.clear()
        run(["cp", "-a", str(base), str(self.path)])
        shutil.copy("/etc/resolv.conf", self.path / "etc/resolv.conf")
        (self.path / "etc/apt/apt.conf.d/99keep").write_text('Binary::apt::APT::Keep-Downloaded-Packages "true";\n')
        self.mount()

    def mount(self) -> None:
        for point, options in (("proc", ["-t", "proc", "proc"]), ("dev", ["--bind", "/dev"])):
            run(["mount", *options, str(self.path / point)])
            self.mounted.append(self.path / point)
        # The downloaded packages are kept between runs.
        archives = self.work / "archives"
        (archives / "partial").mkdir(parents=True, exist_ok=True)
        run(["mount", "--bind", str(archives), str(self.path / "var/cache/apt/archives")])
        self.mounted.append(self.path / "var/cache/apt/archives")

    def clear(self) -> None:
        """Removes the last run's root, first unmounting what a killed run left
        mounted in it: removing through the /dev bind mount would empty the host's."""
        for line in reversed(Path("/proc/mounts").read_text().splitlines()):
            point = line.split()[1]
            if point.startswith(f"{self.path}/"):
                run(["umount", "-l", point])
        if any(line.split()[1].startswith(f"{self.path}/") for line in Path("/proc/mounts").read_text().splitlines()):
            raise SystemExit(f"check_debs: {self.path} still has mounts: not removing it")
        shutil.rmtree(self.path, ignore_errors=True)

    def unmount(self) -> None:
        for point in reversed(self.mounted):
            subprocess.run(["umount", "-l", str(point)], check=False)
        self.mounted.clear()

    def sh(self, script: str, timeout: float = 900) -> str:
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
               "DEBIAN_FRONTEND": "noninteractive"}
        return run(["chroot", str(self.path), "/bin/sh", "-ec", script], timeout=timeout, env=env)

    def ids(self, user: str) -> tuple[int, int, list[int]]:
        """uid, gid and supplementary groups of ``user`` in this root."""
        passwd = {f[0]: f for f in (line.split(":") for line in (self.path / "etc/passwd").read_text().splitlines())}
        groups = [line.split(":") for line in (self.path / "etc/group").read_text().splitlines()]
        uid, gid = int(passwd[user][2]), int(passwd[user][3])
        return uid, gid, [int(g[2]) for g in groups if user in g[3].split(",")]

    def files(self) -> set[str]:
        skip = ("/proc", "/dev", "/var/cache/apt", "/var/lib/apt/lists", "/run", "/tmp")
        found = set()
        for top, dirs, names in os.walk(self.path):
            rel = "/" + os.path.relpath(top, self.path).lstrip(".")
            dirs[:] = [d for d in dirs if not (rel.rstrip("/") + "/" + d).startswith(skip)]
            found.update(rel.rstrip("/") + "/" + n for n in names + dirs)
        return found


def expand(unit: Path, root: Path) -> tuple[list[str], dict[str, str]]:
    """The unit's ExecStart as systemd runs it, and the environment it runs in:
    Environment= first, then the EnvironmentFile= over it; ${NAME} is one word,
    $NAME its value split at white space; %H is the host name."""
    env: dict[str, str] = {}
    command = None
    for line in unit.read_text().splitlines():
        key, _, value = line.partition("=")
        if key == "Environment":
            name, _, text = value.replace("%H", socket.gethostname()).partition("=")
            env[name] = text
        elif key == "ExecStart":
            command = value
    for line in unit.read_text().splitlines():
        if line.startswith("EnvironmentFile="):
            for entry in (root / line.partition("=")[2].lstrip("-/")).read_text().splitlines():
                if entry.strip() and not entry.lstrip().startswith("#"):
                    name, _, text = entry.partition("=")
                    words = shlex.split(text)
                    env[name.strip()] = " ".join(words)
    assert command is not None, f"{unit}: no ExecStart"
    words = []
    for word in shlex.split(command):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            words.extend(env.get(whole.group(1), "").split())
        else:
            words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word))
    return words, env


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_user(root: Root, user: str, command: list[str], unit_env: dict[str, str]) -> subprocess.Popen:
    uid, gid, groups = root.ids(user)

    def enter() -> None:
        os.chroot(root.path)
        os.chdir("/")
        os.setgroups(groups)
        os.setgid(gid)
        os.setuid(uid)

    env = {**unit_env, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "QIR7311_EMU_REALTIME": "0"}
    return subprocess.Popen(command, preexec_fn=enter, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)


def stop(process: subprocess.Popen, what: str) -> str:
    """Ends ``process``; its output, for a failure's report."""
    process.terminate()
    try:
        output, _ = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        output, _ = process.communicate()
    return f"{what}, its output:\n{output}"


class Chrooted:
    """The unit's command line run in the root as the unit's user, where
    systemd cannot boot: its user, settings and environment, not its sandbox."""

    how = "run as the unit's user in the root (systemd cannot boot here)"

    def __init__(self, root: Root):
        self.root = root
        self.process: subprocess.Popen | None = None

    def start(self, unit: str, command: list[str], env: dict[str, str]) -> None:
        self.process = as_user(self.root, "qir7311", command, env)

    def alive(self, unit: str) -> bool:
        return self.process is not None and self.process.poll() is None

    def check(self, unit: str) -> str:
        return "as the user qir7311"

    def stop(self, unit: str) -> str:
        return stop(self.process, unit) if self.process is not None else ""


class Booted:
    """The root booted with systemd (systemd-nspawn): each unit enabled and
    started as the administrator does, its ExecStart given --emulate by a
    drop-in, with its user, sandbox and real-time priority."""

    how = "started by systemd booted in the root (systemd-nspawn)"

    def __init__(self, root: Root):
        self.root = root
        self.log = open(root.work / "nspawn.log", "w")
        self.init = None
        self.nspawn = None
        if shutil.which("systemd-nspawn"):
            self.nspawn = subprocess.Popen(
                ["systemd-nspawn", "-q", "-D", str(root.path), "--boot", "--register=no", "--keep-unit",
                 "--console=passive"], stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def wait(self) -> str | None:
        """None once the system runs, else why it did not boot."""
        if self.nspawn is None:
            return "systemd-nspawn is not installed (systemd-container)"
        deadline = time.monotonic() + 60
        children = Path(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children")
        while self.init is None:
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                return "systemd-nspawn could not boot the root: " + (self.root.work / "nspawn.log").read_text()[-2000:]
            pids = children.read_text().split() if children.exists() else []
            self.init = int(pids[0]) if pids else None
            time.sleep(0.2)
        done = subprocess.run(["nsenter", "-t", str(self.init), "-a", "systemctl", "is-system-running", "--wait"],
                              capture_output=True, text=True, timeout=120)
        state = done.stdout.strip()
        return None if state in ("running", "degraded") else f"the booted root is {state!r}"

    def sh(self, script: str, timeout: float = 900) -> str:
        return run(["nsenter", "-t", str(self.init), "-a", "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                    "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive", "/bin/sh", "-ec", script], timeout=timeout)

    def start(self, unit: str, command: list[str], env: dict[str, str]) -> None:
        dropin = self.root.path / f"etc/systemd/system/{unit}.d"
        dropin.mkdir(parents=True)
        (dropin / "emulate.conf").write_text("[Service]\nExecStart=\nExecStart=" + shlex.join(command) + "\n")
        self.sh(f"systemctl daemon-reload && systemctl enable --now {unit}")

    def alive(self, unit: str) -> bool:
        command = ["nsenter", "-t", str(self.init), "-a", "systemctl", "is-active", "-q", unit]
        return subprocess.run(command).returncode == 0

    def main_pid(self, unit: str) -> int:
        return int(self.sh(f"systemctl show -p MainPID --value {unit}"))

    def check(self, unit: str) -> str:
        """The service's user, groups and scheduling, then its restart after a crash."""
        pid = self.main_pid(unit)
        status = self.sh(f"cat /proc/{pid}/status")
        uid, gid, groups = self.root.ids("qir7311")
        assert re.search(rf"(?m)^Uid:\s+{uid}\s", status), status
        assert set(map(int, re.search(r"(?m)^Groups:(.*)$", status).group(1).split())) == {gid, *groups}, status
        # Each thread: rt_priority and policy, fields 40 and 41 of its stat.
        threads = self.sh(f"for t in /proc/{pid}/task/*; do cut -d' ' -f40,41 $t/stat; done").split("\n")
        assert all(t.split() == ["10", "1"] for t in threads if t), f"not SCHED_FIFO 10: {threads}"
        self.sh(f"systemctl kill -s KILL {unit}")
        deadline = time.monotonic() + 30
        while not (self.alive(unit) and int(self.sh(f"systemctl show -p NRestarts --value {unit}")) == 1):
            assert time.monotonic() < deadline, f"{unit} not restarted after a crash"
            time.sleep(0.5)
        return f"as the user qir7311 (groups {sorted({gid, *groups})}), {len([t for t in threads if t])} threads " \
               "SCHED_FIFO 10, restarted after a crash"

    def stop(self, unit: str) -> str:
        log = self.sh(f"systemctl disable --now {unit}; journalctl -u {unit} --no-pager -q || true")
        shutil.rmtree(self.root.path / f"etc/systemd/system/{unit}.d")
        self.sh("systemctl daemon-reload")
        return log

    def shutdown(self) -> None:
        if self.log.closed or self.nspawn is None:
            self.log.close()
            return
        self.nspawn.terminate()
        try:
            self.nspawn.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.nspawn.kill()
            self.nspawn.wait()
        self.log.close()


def check_serve(root: Root, service) -> None:
    port = free_port()
    conf = root.path / "etc/qir7311/qir7311.conf"
    conf.write_text(re.sub(r"(?m)^PORT=.*$", f"PORT={port}", conf.read_text()))
    command, unit_env = expand(root.path / "lib/systemd/system/qir7311-serve.service", root.path)
    command.append("--emulate")
    token = (root.path / "etc/qir7311/token").read_text().splitlines()[0]
    unit = "qir7311-serve.service"
    service.start(unit, command, unit_env)
    answered = False
    checked = ""
    url = f"http://127.0.0.1:{port}/settings"
    try:
        deadline = time.monotonic() + 60
        while True:
            if not service.alive(unit):
                raise SystemExit("check_debs: serve stopped")
            try:
                request = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"})
                with urllib.request.urlopen(request, timeout=5) as answer:
                    settings = json.load(answer)
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline:
                    raise SystemExit("check_debs: serve never answered")
                time.sleep(0.3)
        assert settings.get("refresh_rate") == 3, settings
        try:
            urllib.request.urlopen(url, timeout=5)
            raise SystemExit("check_debs: serve answered without the token")
        except urllib.error.HTTPError as refused:
            assert refused.code == 401, refused.code
        answered = True
        checked = service.check(unit)
    finally:
        log = service.stop(unit)
        if not checked:
            print(log, file=sys.stderr)
    print(f"serve: {shlex.join(command)}: {service.how}, {checked}; answers with the installation's token, "
          "refuses without")


def check_publish(root: Root, service) -> None:
    import paho.mqtt.client as mqtt

    port = free_port()
    broker_conf = root.work / "mosquitto.conf"
    broker_conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker = subprocess.Popen(["mosquitto", "-c", str(broker_conf)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conf = root.path / "etc/qir7311/qir7311.conf"
    conf.write_text(re.sub(r"(?m)^BROKER=.*$", f"BROKER=mqtt://127.0.0.1:{port}", conf.read_text()))
    command, unit_env = expand(root.path / "lib/systemd/system/qir7311-publish.service", root.path)
    command.append("--emulate")
    topic = f"qir7311/{socket.gethostname()}/summary"
    summaries: list[dict] = []
    listener = mqtt.Client()
    listener.on_message = lambda client, data, message: summaries.append(json.loads(message.payload))
    unit = "qir7311-publish.service"
    started = False
    checked = ""
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                listener.connect("127.0.0.1", port)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        listener.subscribe(topic, qos=1)
        listener.loop_start()
        service.start(unit, command, unit_env)
        started = True
        deadline = time.monotonic() + 60
        while not summaries:
            if not service.alive(unit) or time.monotonic() > deadline:
                raise SystemExit(f"check_debs: no summary on {topic}")
            time.sleep(0.2)
        checked = service.check(unit)
    finally:
        listener.loop_stop()
        if started:
            log = service.stop(unit)
            if not checked:
                print(log, file=sys.stderr)
        broker.terminate()
        broker.wait()
    assert isinstance(summaries[0], dict) and summaries[0], summaries[0]
    print(f"publish: {shlex.join(command)}: {service.how}, {checked}; a summary on {topic}")


def check_units(root: Root) -> None:
    for unit in UNITS:
        path = f"/lib/systemd/system/{unit}"
        # The root's own systemd, as on the board; output is a finding.
        found = root.sh(f"systemd-analyze verify --man=no {path} 2>&1")
        if found.strip():
            raise SystemExit(f"check_debs: systemd-analyze verify {unit}:\n{found}")
        report = root.sh(f"systemd-analyze security --offline=yes --no-pager {path}")
        exposure = float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", report).group(1))
        if exposure > MAX_EXPOSURE:
            raise SystemExit(f"check_debs: {unit}: exposure {exposure} over {MAX_EXPOSURE}:\n{report}")
        print(f"{unit}: systemd-analyze verify clean, security exposure {exposure}")


def check_install(root: Root, debs: list[Path], native: str) -> np.ndarray:
    installed = [d for d in debs if d.name.endswith((f"_{native}.deb", "_all.deb"))]
    (root.path / "tmp/debs").mkdir()
    for deb in installed:
        shutil.copy(deb, root.path / "tmp/debs")
    before = root.files()
    # systemd too, as a board has it: the packages' scripts then register the
    # units, and its systemd-analyze judges them as installed.
    root.sh("apt-get update -qq && apt-get install -y -qq --no-install-recommends systemd systemd-sysv && "
            "apt-get install -y -qq " + " ".join(f"./tmp/debs/{d.name}" for d in installed),
            timeout=1800)
    # Both forms of the emulated sensor: inside the tool, and preloaded by the
    # launcher under an unchanged program.
    root.sh("cd /tmp && qir7311 snapshot --emulate -o snapshot.png --npy snapshot.npy")
    info = root.sh("qir7311-emulate --virtual-time -- qir7311 info")
    assert "0x33" in info, info
    native_picture = np.load(root.path / "tmp/snapshot.npy")
    token = root.path / "etc/qir7311/token"
    st = token.stat()
    uid, gid, groups = root.ids("qir7311")
    i2c = next(int(g.split(":")[2]) for g in (root.path / "etc/group").read_text().splitlines() if g.startswith("i2c:"))
    assert st.st_mode & 0o777 == 0o640 and st.st_uid == 0 and st.st_gid == gid, oct(st.st_mode)
    assert i2c in groups, "the qir7311 user is not in group i2c"
    enabled = sorted(str(p) for p in (root.path / "etc/systemd/system").glob("*.wants/qir7311-*"))
    assert not enabled, f"installation enabled services: {enabled}"
    # An upgrade (the same version again) keeps the token the clients hold.
    made = token.read_text()
    root.sh("dpkg -i " + " ".join(f"/tmp/debs/{d.name}" for d in installed))
    assert token.read_text() == made, "the token changed at an upgrade"
    print(f"install: {len(installed)} packages into a fresh Debian 12 root, snapshot --emulate and the launcher there; "
          "token root:qir7311 640 and kept by an upgrade, user in group i2c")

    check_units(root)
    root.unmount()
    booted = Booted(root)
    try:
        reason = booted.wait()
        service = booted if reason is None else Chrooted(root)
        if reason is not None:
            booted.shutdown()
            print(f"systemd: {reason}", file=sys.stderr)
            root.mount()
        check_serve(root, service)
        check_publish(root, service)
        # Removed as the administrator does, the maintainer scripts talking to
        # systemd where it runs.
        place = booted if reason is None else root
        place.sh("apt-get remove -y -qq " + " ".join(OURS))
        assert (root.path / "etc/qir7311/qir7311.conf").is_file() and token.is_file(), "remove took the settings"
        place.sh("dpkg --purge " + " ".join(OURS))
    finally:
        booted.shutdown()
    left = sorted(p for p in root.files() - before
                  if not p.startswith(("/var/lib/dpkg", "/var/log", "/var/cache", "/tmp/debs", "/tmp/snapshot")))
    ours = {line.split()[-1].lstrip(".") for d in installed for line in run(["dpkg-deb", "-c", str(d)]).splitlines()}
    stray = [p for p in left if p in ours or "qir7311" in p]
    assert not stray, f"left behind by purge: {stray}"
    owned = run(["find", str(root.path), "-xdev", "-user", str(uid)]).split()
    assert not owned, f"files of the qir7311 user after purge: {owned}"
    assert "qir7311:" in (root.path / "etc/passwd").read_text(), "purge removed the system user"
    print("remove keeps the settings and the token; purge leaves only the system user")
    return native_picture


def check_arm(debs: list[Path], userland: Path, qemu: str, work: Path, native_picture: np.ndarray) -> None:
    arm = work / "armhf"
    shutil.rmtree(arm, ignore_errors=True)
    # Hard links: the shared userland stays untouched, the copy costs nothing.
    run(["cp", "-al", str(userland), str(arm)])
    for deb in debs:
        if deb.name.endswith(("_armhf.deb", "_all.deb")) and not deb.name.startswith("libqir7311-dev"):
            run(["dpkg-deb", "-x", str(deb), str(arm)])
    out = work / "arm-snapshot.npy"
    out.unlink(missing_ok=True)
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    run([*shlex.split(qemu), "-L", str(arm), str(arm / "usr/bin/python3"), str(arm / "usr/bin/qir7311"), "snapshot",
         "--emulate", "-o", str(work / "arm-snapshot.png"), "--npy", str(out)], env=env)
    picture = np.load(out)
    if picture.dtype != native_picture.dtype or picture.tobytes() != native_picture.tobytes():
        differ = int(np.count_nonzero(picture != native_picture))
        raise SystemExit(f"check_debs: the armhf snapshot differs from the native one in {differ} pixels")
    print(f"armhf: the packages' snapshot --emulate under qemu, {picture.size} temperatures equal to the bit")


def check_dev(debs: list[Path], work: Path, native: str, source: Path) -> None:
    """A user's C program built with the development package's pkg-config
    file and a C++ one with its CMake package, for each architecture, run
    against the library package's file."""
    consumer = source / "tests/arm/consumer"
    toolchains = {  # architecture: C compiler, CMake toolchain file, runner
        native: ("gcc", None, []),
        "armhf": ("arm-linux-gnueabihf-gcc", source / "cmake/toolchain-armv6-hf.cmake",
                  ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf"]),
    }
    for arch, (cc, toolchain, runner) in toolchains.items():
        tree = work / f"dev-{arch}"
        shutil.rmtree(tree, ignore_errors=True)
        for name in ("libqir7311-0", "libqir7311-dev"):
            (deb,) = [d for d in debs if d.name.startswith(f"{name}_") and d.name.endswith(f"_{arch}.deb")]
            run(["dpkg-deb", "-x", str(deb), str(tree)])
        (pc,) = tree.glob("usr/lib/*/pkgconfig/qir7311.pc")
        (config,) = tree.glob("usr/lib/*/cmake/qir7311/qir7311Config.cmake")
        flags = run(["pkg-config", "--cflags", "--libs", "qir7311"],
                    env={**os.environ, "PKG_CONFIG_LIBDIR": str(pc.parent), "PKG_CONFIG_SYSROOT_DIR": ""}).split()
        run([cc, "-std=c99", "-Wall", "-Werror", "-o", str(tree / "c-consumer"), str(consumer / "consumer.c"), *flags])
        build = tree / "build"
        cross = [f"-DCMAKE_TOOLCHAIN_FILE={toolchain}"] if toolchain else []
        run(["cmake", "-S", str(consumer), "-B", str(build), "-G", "Ninja", f"-Dqir7311_DIR={config.parent}", *cross])
        run(["cmake", "--build", str(build)])
        env = {**os.environ, "LD_LIBRARY_PATH": str(pc.parent.parent)}
        for program in (tree / "c-consumer", build / "qir7311_consumer"):
            run([*runner, str(program)], env=env)
    print(f"libqir7311-dev: C (pkg-config) and C++ (CMake) programs built and run, {', '.join(toolchains)}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--arm-userland", type=Path, required=True)
    parser.add_argument("--qemu", required=True, help="qemu-arm command")
    parser.add_argument("debs", nargs="+", type=Path, help="the packages made by scripts/deb")
    args = parser.parse_args()
    native = run(["dpkg", "--print-architecture"]).strip()
    debs = sorted(args.debs)
    for arch in (native, "armhf", "all"):
        assert any(d.name.endswith(f"_{arch}.deb") for d in debs), f"no {arch} package given"
    args.work.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    lintian(debs)
    check_dev(debs, args.work.resolve(), native, Path(__file__).resolve().parents[2])
    root = Root(args.work.resolve())
    try:
        root.make()
        native_picture = check_install(root, debs, native)
    finally:
        root.unmount()
    check_arm(debs, args.arm_userland.resolve(), args.qemu, args.work.resolve(), native_picture)
    print(f"check_debs: all package checks passed in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
