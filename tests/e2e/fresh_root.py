"""Fresh Debian 12 roots for the tests that start where a new user or a new
node starts: a root made by `mmdebstrap --variant=minbase` (the tarball is
kept under ~/.cache/nc-fresh-roots between runs on one machine, at most a
week), unpacked into a folder of its own, and run with systemd-nspawn:

- run(): a command in the root, as in a chroot, with the machine's
  network (apt-get works) and no init;
- Booted: the root booted with systemd as PID 1
  (`systemd-nspawn -b --register=no --keep-unit --private-network`: no
  D-Bus or machined is needed on the machine, and the node has only its
  loopback). Commands run inside with nsenter into the container's
  namespaces; `systemctl reboot` inside ends the container (nspawn exits
  133) and boot() starts the same root again.

why_not() says why none of this can run here (not root, a tool missing,
nspawn refused), or None.
"""

import glob
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "nc-fresh-roots")
MAX_AGE = 7 * 24 * 3600
SUITE = "bookworm"
REBOOTED = 133


def _sources():
    """The machine's apt sources of the suite (one-line or deb822 files),
    which mmdebstrap reads as they are; its default mirror without any."""
    files = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")
                                                    + glob.glob("/etc/apt/sources.list.d/*.sources")):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        lines = [line for line in text.splitlines() if line.strip() and not line.startswith("#")]
        if any(re.search(r"\b%s\b" % SUITE, line) for line in lines) and \
                any("debian" in line for line in lines):
            files.append(path)
    return files


def why_not():
    if os.geteuid() != 0:
        return "making and booting a fresh root needs root"
    for tool, package in (("mmdebstrap", "mmdebstrap"), ("systemd-nspawn", "systemd-container"),
                          ("nsenter", "util-linux")):
        if shutil.which(tool) is None:
            return "%s (package %s) is not installed" % (tool, package)
    return None


def tarball(name, include=()):
    """The cached tarball of a minbase root with `include` added; made when
    missing or older than a week. Returns its path."""
    include = sorted(include)
    sources = _sources()
    key = hashlib.sha256(repr((SUITE, include, [open(s).read() for s in sources]))
                         .encode()).hexdigest()[:12]
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, "%s-%s-%s.tar" % (name, SUITE, key))
    if os.path.exists(path) and time.time() - os.path.getmtime(path) < MAX_AGE:
        return path
    for old in glob.glob(os.path.join(CACHE, "%s-%s-*.tar" % (name, SUITE))):
        os.unlink(old)
    argv = ["mmdebstrap", "--variant=minbase", "--quiet"]
    if include:
        argv.append("--include=" + ",".join(include))
    partial = path[:-len(".tar")] + ".partial.tar"
    started = time.monotonic()
    result = subprocess.run(argv + [SUITE, partial] + sources, capture_output=True, text=True,
                            timeout=1800)
    if result.returncode != 0:
        raise RuntimeError("mmdebstrap failed (exit %d):\n%s%s"
                           % (result.returncode, result.stdout, result.stderr[-4000:]))
    os.rename(partial, path)
    print("made %s in %.0f s" % (path, time.monotonic() - started), flush=True)
    return path


def unpack(tar, prefix):
    """A folder with the root of `tar` in it (on the disk, not in /tmp,
    which may be small)."""
    base = "/var/tmp" if os.path.isdir("/var/tmp") else None
    folder = tempfile.mkdtemp(prefix=prefix, dir=base)
    os.chmod(folder, 0o755)
    subprocess.run(["tar", "-C", folder, "-xf", tar], check=True, timeout=600)
    # What apt needs to fetch from the machine's proxy, if it has one.
    proxy = subprocess.run(["apt-config", "dump", "Acquire::http::Proxy"], capture_output=True,
                           text=True).stdout
    if "Proxy" in proxy:
        with open(os.path.join(folder, "etc/apt/apt.conf.d/01proxy"), "w") as f:
            f.write(proxy)
    return folder


