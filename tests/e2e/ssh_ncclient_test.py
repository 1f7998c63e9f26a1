#!/usr/bin/env python3
"""End to end with clients nobody here wrote: Debian's python3-ncclient talks
NETCONF over SSH (RFC 6242) to Debian's OpenSSH server, which runs the relay
of nc-reference-host as its "netconf" subsystem (the lines of
deploy/sshd_config.d/netconf.conf); the relay joins the session to the
daemon of nc-reference-host, which serves it with the real extension.

The test starts the daemon and then its own sshd on 127.0.0.1 on a free
port, as root, with a throwaway host key and two user keys in a temporary
directory (sshd_harness): the first key logs in as root, the second one as
an OS user made for the test (a member of the socket's group), whom the
rules refuse; that key is forced (authorized_keys command=) onto the relay.
The daemon and the server are stopped by their process ids, the daemon must
exit 0 on SIGTERM, and the user and group are removed when the test ends,
whatever happens.

Usage: ssh_ncclient_test.py --program PATH
Exit 77 (skipped) when not run as root or openssh-server is missing.
"""

import argparse
import logging
import os
import pwd
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sshd_harness  # noqa: E402

ARGS = None
SERVER = None
RUNNING = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<config xmlns="urn:example:config">\n  <system><hostname>node-1</hostname></system>\n'
           "</config>\n")
OLD_STARTUP = '<config xmlns="urn:example:config"><system><hostname>old</hostname></system></config>\n'


class NcclientServer:
    """The node (its daemon) and the sshd of these tests: the first key
    reaches the relay as root, the second one as the OS user `mallory` made
    for the test, whose key is forced onto the relay and whom the rules
    refuse."""

    def __init__(self, workspace, program):
        self.node = workspace.node("node", program)
        self.mallory = workspace.user("mallory")
        # ncclient drops what the relay writes on standard error (its
        # reasons): keep it in a file that a failed run shows.
        self.relay_log = workspace.path("relay.stderr")
        workspace.logs.append(self.relay_log)
        command = self.node.command(self.relay_log)
        self.server = workspace.server(
            "sshd", command, keys=("user", "mallory"),
            users={"mallory": self.mallory}, forced={"mallory": command})
        self.port = self.server.port
        self.datastore = self.node.datastore
        self.log = self.node.log
        self.audit = self.node.audit
        self.sshd_log = self.server.sshd_log
        self.user_key = self.server.key("user")
        self.mallory_key = self.server.key("mallory")


def base10_handler():
    """A device handler that offers base:1.0 only, so that the session stays
    with end-of-message framing."""
    from ncclient.devices.default import DefaultDeviceHandler

    class Base10Only(DefaultDeviceHandler):
        def get_capabilities(self):
            return [c for c in super().get_capabilities()
                    if c != "urn:ietf:params:netconf:base:1.1"]

    return Base10Only


