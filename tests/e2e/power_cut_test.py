#!/usr/bin/env python3
"""Power cuts under the data store of nc-reference-host, on ext4 and xfs
images on loop devices.

For each request (copy running to startup and back, small and a few MiB,
and delete of startup) a first run under strace names every system call
that the request makes on the file system, from the read of the request to
the write of the reply. Then, for each of those calls, the host runs again
under `strace -e inject=CALL:signal=SIGSTOP:when=N`: it stops right after
that call, the file system is shut down without flushing its log (the
FS_IOC_SHUTDOWN ioctl with FSOP_GOING_FLAGS_NOLOGFLUSH: what is not on the
disk by then is lost, as in a power cut), the host goes on and answers, and
the file system is mounted again from its loop device. Then:
  - the target holds the old or the new content, whole (for a delete: the
    old startup or none), and the source is untouched;
  - an <ok/> means the new content (for a delete: no startup) survived;
  - when the change survived, the request's audit record (the audit file
    is on the same file system) survived too;
  - the next start of the host leaves no temporary behind.

Needs root, loop devices, strace, mkfs.ext4 and mkfs.xfs; exits 77 (a
skip) without them.

Usage: power_cut_test.py --program PATH [--file-systems ext4,xfs] [--big-kib N]
"""

import argparse
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netconf_pipe as nc  # noqa: E402
import save_requests  # noqa: E402

SKIP = 77
FS_IOC_SHUTDOWN = 0x8004587D
FSOP_GOING_FLAGS_NOLOGFLUSH = 2
WAIT_SECONDS = 20.0
TEMP_RE = re.compile(r"^\.(startup|running)\.xml\.tmp-")
IMAGE_MIB = {"ext4": 64, "xfs": 300}  # 300 MiB: the least mkfs.xfs makes
MKFS = {"ext4": ["mkfs.ext4", "-q", "-F"], "xfs": ["mkfs.xfs", "-q", "-f"]}
PRIVATE_MOUNTS = "REFHOST_POWER_CUT_PRIVATE_MOUNTS"


class Skip(Exception):
    pass


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kwargs)


def check_prerequisites():
    if os.geteuid() != 0:
        raise Skip("not root: loop devices and mounts need root")
    for tool in ("strace", "losetup", "mount", "umount", "unshare", "mkfs.ext4", "mkfs.xfs"):
        if shutil.which(tool) is None:
            raise Skip("%s is missing (scripts/install-deps.sh installs it)" % tool)
    if not os.path.exists("/dev/loop-control"):
        raise Skip("no loop devices (/dev/loop-control)")


# -- the scenarios -------------------------------------------------------------

def scenarios(big):
    return save_requests.scenarios([10240, big], [10240, big])


# -- the file system -----------------------------------------------------------