def remove(folder):
    subprocess.run(["rm", "-rf", "--one-file-system", folder], timeout=600)


def run(root, argv, timeout=1800, chdir="/", env=(), output=None):
    """argv in the root without init, with the machine's network. Output
    goes to `output` (a file) or is returned."""
    command = ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "-D", root,
               "--chdir=" + chdir, "--setenv=DEBIAN_FRONTEND=noninteractive"]
    command += ["--setenv=%s" % e for e in env]
    if output is None:
        return subprocess.run(command + ["--"] + list(argv), capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
    return subprocess.run(command + ["--"] + list(argv), stdout=output,
                          stderr=subprocess.STDOUT, timeout=timeout, stdin=subprocess.DEVNULL)


class Booted:
    """The root booted under systemd; its console goes to `console`."""

    def __init__(self, root, console):
        self.root = root
        self.console = console
        self.process = None
        self.leader = None

    def boot(self, timeout=180):
        with open(self.console, "ab") as out:
            self.process = subprocess.Popen(
                ["systemd-nspawn", "--quiet", "-D", self.root, "-b", "--register=no",
                 "--keep-unit", "--private-network", "--console=read-only"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        self.leader = None
        while self.leader is None:
            if self.process.poll() is not None:
                raise RuntimeError("systemd-nspawn exited %d:\n%s"
                                   % (self.process.returncode, self.console_tail()))
            if time.monotonic() > deadline:
                raise RuntimeError("the container did not start:\n" + self.console_tail())
            self.leader = self._init_pid()
            time.sleep(0.1)
        # Up when systemd says so (running, or degraded with a unit failed).
        while True:
            state = self.sh("systemctl is-system-running --wait", check=False, timeout=120)
            if state.stdout.strip() in ("running", "degraded"):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the container did not finish booting (%s):\n%s"
                                   % (state.stdout.strip(), self.console_tail()))
            time.sleep(0.5)
        return state.stdout.strip()

    def _init_pid(self):
        """The container's PID 1 as the machine sees it: the child of
        nspawn that is PID 1 in its own namespace."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/status" % entry) as f:
                    status = f.read()
            except OSError:
                continue
            ppid = re.search(r"^PPid:\s+(\d+)", status, re.M)
            nspid = re.search(r"^NSpid:\s+(.*)$", status, re.M)
            if ppid and int(ppid.group(1)) == self.process.pid and nspid and \
                    nspid.group(1).split()[-1] == "1":
                return int(entry)
        return None

    def enter(self):
        """The command prefix that runs a program inside."""
        return ["nsenter", "--target", str(self.leader), "--mount", "--uts", "--ipc", "--net",
                "--pid", "--cgroup", "--root", "--wd=/", "--",
                "/usr/bin/env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin",
                "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive"]

    def sh(self, script, check=True, timeout=600, input=None):
        """A shell script inside, as root; its result (stdout, stderr)."""
        result = subprocess.run(self.enter() + ["/bin/sh", "-c", script], capture_output=True,
                                text=True, timeout=timeout, input=input,
                                stdin=None if input is not None else subprocess.DEVNULL)
        if check and result.returncode != 0:
            raise RuntimeError("inside: %s: exit %d\n%s%s" % (script, result.returncode,
                                                              result.stdout, result.stderr))
        return result

    def wait_for_exit(self, timeout=180):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise RuntimeError("the container did not end:\n" + self.console_tail())

    def console_tail(self, size=4000):
        try:
            with open(self.console, errors="replace") as f:
                return f.read()[-size:]
        except OSError:
            return ""

    def stop(self):
        """Powers the container off (or kills nspawn when it does not)."""
        if self.process is None or self.process.poll() is not None:
            return
        subprocess.run(self.enter() + ["systemctl", "poweroff"], capture_output=True, timeout=60)
        try:
            self.process.wait(120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