class NetconfOverSsh(unittest.TestCase):
    def setUp(self):
        self.running = os.path.join(SERVER.datastore, "running.xml")
        self.startup = os.path.join(SERVER.datastore, "startup.xml")
        with open(self.running, "w") as f:
            f.write(RUNNING)
        if os.path.exists(self.startup):
            os.remove(self.startup)

    def connect(self, key, base10=False, username="root"):
        from ncclient import manager
        params = {}
        if base10:
            params["device_params"] = {"handler": base10_handler()}
        m = manager.connect(host="127.0.0.1", port=SERVER.port, username=username,
                            key_filename=key, hostkey_verify=False, look_for_keys=False,
                            allow_agent=False, timeout=30, manager_params={"timeout": 30},
                            **params)
        self.addCleanup(lambda: m.connected and m.close_session())
        return m

    def read(self, path):
        with open(path) as f:
            return f.read()

    def framing_of(self, session_id):
        """The framing the program reports for a session, from its log."""
        for line in self.read(SERVER.log).splitlines():
            if "session %s: user" % session_id in line:
                return "chunked" if "chunked (base:1.1)" in line else "end-of-message"
        return None

    def check_operations(self, m):
        from ncclient.operations import RPCError

        self.assertIn("urn:ietf:params:netconf:capability:startup:1.0", m.server_capabilities)
        # A client that locks what it changes (ncclient's locked()).
        with m.locked("startup"):
            reply = m.copy_config(source="running", target="startup")
        self.assertTrue(reply.ok)
        self.assertEqual(self.read(self.startup), RUNNING)

        reply = m.delete_config(target="startup")
        self.assertTrue(reply.ok)
        self.assertFalse(os.path.exists(self.startup))

        # The data store's reason reaches the client in the message.
        with self.assertRaises(RPCError) as missing:
            m.copy_config(source="startup", target="running")
        self.assertEqual(missing.exception.tag, "operation-failed")
        self.assertIn("not found", missing.exception.message)
        self.assertEqual(self.read(self.running), RUNNING)

        with self.assertRaises(RPCError) as refused:
            m.copy_config(source="running", target="running")
        self.assertEqual(refused.exception.tag, "invalid-value")

        with self.assertRaises(RPCError) as malformed:
            m.copy_config(source="running", target="candidate")
        self.assertEqual(malformed.exception.tag, "unknown-element")
        self.assertIn("<bad-element>candidate</bad-element>", malformed.exception.info)
        self.assertFalse(os.path.exists(self.startup))
        self.assertEqual(self.read(self.running), RUNNING)

    def test_base11_chunked_framing(self):
        m = self.connect(SERVER.user_key)
        self.check_operations(m)
        self.assertEqual(self.framing_of(m.session_id), "chunked")

    def test_base10_end_of_message_framing(self):
        m = self.connect(SERVER.user_key, base10=True)
        self.check_operations(m)
        self.assertEqual(self.framing_of(m.session_id), "end-of-message")

    def test_user_refused_by_the_rules_gets_access_denied(self):
        from ncclient.operations import RPCError

        with open(self.startup, "w") as f:
            f.write(OLD_STARTUP)
        m = self.connect(SERVER.mallory_key, username=SERVER.mallory)
        with self.assertRaises(RPCError) as copy:
            m.copy_config(source="running", target="startup")
        self.assertEqual(copy.exception.tag, "access-denied")
        with self.assertRaises(RPCError) as delete:
            m.delete_config(target="startup")
        self.assertEqual(delete.exception.tag, "access-denied")
        self.assertEqual(self.read(self.startup), OLD_STARTUP)
        self.assertEqual(self.read(self.running), RUNNING)
        self.assertIn("opened for user %s" % SERVER.mallory, self.read(SERVER.audit))
        self.assertIn("request refused: user %s, session %s" % (SERVER.mallory, m.session_id),
                      self.read(SERVER.audit))
        # The daemon took the name from the kernel: the relay ran as that user.
        self.assertRegex(self.read(SERVER.log), r"connection of pid \d+ uid %d: user %s, session %s\n"
                         % (pwd.getpwnam(SERVER.mallory).pw_uid, SERVER.mallory, m.session_id))

    def test_audit_names_the_session_user(self):
        m = self.connect(SERVER.user_key)
        m.copy_config(source="running", target="startup")
        audit = [line for line in self.read(SERVER.audit).splitlines()
                 if "Invoke copyConfig(): source: running, target: startup" in line
                 and "session=%s:" % m.session_id in line]
        self.assertEqual(len(audit), 1, self.read(SERVER.audit))
        self.assertIn("root", audit[0])
        self.assertRegex(self.read(SERVER.log),
                         r"connection of pid \d+ uid 0: user root, session %s\n" % m.session_id)


class ManyConnects(unittest.TestCase):
    """ncclient with its debug logging on: its own hello then sometimes goes
    out in chunks (it switches to base:1.1 on our hello before sending its
    own). Every connect must work all the same."""

    CONNECTS = 40

    def test_every_connect_works_with_debug_logging(self):
        from ncclient import manager

        debug_log = open(os.path.join(os.path.dirname(SERVER.log), "ncclient-debug.log"), "w")
        self.addCleanup(debug_log.close)
        handler = logging.StreamHandler(debug_log)
        logger = logging.getLogger("ncclient")
        old_level = logger.level
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        self.addCleanup(lambda: (logger.removeHandler(handler), logger.setLevel(old_level)))
        startup = os.path.join(SERVER.datastore, "startup.xml")
        with open(os.path.join(SERVER.datastore, "running.xml"), "w") as f:
            f.write(RUNNING)
        for attempt in range(self.CONNECTS):
            with self.subTest(attempt=attempt):
                m = manager.connect(host="127.0.0.1", port=SERVER.port, username="root",
                                    key_filename=SERVER.user_key, hostkey_verify=False,
                                    look_for_keys=False, allow_agent=False, timeout=20,
                                    manager_params={"timeout": 20})
                try:
                    self.assertTrue(m.copy_config(source="running", target="startup").ok)
                    self.assertTrue(m.delete_config(target="startup").ok)
                finally:
                    m.close_session()
                self.assertFalse(os.path.exists(startup))
        log = open(SERVER.log).read()
        sys.stderr.write("client hellos that came in chunks: %d of %d\n"
                         % (log.count("hello came in chunks"), self.CONNECTS))