class LoopFileSystem:
    def __init__(self, kind, work):
        self.kind = kind
        self.image = os.path.join(work, kind + ".img")
        self.mount_point = os.path.join(work, "mnt-" + kind)
        self.device = None
        os.mkdir(self.mount_point)
        with open(self.image, "wb") as f:
            f.truncate(IMAGE_MIB[kind] * 1024 * 1024)
        run(MKFS[kind] + [self.image])
        try:
            self.device = run(["losetup", "--find", "--show", self.image]).stdout.strip()
        except subprocess.CalledProcessError as error:
            raise Skip("losetup failed: %s" % error.stderr.strip())
        self.mount()

    def mount(self):
        run(["mount", "-t", self.kind, self.device, self.mount_point])

    def unmount(self):
        for attempt in range(50):
            result = subprocess.run(["umount", self.mount_point], stderr=subprocess.PIPE, text=True)
            if result.returncode == 0:
                return
            time.sleep(0.05)  # a process that held a file is still exiting
        raise AssertionError("umount %s: %s" % (self.mount_point, result.stderr.strip()))

    def cut_power(self):
        """Shuts the file system down without flushing its log."""
        fd = os.open(self.mount_point, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.ioctl(fd, FS_IOC_SHUTDOWN, FSOP_GOING_FLAGS_NOLOGFLUSH.to_bytes(4, "little"))
        finally:
            os.close(fd)

    def remount(self):
        self.unmount()
        self.mount()
        try:
            os.listdir(self.mount_point)
        except OSError as error:
            raise AssertionError("%s is still shut down after the remount: %s"
                                 % (self.mount_point, error))

    def close(self):
        if os.path.ismount(self.mount_point):
            subprocess.run(["umount", self.mount_point], stderr=subprocess.DEVNULL)
        if self.device:
            subprocess.run(["losetup", "-d", self.device], stderr=subprocess.DEVNULL)


# -- the host ------------------------------------------------------------------

class Setup:
    def __init__(self, program, fs, work):
        self.fs = fs
        self.datastore = os.path.join(fs.mount_point, "ds")
        self.audit = os.path.join(fs.mount_point, "audit.log")
        self.rules = os.path.join(work, "rules")
        self.stderr = os.path.join(work, "stderr.log")
        with open(self.rules, "w") as f:
            f.write("tester :netconf:regexp:copy-config\ntester :netconf:regexp:delete-config\n")
        self.host = [program, "--datastore-dir", self.datastore, "--rules", self.rules,
                     "--user", "tester", "--audit-file", self.audit]

    def prepare(self, scenario):
        """The state before the request, on the disk."""
        os.makedirs(self.datastore, exist_ok=True)
        for name in os.listdir(self.datastore):
            os.unlink(os.path.join(self.datastore, name))
        if os.path.exists(self.audit):
            os.unlink(self.audit)
        if scenario.source is not None:
            write_file(os.path.join(self.datastore, scenario.source), scenario.source_data)
        write_file(os.path.join(self.datastore, scenario.target), scenario.old)
        for other in ("running.xml", "startup.xml"):
            path = os.path.join(self.datastore, other)
            if not os.path.exists(path):
                write_file(path, b"<config/>")
        os.sync()

    def start(self, strace_options, trace_path):
        argv = ["strace", "-f", "-y", "-s", "4096", "-X", "raw", "-o", trace_path] + strace_options + self.host
        client = nc.PipeClient(argv, stderr_path=self.stderr, timeout=WAIT_SECONDS)
        client.hello([nc.BASE10])
        return client

    def sweep(self):
        """A start of the host without strace: its sweep of temporaries."""
        client = nc.PipeClient(self.host, stderr_path=self.stderr, timeout=WAIT_SECONDS)
        try:
            client.hello([nc.BASE10])
            client.close()
        finally:
            client.kill()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# -- the trace -----------------------------------------------------------------

LINE_RE = re.compile(r"^(\d+) +([a-z0-9_]+)\((.*)$")


def cut_points(trace_path, mount_point):
    """The calls of the request that touch the file system, as (call name,
    its ordinal among the calls of that name, the line), from the read of
    the request to the write of its reply."""
    counts = {}
    points = []
    in_request = False
    with open(trace_path) as f:
        for line in f:
            match = LINE_RE.match(line)
            if not match:
                continue
            name, arguments = match.group(2), match.group(3)
            counts[name] = counts.get(name, 0) + 1
            if name == "read" and arguments.startswith("0<") and "<rpc" in arguments:
                in_request = True
                continue
            if in_request and name in ("write", "sendto", "writev") and "<rpc-reply" in arguments:
                break
            if in_request and mount_point in arguments:
                points.append((name, counts[name], line.split(None, 1)[1].strip()))
    return points


def normalized(call):
    """A traced call without its result, its random names and the text it
    writes (an audit record's time and session differ from run to run)."""
    call = re.sub(r"\) += .*$", ")", call)
    call = re.sub(r'"(?!/)(?:[^"\\]|\\.)*"(?:\.\.\.)?', '"..."', call)
    return re.sub(r"\.tmp-[A-Za-z0-9]{6}", ".tmp-XXXXXX", call)


def wait_for_stop(client, trace_path):
    """The host's last traced call once strace reports it stopped; None
    when it answered before (the call was not reached)."""
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        with open(trace_path) as f:
            text = f.read()
        if "stopped by SIGSTOP" in text:
            calls = [m.group(0).split(None, 1)[1] for m in map(LINE_RE.match, text.splitlines()) if m]
            return calls[-1] if calls else ""
        if client.process.poll() is not None:
            return None
        time.sleep(0.01)
    raise AssertionError("the host neither stopped nor ended within %.0f s" % WAIT_SECONDS)


def host_pid(strace_pid):
    with open("/proc/%d/task/%d/children" % (strace_pid, strace_pid)) as f:
        return int(f.read().split()[0])


# -- one cut -------------------------------------------------------------------

def describe(data, scenario):
    if data is None:
        return "none"
    if data == scenario.old:
        return "old"
    if data == scenario.new:
        return "new"
    return "torn (%d bytes)" % len(data)


def check_state(setup, scenario, reply):
    """The violations after the remount."""
    problems = []
    target = describe(read_or_none(os.path.join(setup.datastore, scenario.target)), scenario)
    expected = ("old", "none") if scenario.source is None else ("old", "new")
    if target not in expected:
        problems.append("target %s is %s" % (scenario.target, target))
    if scenario.source is not None:
        source = read_or_none(os.path.join(setup.datastore, scenario.source))
        if source != scenario.source_data:
            problems.append("source %s changed" % scenario.source)
    changed = target == ("none" if scenario.source is None else "new")
    if "<ok/>" in reply and not changed:
        problems.append("<ok/> but the target is %s after the remount" % target)
    if changed:
        audit = read_or_none(setup.audit) or b""
        if not re.search(rb"Invoke (copyConfig|deleteConfig)\(\)", audit):
            problems.append("the change survived, its audit record did not")
    setup.sweep()
    left = [n for n in os.listdir(setup.datastore) if TEMP_RE.match(n)]
    if left:
        problems.append("temporaries after a restart: %s" % left)
    return target, problems


def cut_at(setup, scenario, point, trace_path):
    """Power cut right after one call of the request; returns (outcome,
    violations)."""
    name, ordinal, expected_call = point
    setup.prepare(scenario)
    client = setup.start(["-e", "trace=" + name,
                          "-e", "inject=%s:signal=SIGSTOP:when=%d" % (name, ordinal)], trace_path)
    try:
        client.send(nc.rpc("1", scenario.operation))
        stopped_at = wait_for_stop(client, trace_path)
        if stopped_at is None:
            return "not reached", ["the host never made call %s #%d" % (name, ordinal)]
        problems = []
        if normalized(stopped_at) != normalized(expected_call):
            problems.append("stopped at %s, not at %s" % (stopped_at, expected_call))
        setup.fs.cut_power()
        os.kill(host_pid(client.process.pid), signal.SIGCONT)
        reply = client.receive()
        client.close()
    finally:
        client.kill()
    setup.fs.remount()
    reply_text = "ok" if "<ok/>" in reply else "error"
    target, more = check_state(setup, scenario, reply)
    return "%s/%s" % (reply_text, target), problems + more


def trace_request(setup, scenario, trace_path):
    setup.prepare(scenario)
    client = setup.start([], trace_path)
    try:
        reply = client.request("1", scenario.operation)
        client.close()
    finally:
        client.kill()
    if "<ok/>" not in reply:
        raise AssertionError("%s: the request without a cut failed: %s" % (scenario.name, reply))
    points = cut_points(trace_path, setup.fs.mount_point)
    if not points:
        raise AssertionError("%s: the trace names no call of the request" % scenario.name)
    return points


def run_file_system(kind, program, work, big):
    fs = LoopFileSystem(kind, work)
    violations = []
    outcomes = {}
    cuts = 0
    try:
        setup = Setup(program, fs, work)
        trace_path = os.path.join(work, "trace.txt")
        for scenario in scenarios(big):
            for point in trace_request(setup, scenario, trace_path):
                outcome, problems = cut_at(setup, scenario, point, trace_path)
                cuts += 1
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                for problem in problems:
                    violations.append("%s: %s, cut after %s #%d (%s): %s"
                                      % (kind, scenario.name, point[0], point[1], point[2],
                                         problem))
    finally:
        fs.close()
    summary = ", ".join("%s %d" % item for item in sorted(outcomes.items()))
    print("%s: %d cuts (reply/target: %s)" % (kind, cuts, summary))
    return violations


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--file-systems", default="ext4,xfs")
    parser.add_argument("--big-kib", type=int, default=3072)
    args = parser.parse_args()
    nc.leak_check_off_under_ptrace()
    try:
        check_prerequisites()
    except Skip as reason:
        print("SKIP: %s" % reason)
        return SKIP
    if os.environ.get(PRIVATE_MOUNTS) != "1":
        # Mounts of our own that no other mount namespace copies: a copy
        # made by another process while an image is mounted would keep its
        # shut-down file system alive, and the remount would find it again.
        os.environ[PRIVATE_MOUNTS] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private",
                              sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    signal.alarm(300)  # the whole test; the handler-less alarm ends it loudly
    program = os.path.abspath(args.program)
    work = tempfile.mkdtemp(prefix="refhost-power-cut-")
    started = time.monotonic()
    violations = []
    try:
        for kind in args.file_systems.split(","):
            violations += run_file_system(kind, program, work, args.big_kib * 1024)
        # A cut is the shutdown ioctl, which btrfs refuses (ENOTTY) on the
        # kernels this runs on: its promise is held by filesystem_test.py's
        # start-up record only.
        print("btrfs: not cut: btrfs offers no FS_IOC_SHUTDOWN to cut its power with")
    except Skip as reason:
        print("SKIP: %s" % reason)
        return SKIP
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%.1f s" % (time.monotonic() - started))
    for violation in violations:
        print("VIOLATION " + violation)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
