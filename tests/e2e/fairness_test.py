#!/usr/bin/env python3
"""No user, by what it sends, withholds or leaves unread, shuts another out
of the daemon: while one user (an OS user made for the test) stalls in the
middle of a message, leaves its replies unread, queues costly messages,
holds connections mid-hello or fills the daemon with idle sessions, another
user's session is answered and a new session of a third user is served.

Functional assertions with generous bounds (served at all, within seconds,
and with each hostile limit set far longer, so that no time limit of the
daemon's frees the way); small message sizes and budgets keep each case
short. How long the others wait is measured by bench/fairness/, not here.

Usage: fairness_test.py --program PATH
Needs root (it makes the users and their group); skipped otherwise.
"""

import grp
import json
import os
import pwd
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_test  # noqa: E402
import fairness_load as load  # noqa: E402
import netconf_pipe as nc  # noqa: E402

ARGS = None
USERS = None
# Every bound on being served: far above an answer's time on a busy
# machine, far below the limits that would end the hostile load.
SERVED_WITHIN = 10.0
KIB = 1024
# A small budget: the costliest message of --max-message-size 256K needs
# 5.25 MiB of the 8.
SMALL = ("--max-message-size", "256K", "--memory-budget", "8M")
HOSTILE = ["h%d" % i for i in range(9)]


EOM = b"]]>]]>"
HELLO10 = (b'<hello xmlns="urn:ietf:params:xml:ns:netconf:base:1.0"><capabilities>'
           b"<capability>urn:ietf:params:netconf:base:1.0</capability></capabilities></hello>"
           + EOM)


def as_user(name, run):
    """Runs run() in a child process of the user (its uid, its group and the
    socket's group) and returns the child's pid. The child ends with it."""
    entry = pwd.getpwnam(USERS.login(name))
    group = grp.getgrnam(USERS.group).gr_gid
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([group])
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
            run()
            code = 0
        finally:
            os._exit(code)
    return pid


def connect_as(name, path, count=1):
    """count connections made by a process of the user (the kernel names it
    to the daemon), handed to this process to drive."""
    ours, theirs = socket.socketpair()
    with ours, theirs:
        def connect():
            made = []
            for _ in range(count):
                made.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
                made[-1].connect(path)
            socket.send_fds(theirs, [b"x"], [sock.fileno() for sock in made])
            for sock in made:
                sock.close()
        pid = as_user(name, connect)
        theirs.close()
        ours.settimeout(30)
        _, fds, _, _ = socket.recv_fds(ours, 16, count)
        os.waitpid(pid, 0)
    made = [socket.socket(fileno=fd) for fd in fds]
    for sock in made:
        sock.settimeout(30)
    return made


