#!/usr/bin/env python3
"""nc-reference-host under memory pressure, as real processes on real
sockets: many sessions of the daemon sending big messages of the hostile
shapes at once under a small --memory-budget all get their replies; a client
hello over its own limit is refused with a reason; a message that cannot be
kept for want of memory (an address-space limit on the process) is answered
with resource-denied and the session goes on.

Usage: budget_test.py --program PATH
"""

import os
import platform
import re
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_test  # noqa: E402
import netconf_pipe as nc  # noqa: E402

ARGS = None
EOM = b"]]>]]>"
MIB = 1024 * 1024


class SocketClient:
    """A NETCONF session straight on the daemon's socket (base:1.0)."""

    def __init__(self, path, timeout=120.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""

    def receive(self):
        while EOM not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the daemon closed the session: %r" % self.buffer[:200])
            self.buffer += data
        message, self.buffer = self.buffer.split(EOM, 1)
        return message.decode("utf-8", "replace")

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def hello(self):
        self.receive()
        self.send(nc.client_hello([nc.BASE10]).encode() + EOM)

    def close(self):
        self.sock.close()


def shape(kind, size):
    """One <rpc> of about size bytes, of a hostile shape, inside <running>."""
    if kind == "text":
        inner = "<a>" + "x" * size + "</a>"
    elif kind == "name":
        inner = "<" + "n" * size + "/>"
    else:
        piece = ' a%d=""' if kind == "attributes" else ' xmlns:n%d="u"'
        parts, length, i = [], 0, 0
        while length < size:
            parts.append(piece % i)
            length += len(parts[-1])
            i += 1
        inner = "<e" + "".join(parts) + "/>"
    return ("<copy-config><target><startup/></target><source><running>%s</running>"
            "</source></copy-config>" % inner)


class Budget(daemon_test.DaemonCase):
    def test_many_sessions_sending_big_messages_at_once_all_get_replies(self):
        # About one message at the limit in its costliest shape, and a
        # little more: most sessions wait for their turn.
        self.start_daemon("--memory-budget", "44M", "--max-message-size", "1M",
                          "--max-sessions-per-user", "16", "--max-pending-hellos-per-user", "16")
        sessions = 12
        kinds = ["text", "name", "attributes", "declarations"]
        failures = []

        def run(index):
            try:
                client = SocketClient(self.socket)
                client.hello()
                mid = "big-%d" % index
                client.send(nc.rpc(mid, shape(kinds[index % 4], 1000 * 1024)).encode() + EOM)
                reply = client.receive()
                if daemon_test.message_id(reply) != mid:
                    failures.append((mid, reply[:300]))
                client.send(nc.rpc("close", "<close-session/>").encode() + EOM)
                if "<ok/>" not in client.receive():
                    failures.append((index, "close-session"))
                client.close()
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append((index, repr(e)))

        daemon_test.run_at_once(run, sessions, 300)
        self.assertEqual(failures, [])
        log = self.read(self.log)
        # Twelve messages of 1 MiB of one user do not fit its share at once
        # (the floors and a share of 4.4 MiB): as many as fit were read at a
        # time, and all got their replies.
        self.assertIn("memory budget 46137344 bytes", log)
        self.assertNotIn("messages are limited", log)
        self.assertEqual(log.count("closed ("), 0, "audit records go to the audit file")
        daemon_test.wait_until(
            lambda: self.read(self.audit).count("closed (close-session)") == sessions,
            what="every session's closing audit record")
        self.assertEqual(self.stop_daemon(), 0)

    def test_a_budget_below_the_cost_of_the_largest_message_lowers_the_limit(self):
        self.start_daemon("--memory-budget", "8M")
        self.assertIn("messages are limited to that, not 262144 bytes", self.read(self.log))
        client = SocketClient(self.socket)
        client.hello()
        client.send(nc.rpc("big", "<get-config>" + "x" * MIB + "</get-config>").encode() + EOM)
        reply = client.receive()
        self.assertEqual(nc.error_tag(reply), "too-big", reply)
        client.send(nc.rpc("small", "<get-config/>").encode() + EOM)
        self.assertEqual(daemon_test.message_id(client.receive()), "small")
        client.close()
        self.assertEqual(self.stop_daemon(), 0)

    def test_a_pipelined_message_is_answered_while_a_session_of_its_user_trickles(self):
        # Floors of about 88 KiB: one session of the user holds its turn to
        # grow with a big message sent slowly; another sends a 30 KiB
        # request and the first 34 KiB of the next in one write. Its reply
        # comes at once, and both sessions end and give back what they held
        # when the daemon stops.
        self.start_daemon("--memory-budget", "16M")
        trickler = SocketClient(self.socket, timeout=30)
        trickler.hello()
        big = nc.rpc("big", "<get-config>" + "x" * (200 * 1024) + "</get-config>").encode()
        trickler.send(big[:92 * 1024])
        honest = SocketClient(self.socket, timeout=30)
        honest.hello()
        time.sleep(0.3)
        following = nc.rpc("2", "<get-config>" + "y" * (60 * 1024) + "</get-config>").encode()
        started = time.monotonic()
        honest.send(nc.rpc("1", "<get-config>" + "z" * (30 * 1024) + "</get-config>").encode() +
                    EOM + following[:34 * 1024])
        trickler.send(big[92 * 1024:92 * 1024 + 600])
        honest.sock.settimeout(5)
        reply = honest.receive()
        self.assertEqual(daemon_test.message_id(reply), "1", reply[:300])
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(self.stop_daemon(), 0)
        self.assertNotIn("no end after", self.read(self.log))
        trickler.close()
        honest.close()

    def test_a_hello_over_its_limit_is_refused_with_a_reason(self):
        self.start_daemon()
        client = SocketClient(self.socket)
        client.receive()
        # Never ended: refused once it passes 64 KiB, not read to its end.
        client.send(b"<hello xmlns=\"%s\"><capabilities>" % nc.BASE_NS.encode() +
                    b" " * (100 * 1024))
        reply = client.receive()
        self.assertEqual(nc.error_tag(reply), "too-big", reply)
        self.assertIn("hello exceeds the limit of 65536 bytes", reply)
        self.assertEqual(client.sock.recv(100), b"", "the session is closed")
        client.close()
        daemon_test.wait_until(lambda: "closed (protocol failure)" in self.read(self.audit),
                               what="the closing audit record")
        self.assertEqual(self.stop_daemon(), 0)


def instrumented_or_emulated(program):
    """True when an address-space limit cannot be set on the program: built
    with a sanitizer (which reserves terabytes up front) or built for
    another machine (run by an emulator that reserves the guest's space)."""
    with open(program, "rb") as f:
        data = f.read()
    if b"__asan_init" in data or b"__tsan_init" in data:
        return True
    machines = {62: "x86_64", 183: "aarch64", 40: "arm", 3: "i686"}
    machine = machines.get(int.from_bytes(data[18:20], "little"), "?")
    host = platform.machine()
    return not (machine == host or (machine == "arm" and host.startswith("arm")))


class AllocationFailure(unittest.TestCase):
    def setUp(self):
        self.work = daemon_test.tempfile.mkdtemp(prefix="refhost-budget-")
        os.mkdir(os.path.join(self.work, "ds"))
        with open(os.path.join(self.work, "ds", "running.xml"), "w") as f:
            f.write("<config/>\n")
        with open(os.path.join(self.work, "rules"), "w") as f:
            f.write("nobody-here\n")
        self.addCleanup(daemon_test.shutil.rmtree, self.work, True)

    def test_a_message_that_cannot_be_kept_is_answered_and_the_session_goes_on(self):
        if instrumented_or_emulated(ARGS.program):
            self.skipTest("no address-space limit under a sanitizer or an emulator")
        client = nc.PipeClient([ARGS.program, "--datastore-dir", os.path.join(self.work, "ds"),
                                "--rules", os.path.join(self.work, "rules"),
                                "--max-message-size", "1G", "--log-level", "6"],
                               stderr_path=os.path.join(self.work, "stderr"), timeout=120)
        self.addCleanup(client.kill)
        client.hello(capabilities=(nc.BASE10,))
        pid = client.process.pid
        with open("/proc/%d/status" % pid) as f:
            size = int(re.search(r"VmSize:\s+(\d+) kB", f.read()).group(1)) * 1024
        # A little room above what the process has mapped now: a message of
        # 64 MiB cannot be kept, smaller ones can.
        limit = size + 24 * MIB
        resource.prlimit(pid, resource.RLIMIT_AS, (limit, limit))
        reply = client.request("big", "<get-config>" + "x" * (64 * MIB) + "</get-config>")
        self.assertEqual(nc.error_tag(reply), "resource-denied", reply[:400])
        self.assertIn("not enough memory", reply)
        reply = client.request("after", "<get-config><source><running/></source></get-config>")
        self.assertEqual(daemon_test.message_id(reply), "after", reply)
        self.assertIn("<ok/>", client.request("close", "<close-session/>"))
        self.assertEqual(client.close(), 0)
        with open(os.path.join(self.work, "stderr"), errors="replace") as f:
            log = f.read()
        self.assertIn("closed (close-session)", log)


if __name__ == "__main__":
    daemon_test.main(sys.modules[__name__])