class LateClientHello(unittest.TestCase):
    """ncclient's race made to happen every time: its transport thread
    cannot send until our hello has been taken and the session has switched
    to base:1.1, so the client frames its own hello in chunks. The gate is
    the session's state, not a time: under load our hello may take longer
    than any fixed delay to arrive."""

    def test_chunked_client_hello_is_accepted(self):
        import paramiko
        from ncclient import manager
        from ncclient.transport.session import NetconfBase
        from ncclient.transport.ssh import SSHSession

        sessions = {}
        original_run = SSHSession.run
        original_send_ready = paramiko.Channel.send_ready

        def registering_run(session):
            sessions[id(session._channel)] = session
            return original_run(session)

        def late_send_ready(channel):
            session = sessions.get(id(channel))
            return (session is not None and session._base == NetconfBase.BASE_11
                    and original_send_ready(channel))

        SSHSession.run = registering_run
        paramiko.Channel.send_ready = late_send_ready
        self.addCleanup(setattr, SSHSession, "run", original_run)
        self.addCleanup(setattr, paramiko.Channel, "send_ready", original_send_ready)
        with open(os.path.join(SERVER.datastore, "running.xml"), "w") as f:
            f.write(RUNNING)
        m = manager.connect(host="127.0.0.1", port=SERVER.port, username="root",
                            key_filename=SERVER.user_key, hostkey_verify=False,
                            look_for_keys=False, allow_agent=False, timeout=30,
                            manager_params={"timeout": 30})
        self.addCleanup(lambda: m.connected and m.close_session())
        self.assertTrue(m.copy_config(source="running", target="startup").ok)
        lines = [line for line in open(SERVER.log).read().splitlines()
                 if "session %s: user" % m.session_id in line]
        self.assertEqual(len(lines), 1)
        self.assertIn("the client's hello came in chunks", lines[0])


class RpcWithoutNamespace(unittest.TestCase):
    """ncclient's dispatch of an operation element without a namespace, as
    Ansible's netconf_rpc sends it: taken as base:1.0."""

    def test_copy_and_delete_in_no_namespace(self):
        from ncclient import manager
        from ncclient.xml_ import to_ele
        from ncclient.operations import RPCError

        with open(os.path.join(SERVER.datastore, "running.xml"), "w") as f:
            f.write(RUNNING)
        startup = os.path.join(SERVER.datastore, "startup.xml")
        m = manager.connect(host="127.0.0.1", port=SERVER.port, username="root",
                            key_filename=SERVER.user_key, hostkey_verify=False,
                            look_for_keys=False, allow_agent=False, timeout=30,
                            manager_params={"timeout": 30})
        self.addCleanup(lambda: m.connected and m.close_session())
        m.dispatch(to_ele("<copy-config><target><startup/></target>"
                          "<source><running/></source></copy-config>"))
        self.assertEqual(open(startup).read(), RUNNING)
        m.dispatch(to_ele("<delete-config><target><startup/></target></delete-config>"))
        self.assertFalse(os.path.exists(startup))
        with self.assertRaises(RPCError) as foreign:
            m.dispatch(to_ele('<copy-config xmlns="urn:example:other"><target><startup/>'
                              "</target><source><running/></source></copy-config>"))
        self.assertEqual(foreign.exception.tag, "unknown-namespace")
        self.assertIn("<bad-namespace>urn:example:other</bad-namespace>",
                      foreign.exception.info)
        self.assertFalse(os.path.exists(startup))


def main():
    global ARGS, SERVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    why = sshd_harness.can_run_sshd()
    if why:
        print("skipped: " + why)
        return 77
    workspace = sshd_harness.Workspace("refhost-ssh-")

    def setup():
        global SERVER
        SERVER = NcclientServer(workspace, os.path.abspath(ARGS.program))

    return sshd_harness.run_tests(workspace, 300, setup, [sys.argv[0]] + rest)


if __name__ == "__main__":
    sys.exit(main())
