#!/usr/bin/env python3
"""The data store's copy of running onto startup, through a whole NETCONF
request of nc-reference-host (one session over pipes, the audit file on
the same file system), against the least a durable replace costs in the
same folder: create, write from memory, fsync, rename, fsync the folder.
Both are timed in the same run, interleaved in a random order, at each
size, on ext4 on a loop device and on tmpfs (both made for the run: it
needs root), or on a folder given with --folder.

Prints per file system and size the median time of each, their ratio and
their difference, and the median of a request that the host answers without
its data store (the session's own cost: framing, parse, the pipes). Not a test: nothing fails on a number.

With --program given twice (e.g. a build before and after a change), both
hosts run side by side, each in its own folder of the same file system, and
their requests are interleaved with the floor in the same rounds: one row
per program, the floor and the session shared.

Usage: durable_bench.py --program PATH [--program PATH] [--file-systems ext4,tmpfs]
                        [--sizes 10K,1M,64M] [--folder DIR] [--json FILE]
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
import netconf_pipe as nc  # noqa: E402

ROUNDS = {10 * 1024: 300, 1024 * 1024: 60, 64 * 1024 * 1024: 12}
SEED = 20261213


def parse_size(text):
    units = {"K": 1024, "M": 1024 * 1024, "G": 1024 ** 3}
    if text[-1].upper() in units:
        return int(text[:-1]) * units[text[-1].upper()]
    return int(text)


def size_name(size):
    return "%d MiB" % (size >> 20) if size >= 1 << 20 else "%d KiB" % (size >> 10)


def durable_replace(folder, name, data):
    """The floor: a new file written from memory, synced, renamed over the
    target, and the folder synced."""
    temporary = os.path.join(folder, "." + name + ".floor")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o640)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, os.path.join(folder, name))
    dirfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(dirfd)
    finally:
        os.close(dirfd)


class Host:
    def __init__(self, program, root, work, extra):
        self.datastore = os.path.join(root, "ds")
        os.makedirs(self.datastore, exist_ok=True)
        rules = os.path.join(work, "rules")
        with open(rules, "w") as f:
            f.write("bench :netconf:regexp:copy-config\n")
        argv = [program, "--datastore-dir", self.datastore, "--rules", rules, "--user", "bench",
                "--audit-file", os.path.join(root, "audit.log"), "--idle-timeout", "0"] + extra
        self.client = nc.PipeClient(argv, stderr_path=os.path.join(work, "host.log"), timeout=120)
        self.client.hello()
        self.count = 0

    def copy(self):
        self.count += 1
        reply = self.client.request(self.count, nc.copy_config("running", "startup"))
        if "<ok/>" not in reply:
            raise RuntimeError("copy-config failed: %s" % reply)

    def answer_without_store(self):
        """A request the host answers without its data store: the cost of
        the session itself (framing, parse, reply, the pipes both ways)."""
        self.count += 1
        reply = self.client.request(self.count, "<kill-session><session-id>1</session-id>"
                                    "</kill-session>")
        if "operation-not-supported" not in reply:
            raise RuntimeError("unexpected reply: %s" % reply)

    def close(self):
        self.client.close()


def measure(hosts, size, rounds, rng):
    data = os.urandom(size)
    host = hosts[0]
    for each in hosts:
        durable_replace(each.datastore, "running.xml", data)
    for _ in range(3):  # warm up all
        for each in hosts:
            each.copy()
        durable_replace(host.datastore, "floor.xml", data)
    steps = {"session": host.answer_without_store,
             "floor": lambda: durable_replace(host.datastore, "floor.xml", data)}
    for index, each in enumerate(hosts):
        steps["request%d" % index] = each.copy
    times = {what: [] for what in steps}
    for _ in range(rounds):
        order = list(steps)
        rng.shuffle(order)
        for what in order:
            started = time.perf_counter()
            steps[what]()
            times[what].append(time.perf_counter() - started)
    os.unlink(os.path.join(host.datastore, "floor.xml"))
    return times


def mount(kind, work):
    point = os.path.join(work, "mnt-" + kind)
    os.mkdir(point)
    if kind == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512m", "tmpfs", point], check=True)
        return point, None
    image = os.path.join(work, kind + ".img")
    with open(image, "wb") as f:
        f.truncate(1024 * 1024 * 1024)
    subprocess.run(["mkfs." + kind, "-q", "-F", image], check=True)
    device = subprocess.run(["losetup", "--find", "--show", image], check=True,
                            stdout=subprocess.PIPE, text=True).stdout.strip()
    subprocess.run(["mount", "-t", kind, device, point], check=True)
    return point, device


def unmount(point, device):
    subprocess.run(["umount", point], check=False)
    if device:
        subprocess.run(["losetup", "-d", device], check=False)


def run_on(name, root, args, work, rng):
    rows = []
    hosts = []
    try:
        for index, program in enumerate(args.program):
            folder = root if len(args.program) == 1 else os.path.join(root, "p%d" % index)
            place = work if len(args.program) == 1 else os.path.join(work, "p%d" % index)
            os.makedirs(place, exist_ok=True)
            hosts.append(Host(program, folder, place, args.host_arg))
        for size in args.sizes:
            times = measure(hosts, size, args.rounds or ROUNDS.get(size, 20), rng)
            session, floor = (statistics.median(times[what]) * 1000
                              for what in ("session", "floor"))
            for index, program in enumerate(args.program):
                request = statistics.median(times["request%d" % index]) * 1000
                rows.append({"fs": name, "size": size_name(size), "program": program,
                             "rounds": len(times["floor"]), "request_ms": request,
                             "session_ms": session, "floor_ms": floor,
                             "ratio": request / floor, "extra_ms": request - floor})
                label = "" if len(args.program) == 1 else " (%d)" % index
                print("| %s | %s%s | %d | %.3f | %.3f | %.3f | %.2f | %+.3f |"
                      % (name, size_name(size), label, len(times["floor"]), request, floor,
                         session, request / floor, request - floor), flush=True)
    finally:
        for host in hosts:
            host.close()
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", required=True,
                        help="the host program (twice: compare two builds)")
    parser.add_argument("--file-systems", default="ext4,tmpfs")
    parser.add_argument("--sizes", default="10K,1M,64M")
    parser.add_argument("--rounds", type=int, default=0, help="rounds per size (default: by size)")
    parser.add_argument("--folder", help="measure in this folder instead of mounting")
    parser.add_argument("--host-arg", action="append", default=[],
                        help="a further option of the host (repeat)")
    parser.add_argument("--json")
    args = parser.parse_args()
    args.sizes = [parse_size(s) for s in args.sizes.split(",")]
    args.program = [os.path.abspath(p) for p in args.program]
    rng = random.Random(SEED)
    work = tempfile.mkdtemp(prefix="durable-bench-")
    rows = []
    print("| file system | size | rounds | request ms | floor ms | session ms | ratio |"
          " request - floor ms |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    try:
        if args.folder:
            rows += run_on(args.folder, os.path.abspath(args.folder), args, work, rng)
        else:
            if os.geteuid() != 0:
                sys.exit("mounting ext4 on a loop device and tmpfs needs root; or give --folder")
            for kind in args.file_systems.split(","):
                point, device = mount(kind, work)
                try:
                    rows += run_on(kind, point, args, work, rng)
                finally:
                    unmount(point, device)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
