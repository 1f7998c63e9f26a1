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

import os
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
        self.rules_lines = "".join("%s %s %s\n" % (USERS.login(user), daemon_test.COPY,
                                                   daemon_test.DELETE)
                                   for user in ("honest", "fresh"))
        self.write_rules(self.rules_lines)
        self.loads = []
        self.addCleanup(self.stop_loads)

    def stop_loads(self):
        for item in self.loads:
            item.stop(15)

    def start(self, *extra):
        self.start_daemon("--socket-group", USERS.group, *extra)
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


if __name__ == "__main__":
    daemon_test.main(sys.modules[__name__])
