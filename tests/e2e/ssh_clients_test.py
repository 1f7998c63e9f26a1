#!/usr/bin/env python3
"""End to end with two more clients nobody here wrote, over Debian's OpenSSH
(sshd_harness): sshd runs the relay as the netconf subsystem, the relay
joins the session to the node's daemon, which serves it with the real
extension:

- yangcli (Debian's yangcli 2.13, libssh2 inside) in batch mode with an
  ed25519 key: copy-config, delete-config, close-session.
- a small client program on Debian's libnetconf2 (libnetconf2_client.c)
  with no YANG modules of its own: the library loads ietf-netconf from the
  server by <get-schema> and builds copy-config and delete-config from it;
  what the advertised features do not hold it refuses on its own side.

Usage: ssh_clients_test.py --program PATH [--libnetconf2-client PATH]
Exit 77 (skipped) when not run as root or openssh-server is missing; a
client that is not there fails its tests.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sshd_harness  # noqa: E402

ARGS = None
SERVER = None
NODE = None
RUNNING = '<config xmlns="urn:example:config"><system><hostname>n</hostname></system></config>\n'
# The RFC texts the build serves come from Debian's libyuma-base.
YANG_DIR = "/usr/share/yuma/modules/ietf"


class Node(unittest.TestCase):
    def setUp(self):
        with open(NODE.running, "w") as f:
            f.write(RUNNING)
        if os.path.exists(NODE.startup):
            os.remove(NODE.startup)

    def read(self, path):
        with open(path) as f:
            return f.read()


class Yangcli(Node):
    def setUp(self):
        if not shutil.which("yangcli"):
            self.fail("yangcli is not installed (scripts/install-deps.sh installs it)")
        super().setUp()

    def yangcli(self, script):
        home = tempfile.mkdtemp(prefix="yangcli-home-")
        self.addCleanup(shutil.rmtree, home, True)
        path = os.path.join(home, "script")
        with open(path, "w") as f:
            f.write(script)
        env = dict(os.environ, HOME=home)
        key = SERVER.key("user")
        return subprocess.run(
            ["yangcli", "--server=127.0.0.1", "--ncport=%d" % SERVER.port, "--user=root",
             "--private-key=" + key, "--public-key=" + key + ".pub", "--batch-mode",
             "--run-script=" + path, "--timeout=20", "--log-level=info"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=90)

    def test_copy_delete_and_close_in_batch_mode(self):
        # Several runs: closing right after the <ok/> of close-session made
        # yangcli discard that reply now and then.
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                completed = self.yangcli("copy-config source=running target=startup\n"
                                         "delete-config target=startup\n"
                                         "copy-config source=running target=startup\n"
                                         "close-session\n")
                out = completed.stdout + completed.stderr
                self.assertEqual(completed.returncode, 0, out)
                self.assertIn("ietf-netconf@2011-06-01", out)
                # At connect it reads the served modules from <get> of
                # netconf-state and asks for none that the host lacks.
                self.assertNotIn("<get-schema> for module", out)
                # yangcli still says "no writable target found": there is
                # none (no :candidate, no :writable-running); that only
                # concerns its edit-config default target.
                self.assertNotIn("Discarding", out)
                replies = re.findall(r"RPC OK Reply (\d+) for session", out)
                self.assertEqual(len(replies), 4, out)
                self.assertEqual(self.read(NODE.startup), RUNNING)
                os.remove(NODE.startup)
        log = NODE.read_log()
        self.assertGreaterEqual(log.count(": close-session"), 4)

    def test_save_does_nothing_here(self):
        # yangcli's save maps to commit or to copy-config to startup only
        # with :candidate or :writable-running, which the host has not.
        completed = self.yangcli("save\nclose-session\n")
        out = completed.stdout + completed.stderr
        self.assertEqual(completed.returncode, 0, out)
        self.assertIn("No writable targets supported on this server", out)
        self.assertFalse(os.path.exists(NODE.startup), out)


class Libnetconf2(Node):
    def setUp(self):
        if not ARGS.libnetconf2_client:
            self.fail("the libnetconf2 client is not built: CMake did not find libnetconf2, "
                      "libyang and libssh (scripts/install-deps.sh installs them)")
        super().setUp()

    def client(self, *operations):
        schemas = tempfile.mkdtemp(prefix="libnetconf2-schemas-")
        self.addCleanup(shutil.rmtree, schemas, True)
        key = SERVER.key("user")
        completed = subprocess.run(
            [ARGS.libnetconf2_client, str(SERVER.port), key, key + ".pub", schemas]
            + list(operations),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        stored = sorted(os.listdir(schemas))
        return completed, stored, schemas

    def test_builds_copy_and_delete_from_modules_got_by_get_schema(self):
        completed, stored, schemas = self.client("copy:running:startup", "delete:startup",
                                                 "copy:running:startup")
        out = completed.stdout + completed.stderr
        self.assertEqual(completed.returncode, 0, out)
        self.assertIn("Reading schema from server via get-schema", out)
        # The library kept the module it got: the RFC text we ship.
        self.assertIn("ietf-netconf@2011-06-01.yang", stored, out)
        self.assertEqual(self.read(os.path.join(schemas, "ietf-netconf@2011-06-01.yang")),
                         self.read(os.path.join(YANG_DIR, "ietf-netconf@2011-06-01.yang")))
        replies = re.findall(r"reply (\S+)\n(.*?)\nend\n", completed.stdout, re.S)
        self.assertEqual([r[0] for r in replies],
                         ["copy:running:startup", "delete:startup", "copy:running:startup"], out)
        for operation, xml in replies:
            self.assertIn("<ok/>", xml, operation)
        self.assertEqual(self.read(NODE.startup), RUNNING)
        self.assertIn(": close-session", NODE.read_log())

    def test_refuses_what_the_advertised_features_do_not_hold(self):
        # Without :writable-running and :candidate, validate and commit, the
        # library does not build these; nothing reaches the server.
        with open(NODE.startup, "w") as f:
            f.write("saved\n")
        before = NODE.read_log().count("rpc message-id")
        completed, _, _ = self.client("copy:startup:running", "copy:running:candidate",
                                      "validate:running", "commit")
        out = completed.stdout + completed.stderr
        self.assertEqual(completed.returncode, 0, out)
        self.assertEqual(re.findall(r"^refused (\S+)$", completed.stdout, re.M),
                         ["copy:startup:running", "copy:running:candidate", "validate:running",
                          "commit"], out)
        self.assertEqual(self.read(NODE.running), RUNNING)
        operations = re.findall(r"rpc message-id \S+: (\S+)", NODE.read_log())[before:]
        self.assertNotIn("copy-config", operations)
        self.assertNotIn("validate", operations)
        self.assertNotIn("commit", operations)


def main():
    def ready(args, node, server):
        global ARGS, NODE, SERVER
        ARGS, NODE, SERVER = args, node, server

    return sshd_harness.run_one_node("refhost-clients-", RUNNING, ready)


if __name__ == "__main__":
    sys.exit(main())