class Raw:
    """A connection on the daemon's socket driven by this process."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def message(self):
        """The next end-of-message framed message, or what came before the end."""
        while EOM not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                text, self.buffer = self.buffer, b""
                return text.decode(errors="replace")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(EOM, 1)
        return text.decode(errors="replace")

    def request(self, mid, operation):
        self.sock.sendall(nc.rpc(mid, operation).encode() + EOM)
        return self.message()

    def close(self):
        self.sock.close()


def established(name, path):
    """A session of the user with its hellos exchanged and a request
    answered; (Raw, session-id)."""
    raw = Raw(connect_as(name, path)[0])
    found = re.search(r"<session-id>(\d+)</session-id>", raw.message())
    if found is None:
        raise AssertionError("no hello from the daemon")
    raw.sock.sendall(HELLO10)
    raw.request("0", daemon_test.get_schema("none"))
    return raw, int(found.group(1))


def connecting_loop(name, path, seconds):
    """A child process of the user that connects in a loop for seconds,
    reads the first bytes and closes; (pid, read end of its counts)."""
    read_end, write_end = os.pipe()

    def loop():
        counts = {"served": 0, "penalty": 0, "other": 0}
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.settimeout(5)
                try:
                    sock.connect(path)
                    first = sock.recv(4096)
                except OSError:
                    first = b""
            kind = ("served" if first.startswith(b"<") else
                    "penalty" if b"opens sessions faster than" in first else "other")
            counts[kind] += 1
        os.write(write_end, json.dumps(counts).encode())

    pid = as_user(name, loop)
    os.close(write_end)
    return pid, read_end


def setUpModule():
    global USERS
    if os.geteuid() != 0:
        return
    USERS = load.OsUsers("ncft", ["honest", "fresh"] + HOSTILE, ARGS.program)


def tearDownModule():
    if USERS is not None:
        USERS.remove()


class Fairness(daemon_test.DaemonCase):
    def setUp(self):
        if USERS is None:
            raise unittest.SkipTest("creating OS users needs root")
        super().setUp()
        self.rules_lines = "".join("%s %s %s %s\n" % (USERS.login(user), daemon_test.COPY,
                                                      daemon_test.DELETE, daemon_test.GET_SCHEMA)
                                   for user in ("honest", "fresh"))
        # The hostile users' costly requests are modules got by get-schema.
        self.rules_lines += "".join("%s %s\n" % (USERS.login(user), daemon_test.GET_SCHEMA)
                                    for user in HOSTILE)
        self.write_rules(self.rules_lines)
        self.loads = []
        self.addCleanup(self.stop_loads)

    def stop_loads(self):
        for item in self.loads:
            item.stop(15)

    def start(self, *extra, level="6"):
        self.start_daemon("--socket-group", USERS.group, *extra, level=level)
        self.base = (ARGS.program, self.socket, USERS, self.work)

    def add(self, kind, **options):
        item = kind(*self.base, **options)
        self.loads.append(item)
        return item

    def honest_session(self):
        """The honest user's session, opened before the hostile load."""
        holder = self.add(load.Load)
        client = holder.relay("honest", timeout=SERVED_WITHIN)
        client.hello10()
        self.assert_ok(client.request("0", load.COPY_TO_STARTUP), "0")
        return client

    def assert_served(self, client, mid):
        """The session's next copy-config is answered <ok/> within the bound."""
        begun = time.monotonic()
        try:
            reply = client.request(mid, load.COPY_TO_STARTUP)
        except (nc.ProtocolError, EOFError) as e:
            self.fail("the honest user's request %s was not answered within %.0f s: %s"
                      % (mid, SERVED_WITHIN, e))
        self.assert_ok(reply, mid)
        return time.monotonic() - begun

    def assert_fresh_served(self):
        fresh = self.add(load.Fresh, user="fresh", deadline=SERVED_WITHIN)
        outcome = fresh.attempt()
        self.assertEqual(outcome, "served", "a new session of another user: hello, "
                         "copy-config, close-session within %.0f s" % SERVED_WITHIN)

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.05)

    def test_a_message_stalled_midway_holds_nobody_up(self):
        # Two messages of most of the size limit need more than the part of
        # the budget beside the costliest message's.
        self.start("--max-message-size", "1M", "--memory-budget", "12M")
        honest = self.honest_session()
        size = 1024 * KIB
        stall = self.add(load.Stall, user="h0", sessions=2, size=size - size // 32, trickle=1.0)
        # Both have begun their message; they may not get to send all of it.
        self.wait_for(lambda: stall.opened == 2, 30, "the stalling sessions")
        time.sleep(1.0)
        self.assert_served(honest, "1")
        self.assert_fresh_served()
        self.assert_served(honest, "2")

    def test_unread_replies_hold_nobody_up(self):
        self.start(*SMALL, "--write-timeout", "60")
        honest = self.honest_session()
        unread = self.add(load.Unread, user="h0", sessions=4, size=64 * KIB)
        # Until the daemon has stopped reading them (their replies wait).
        self.wait_for(lambda: unread.written > 0, 30, "the first requests")
        settle = time.monotonic() + 20
        while unread.blocked_for() < 1.5 and time.monotonic() < settle:
            time.sleep(0.1)
        self.assert_served(honest, "1")
        self.assert_fresh_served()

    def test_a_queue_of_costly_messages_goes_in_turn_with_other_users(self):
        # A budget that holds the parse of a 1 MiB message beside the floors.
        self.start("--max-message-size", "1M", "--memory-budget", "48M")
        honest = self.honest_session()
        message, count = load.costliest_message(1024 * KIB)
        self.assertGreater(count, 200000)
        costly = self.add(load.Costly, user="h0", sessions=8, message=message)
        self.wait_for(lambda: len(costly.replies) >= 8, 120, "the costly messages' replies")
        self.assertNotIn("too-big", costly.tags(), "the message is one the daemon accepts")
        # The other user's request waits for at most the message in progress
        # (one more for replies that cross), not for the whole queue.
        ahead = []
        for mid in ("1", "2", "3", "4", "5"):
            begun = time.monotonic()
            self.assert_served(honest, mid)
            ahead.append(costly.replies_between(begun, time.monotonic()))
        self.assertLessEqual(max(ahead), 3, "costly messages answered while each of the "
                             "honest requests waited: %s" % ahead)

    def test_connections_mid_hello_of_two_users_leave_room_for_a_third(self):
        # The default limits of connections mid-hello; their time limit far
        # longer than the test.
        self.start("--hello-timeout", "120")
        honest = self.honest_session()
        hoard = self.add(load.HelloHoard, users=["h1", "h2"], per_user=8, again=False)
        self.assertTrue(hoard.wait_settled(60), "the hoarding connections were not "
                        "accepted or refused")
        self.assertGreater(hoard.accepted, 0)
        self.assert_fresh_served()
        self.assert_served(honest, "1")

    def test_a_user_without_a_session_gets_one_when_the_daemon_is_full(self):
        # Each user opens its eight at once: all may be mid-hello together.
        self.start("--max-pending-hellos-per-user", "8")
        honest = self.honest_session()
        idle = self.add(load.IdleHold, users=HOSTILE[1:], per_user=8, again=False)
        self.assertTrue(idle.wait_settled(120), "the idle sessions were not accepted or "
                        "refused")
        self.assertGreaterEqual(idle.accepted + 1, 63, "the daemon is full")
        self.assert_fresh_served()
        self.assert_served(honest, "1")

    def hold(self, raws):
        self.addCleanup(lambda: [raw.close() for raw in raws])
        return raws

    def test_a_newcomer_who_cannot_be_served_closes_nobody(self):
        # The daemon is full and its two hello slots are held one per user:
        # closing one of h0's sessions would not let fresh in.
        self.start("--max-sessions-per-user", "64", "--max-pending-hellos", "2",
                   "--hello-timeout", "120", "--max-connection-rate", "0")
        held = self.hold([established("h0", self.socket)[0] for _ in range(62)])
        mid_hello = self.hold([Raw(connect_as(user, self.socket)[0]) for user in ("h1", "h2")])
        for raw in mid_hello:
            self.assertIn("<session-id>", raw.message())
        fresh = self.hold([Raw(connect_as("fresh", self.socket)[0])])[0]
        refusal = fresh.message()
        self.assertNotIn("to make room", self.read(self.log))
        self.assertEqual(refusal, daemon_test.REFUSED + "64 sessions are open, the most the "
                         "daemon serves; try again later\n")
        for index, raw in enumerate(held):
            self.assertIn("<rpc-error", raw.request(str(index), daemon_test.get_schema("none")),
                          "h0's session %d is served still" % index)

    def test_a_session_with_a_request_in_hand_is_not_closed_to_make_room(self):
        self.start("--max-sessions-per-user", "64", "--max-connection-rate", "0")
        busy, busy_id = established("h0", self.socket)
        self.hold([busy])
        # Replies it does not read: the session is left writing one, and its
        # last activity is the oldest of all.
        count = 40
        busy.sock.sendall(b"".join(nc.rpc(str(i), load.GET_MODULE).encode() + EOM
                                   for i in range(count)))
        time.sleep(1.0)
        others = [established("h0", self.socket) for _ in range(63)]
        self.hold([raw for raw, _ in others])
        fresh = self.hold([Raw(connect_as("fresh", self.socket)[0])])[0]
        self.assertIn("<session-id>", fresh.message())
        closed = re.findall(r"session (\d+) of user \S+ closed to make room",
                            self.read(self.log))
        self.assertEqual([int(n) for n in closed], [others[0][1]],
                         "the idlest session without a request in hand, not session %d"
                         % busy_id)
        replies = [busy.message() for _ in range(count)]
        self.assertEqual([daemon_test.message_id(r) for r in replies],
                         [str(i) for i in range(count)], "every request is answered")

    def test_a_user_connecting_in_a_loop_is_refused_for_a_while_and_nobody_else(self):
        # The default level, as a node's journal has it, and the default rate.
        self.start(level=None)
        honest = self.honest_session()

        def written():
            return sum(os.path.getsize(p) for p in (self.log, self.audit)
                       if os.path.exists(p))

        before = written()
        storm_seconds = 10.0
        loops = [connecting_loop("h0", self.socket, storm_seconds) for _ in range(4)]
        time.sleep(2.0)
        self.assert_served(honest, "1")
        self.assert_fresh_served()
        counts = {"served": 0, "penalty": 0, "other": 0}
        for pid, read_end in loops:
            with os.fdopen(read_end) as results:
                for kind, number in json.loads(results.read() or "{}").items():
                    counts[kind] += number
            os.waitpid(pid, 0)
        grown = written() - before
        records = self.read(self.log).count("opened sessions faster than")
        print("storm of 4 loops for %.0f s: %s; log and audit grew by %d bytes, %d penalty "
              "records" % (storm_seconds, counts, grown, records), flush=True)
        self.assertGreater(counts["penalty"], 100, counts)
        # The burst (three seconds' worth of the rate) and nothing after: the
        # rate starts empty when the penalty ends.
        self.assertLessEqual(counts["served"], 31, counts)
        self.assertIn(records, (1, 2), "one record per penalty of 10 s")
        self.assertLess(grown, 64 * KIB)
        self.assert_served(honest, "2")


if __name__ == "__main__":
    daemon_test.main(sys.modules[__name__])
