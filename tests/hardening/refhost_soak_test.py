#!/usr/bin/env python3
"""Soak test of nc-reference-host: one session over standard input and
output receives thousands of requests that are refused (messages with a
document type declaration, among them entity bombs; messages over the size
limit; text that is not well-formed XML; requests that the extension's rules
refuse), with an ordinary copy now and then. Every request gets its answer,
the ordinary copies keep succeeding, the session ends cleanly, and the
resident memory of the process (VmRSS of /proc/<pid>/status) does not grow
once the first rounds have warmed the allocator up: a refused request leaves
nothing behind.

Under a sanitizer the memory check is skipped (the sanitizer's allocator
keeps freed memory in quarantine); its own leak check at exit takes over.

Usage: refhost_soak_test.py --program PATH
"""

import argparse
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import netconf_pipe as nc  # noqa: E402

ARGS = None
MAX_MESSAGE = 64 * 1024
ROUNDS = 1000
# Growth of the resident memory allowed after the warm-up: allocator
# noise. A leak of half a kilobyte per refused request exceeds it.
ALLOWED_GROWTH_KB = 1024


def billion_laughs():
    dtd = '<!DOCTYPE rpc [<!ENTITY l0 "lol">'
    for level in range(1, 10):
        dtd += '<!ENTITY l%d "%s">' % (level, ("&l%d;" % (level - 1)) * 10)
    return dtd + "]>"


def refused_messages(round_number):
    """(message text, expected error-tag) of one round."""
    rs = nc.copy_config("running", "startup")
    mid = "r%d" % round_number
    return [
        # A document type declaration: refused before anything is parsed.
        ('<?xml version="1.0"?><!DOCTYPE rpc [<!ENTITY e "x">]>' + nc.rpc(mid + "-dtd", rs),
         "malformed-message"),
        (billion_laughs() + nc.rpc(mid + "-laughs", nc.copy_config("running", "startup")
                                    .replace("<running/>", "<running>&l9;</running>")),
         "malformed-message"),
        ('<!DOCTYPE rpc SYSTEM "file:///etc/passwd">' + nc.rpc(mid + "-extdtd", rs),
         "malformed-message"),
        # Over the size limit: discarded as it arrives.
        (nc.rpc(mid + "-big", rs.replace("<running/>",
                                         "<running>" + "x" * (MAX_MESSAGE + 1000) + "</running>")),
         "too-big"),
        # Not well-formed.
        (nc.rpc(mid + "-broken", "<copy-config><target><startup/></target>"), "malformed-message"),
        (b'<rpc message-id="%s-utf8" xmlns="%s"><copy-config>\xff\xc3\x28</copy-config></rpc>'
         % (mid.encode(), nc.BASE_NS.encode()), "malformed-message"),
        # Well-formed, refused by the extension's rules.
        (nc.rpc(mid + "-same", nc.copy_config("running", "running")), "invalid-value"),
        # Nested to the host's default depth limit (<rpc> at depth 1): the
        # extension's rules refuse it.
        (nc.rpc(mid + "-deep", "<copy-config><target>" + "<a>" * 253 + "</a>" * 253 +
                "</target><source><running/></source></copy-config>"), "unknown-element"),
        # Deeper than the limit: refused by the host before the extension.
        (nc.rpc(mid + "-deeper", "<copy-config><target>" + "<a>" * 2000 + "</a>" * 2000 +
                "</target><source><running/></source></copy-config>"), "too-big"),
    ]


def send(client, message):
    """Sends one message, text or raw bytes, in the session's framing."""
    data = message if isinstance(message, bytes) else message.encode()
    if client.chunked:
        client.write(b"\n#%d\n" % len(data) + data + b"\n##\n")
    else:
        client.write(data + nc.EOM)


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for process %d" % pid)


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as maps:
        text = maps.read()
    return any(name in text for name in ("libasan", "libtsan", "libclang_rt.asan",
                                         "libclang_rt.tsan"))


class Soak(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="refhost-soak-")
        self.addCleanup(shutil.rmtree, self.work, True)
        datastore = os.path.join(self.work, "ds")
        os.mkdir(datastore)
        with open(os.path.join(datastore, "running.xml"), "w") as f:
            f.write("<config/>\n")
        rules = os.path.join(self.work, "rules")
        with open(rules, "w") as f:
            f.write("alice :netconf:regexp:copy-config :netconf:regexp:delete-config\n")
        self.argv = [ARGS.program, "--datastore-dir", datastore, "--rules", rules,
                     "--user", "alice", "--max-message-size", str(MAX_MESSAGE),
                     "--log-file", os.path.join(self.work, "log"),
                     "--audit-file", os.path.join(self.work, "audit")]

    def soak(self, capabilities):
        client = nc.PipeClient(self.argv, stderr_path=os.path.join(self.work, "stderr"),
                               timeout=60)
        self.addCleanup(client.kill)
        client.hello(capabilities)
        pid = client.process.pid
        check_memory = not sanitized(pid)

        warm_kb = None
        for round_number in range(ROUNDS):
            for message, tag in refused_messages(round_number):
                send(client, message)
                reply = client.receive()
                self.assertEqual(nc.error_tag(reply), tag, "round %d: %r\n%s"
                                 % (round_number, message[:120], reply[:400]))
            if round_number % 20 == 0:
                reply = client.request("ok-%d" % round_number,
                                       nc.copy_config("running", "startup"))
                self.assertIn("<ok/>", reply, reply)
            if round_number == ROUNDS // 4:
                warm_kb = resident_kb(pid)
        end_kb = resident_kb(pid)

        self.assertIn("<ok/>", client.request("last", nc.copy_config("running", "startup")))
        client.send(nc.rpc("close", "<close-session/>"))
        self.assertIn("<ok/>", client.receive())
        self.assertEqual(client.close(), 0, "the session did not end cleanly")

        print("%s: VmRSS %d kB after %d rounds, %d kB after %d rounds (%d requests)%s"
              % ("chunked" if nc.BASE11 in capabilities else "end-of-message", warm_kb,
                 ROUNDS // 4 + 1, end_kb, ROUNDS,
                 ROUNDS * len(refused_messages(0)), "" if check_memory else ", sanitizer build"),
              file=sys.stderr)
        if check_memory:
            self.assertLessEqual(end_kb - warm_kb, ALLOWED_GROWTH_KB,
                                 "resident memory grew from %d kB to %d kB" % (warm_kb, end_kb))

    def test_end_of_message_framing(self):
        self.soak((nc.BASE10,))

    def test_chunked_framing(self):
        self.soak((nc.BASE10, nc.BASE11))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
