#!/usr/bin/env python3
"""Kills nc-reference-host with SIGKILL in the middle of copies of a large
running datastore onto startup, many times, and checks after each kill that
startup holds exactly the old or exactly the new content: never torn, never
empty, never missing. Kills land at three kinds of moment: while the
temporary is being written (at a random fill level), once it is complete
(sync and rename), and after a random short delay. The temporaries that the
killed processes leave behind must be gone once the next process has
started.

Usage: crash_test.py --program PATH [--iterations N] [--size-mib N]
"""

import argparse
import hashlib
import os
import random
import select
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netconf_pipe as nc  # noqa: E402

TEMP_PREFIX = ".startup.xml.tmp-"
WAIT_SECONDS = 30.0


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write_atomically(path, data):
    temporary = path + ".test-write"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def temporaries(directory):
    return [n for n in os.listdir(directory) if n.startswith(TEMP_PREFIX)]


def temporary_size(directory):
    """Size of the copy's temporary, or None when there is none."""
    for name in temporaries(directory):
        try:
            return os.stat(os.path.join(directory, name)).st_size
        except FileNotFoundError:
            pass
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--iterations", type=int, default=45)
    parser.add_argument("--size-mib", type=int, default=16)
    args = parser.parse_args()

    signal.alarm(600)  # the whole test; the handler-less alarm ends it loudly
    rng = random.Random(20240611)
    work = tempfile.mkdtemp(prefix="refhost-crash-")
    try:
        datastore = os.path.join(work, "ds")
        os.mkdir(datastore)
        rules = os.path.join(work, "rules")
        with open(rules, "w") as f:
            f.write("tester :netconf:regexp:copy-config\n")
        running = os.path.join(datastore, "running.xml")
        startup = os.path.join(datastore, "startup.xml")
        new = os.urandom(args.size_mib * 1024 * 1024)
        old = os.urandom(len(new) // 3 + 123)
        write_atomically(running, new)
        new_digest = hashlib.sha256(new).hexdigest()
        old_digest = hashlib.sha256(old).hexdigest()
        argv = [args.program, "--datastore-dir", datastore, "--rules", rules, "--user", "tester"]
        log = os.path.join(work, "stderr.log")

        outcomes = {"old": 0, "new": 0}
        killed_mid_write = 0
        stale_seen = 0
        for iteration in range(args.iterations):
            write_atomically(startup, old)
            client = nc.PipeClient(argv, stderr_path=log, timeout=WAIT_SECONDS)
            try:
                client.hello([nc.BASE10])
                left = temporaries(datastore)
                if left:
                    raise AssertionError("iteration %d: stale temporaries after start-up: %s"
                                         % (iteration, left))
                client.send(nc.rpc(iteration, nc.copy_config("running", "startup")))
                mode = iteration % 3
                deadline = time.monotonic() + WAIT_SECONDS
                if mode == 0:
                    # While the temporary is being written.
                    threshold = rng.randint(1, len(new) - 1)
                    while True:
                        size = temporary_size(datastore)
                        if size is not None and size >= threshold:
                            if size < len(new):
                                killed_mid_write += 1
                            break
                        if select.select([client.process.stdout], [], [], 0)[0]:
                            break  # replied before the threshold was seen
                        if time.monotonic() > deadline:
                            raise AssertionError("iteration %d: copy did not progress" % iteration)
                elif mode == 1:
                    # Once the temporary is complete: sync, rename, directory sync.
                    while True:
                        size = temporary_size(datastore)
                        if size == len(new):
                            break
                        if select.select([client.process.stdout], [], [], 0)[0]:
                            break
                        if time.monotonic() > deadline:
                            raise AssertionError("iteration %d: copy did not progress" % iteration)
                else:
                    time.sleep(rng.uniform(0, 0.05))
            finally:
                client.kill()
            if temporaries(datastore):
                stale_seen += 1
            if not os.path.exists(startup):
                raise AssertionError("iteration %d: startup is missing after the kill" % iteration)
            found = digest(startup)
            if found == old_digest:
                outcomes["old"] += 1
            elif found == new_digest:
                outcomes["new"] += 1
            else:
                raise AssertionError("iteration %d: startup is torn (%d bytes, neither old nor new)"
                                     % (iteration, os.path.getsize(startup)))

        # A run that is not killed completes the copy and clears what the
        # killed ones left.
        write_atomically(startup, old)
        client = nc.PipeClient(argv, stderr_path=log, timeout=WAIT_SECONDS)
        try:
            client.hello([nc.BASE10])
            reply = client.request("final", nc.copy_config("running", "startup"))
            if "<ok/>" not in reply:
                raise AssertionError("final copy failed: %s" % reply)
            if client.close() != 0:
                raise AssertionError("final run did not exit cleanly")
        finally:
            client.kill()
        if digest(startup) != new_digest:
            raise AssertionError("final copy did not give the new content")
        if temporaries(datastore):
            raise AssertionError("temporaries left after a clean run: %s" % temporaries(datastore))

        print("iterations: %d, startup old: %d, new: %d, killed while writing: %d, "
              "kills that left a temporary: %d"
              % (args.iterations, outcomes["old"], outcomes["new"], killed_mid_write, stale_seen))
        # Without kills inside the copy the test would prove nothing.
        if killed_mid_write == 0 or stale_seen == 0:
            raise AssertionError("no kill landed inside a copy; the test did not exercise it")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
