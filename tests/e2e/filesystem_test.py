#!/usr/bin/env python3
"""The datastore's file system named at start, on real file systems.

For ext4 (and xfs, btrfs, vfat where the kernel and the tools have them) on
loop devices and for a tmpfs, the daemon is started with its datastore there
and stopped once it serves: its start-up record names the file system, a
vfat brings the warning that rename is not atomic, a tmpfs the record that
nothing is kept over a restart, and the others neither. A single session's
copy onto startup works on each. A file system that the kernel or the tools
lack here is skipped with a line that says so.

Exits 77 (skipped) when not root, without loop devices, or when mkfs.ext4
is missing.

Usage: filesystem_test.py --program PATH
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netconf_pipe as nc  # noqa: E402

SKIPPED = 77
NOT_ATOMIC = "whose rename is not atomic"
IN_MEMORY = "kept in memory: no save survives a restart"

# name, how it is made, the name in the start-up record, the records that
# must be there, those that must not.
CASES = [
    ("ext4", ["mkfs.ext4", "-q", "-F"], "ext4 (or ext2/ext3)", [], [NOT_ATOMIC, IN_MEMORY]),
    ("xfs", ["mkfs.xfs", "-q", "-f"], "xfs", [], [NOT_ATOMIC, IN_MEMORY]),
    ("btrfs", ["mkfs.btrfs", "-q", "-f"], "btrfs", [], [NOT_ATOMIC, IN_MEMORY]),
    ("vfat", ["mkfs.vfat"], "FAT (msdos/vfat)", [NOT_ATOMIC], [IN_MEMORY]),
    ("tmpfs", None, "tmpfs", [IN_MEMORY], [NOT_ATOMIC]),
]
OPTIONAL = ("xfs", "btrfs", "vfat")


class Failure(Exception):
    pass


def missing():
    if os.geteuid() != 0:
        return "needs root to mount file systems"
    for tool in ("losetup", "mkfs.ext4", "mount", "umount"):
        if shutil.which(tool) is None:
            return tool + " is not installed (scripts/install-deps.sh installs it)"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices here"
    return None


def unavailable(name, make):
    """Why an optional file system cannot be tried here, or None."""
    if make is None or name not in OPTIONAL:
        return None
    if shutil.which(make[0]) is None:
        return make[0] + " is not installed"
    with open("/proc/filesystems") as f:
        if name not in f.read().split():
            return "the kernel has no " + name
    return None


def mount(work, name, make):
    point = os.path.join(work, name)
    os.mkdir(point)
    if make is None:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", point], check=True)
        return point
    image = os.path.join(work, name + ".img")
    with open(image, "wb") as f:
        f.truncate(320 * 1024 * 1024 if name == "xfs" else 128 * 1024 * 1024)
    subprocess.run(make + [image], check=True, capture_output=True)
    subprocess.run(["mount", "-o", "loop", image, point], check=True)
    return point


def start_and_stop(program, datastore, rules, log):
    """The daemon started on datastore until it serves, then stopped."""
    socket = os.path.join(os.path.dirname(log), "socket")
    daemon = subprocess.Popen([program, "--daemon", "--socket", socket, "--datastore-dir",
                               datastore, "--rules", rules, "--log-file", log,
                               "--log-level", "6"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while " started: " not in read(log):
            if daemon.poll() is not None or time.monotonic() > deadline:
                raise Failure("the daemon did not start:\n" + read(log)[-2000:])
            time.sleep(0.05)
    finally:
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=30)


def copy_once(program, datastore, rules, log):
    client = nc.PipeClient([program, "--datastore-dir", datastore, "--rules", rules,
                            "--user", "tester", "--log-file", log], timeout=30)
    try:
        client.hello([nc.BASE10])
        reply = client.request(1, nc.copy_config("running", "startup"))
        client.close()
    finally:
        client.kill()
    return reply


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def check(program, work, case):
    name, make, record_name, present, absent = case
    reason = unavailable(name, make)
    if reason:
        print("%s: not tried: %s, so what the host promises of %s (its start-up record "
              "and warnings) goes unchecked here" % (name, reason, record_name))
        return
    point = mount(work, name, make)
    try:
        datastore = os.path.join(point, "ds")
        os.mkdir(datastore, 0o700)
        content = b"<config><a>" + name.encode() + b"</a></config>\n"
        with open(os.path.join(datastore, "running.xml"), "wb") as f:
            f.write(content)
        rules = os.path.join(work, "rules")
        log = os.path.join(work, name + ".log")
        start_and_stop(program, datastore, rules, log)
        text = read(log)
        if "datastore %s (%s)" % (datastore, record_name) not in text:
            raise Failure("%s: the start-up record does not name the file system:\n%s"
                          % (name, text[-2000:]))
        for wanted in present:
            if wanted not in text:
                raise Failure("%s: no record '%s':\n%s" % (name, wanted, text[-2000:]))
        for unwanted in absent:
            if unwanted in text:
                raise Failure("%s: a record '%s':\n%s" % (name, unwanted, text[-2000:]))
        reply = copy_once(program, datastore, rules, log)
        with open(os.path.join(datastore, "startup.xml"), "rb") as f:
            if "<ok/>" not in reply or f.read() != content:
                raise Failure("%s: the copy failed: %s" % (name, reply[:400]))
        print("%s: named '%s', records as expected, a copy works" % (name, record_name))
    finally:
        subprocess.run(["umount", point], check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    reason = missing()
    if reason:
        print("skipped: " + reason)
        return SKIPPED
    work = tempfile.mkdtemp(prefix="refhost-fs-")
    try:
        with open(os.path.join(work, "rules"), "w") as f:
            f.write("tester :netconf:regexp:copy-config\n")
        for case in CASES:
            check(args.program, work, case)
        return 0
    except (Failure, subprocess.CalledProcessError, nc.ProtocolError, EOFError) as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
