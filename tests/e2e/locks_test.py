#!/usr/bin/env python3
"""The datastores' locks across the daemon's sessions (RFC 6241 sections
7.5 and 7.6), with the real daemon and two sessions through the relay: a
lock is one session's alone, the others' writes into that datastore are
refused before the extension runs, and the lock ends with its session.

Usage: locks_test.py --program PATH
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_test as base  # noqa: E402
import netconf_pipe as nc  # noqa: E402

STARTUP = '<config xmlns="urn:example:config"><hostname>kept</hostname></config>\n'


def lock(target):
    return "<lock><target><%s/></target></lock>" % target


def error_info_session(reply):
    found = re.search(r"<error-info>\s*<session-id>(\d+)</session-id>", reply)
    return int(found.group(1)) if found else None


class Locks(base.DaemonCase):
    rules_text = "%s %s %s %s\n" % (base.ME, base.COPY, base.DELETE, base.AGENT)

    def test_a_lock_is_its_sessions_alone_and_ends_with_it(self):
        with open(self.startup, "w") as f:
            f.write(STARTUP)
        self.start_daemon()
        a, a_id = self.session()
        b, b_id = self.session()

        self.assert_ok(a.request("1", lock("startup")), "1")
        denied = b.request("2", lock("startup"))
        self.assertEqual(nc.error_tag(denied), "lock-denied", denied)
        self.assertEqual(error_info_session(denied), a_id, denied)

        for mid, write in (("3", base.COPY_TO_STARTUP), ("4", base.DELETE_STARTUP)):
            refused = b.request(mid, write)
            self.assertEqual(nc.error_tag(refused), "in-use", refused)
            self.assertIn("session %d (user %s)" % (a_id, base.ME),
                          base.error_message(refused))
        self.assertEqual(self.read(self.startup), STARTUP, "startup is unchanged")
        audit = self.read(self.audit)
        for kind in ("copy-config", "delete-config"):
            self.assertRegex(audit, r"request refused: user %s, session %d, %s into startup: "
                                    r"startup is locked by session %d" % (base.ME, b_id, kind, a_id))

        self.assert_ok(a.request("5", base.COPY_TO_STARTUP), "5")
        self.assertEqual(self.read(self.startup), base.RUNNING)

        # A's connection drops without a word: its lock ends with it.
        a.kill()
        base.wait_until(lambda: "session %d closed" % a_id in self.read(self.audit),
                        what="the end of session A")
        self.assert_ok(b.request("6", lock("startup")), "6")
        self.assert_ok(b.request("7", base.DELETE_STARTUP), "7")
        self.assertFalse(os.path.exists(self.startup))
        self.assertEqual(b.close(), 0)


if __name__ == "__main__":
    base.main(sys.modules[__name__])
