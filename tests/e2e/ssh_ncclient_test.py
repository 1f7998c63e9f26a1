#!/usr/bin/env python3
"""End to end with clients nobody here wrote: Debian's python3-ncclient talks
NETCONF over SSH (RFC 6242) to Debian's OpenSSH server, which runs the relay
of nc-reference-host as its "netconf" subsystem (the lines of
deploy/sshd_config.d/netconf.conf); the relay joins the session to the
daemon of nc-reference-host, which serves it with the real extension.

The test starts the daemon and its own sshd on 127.0.0.1 on a free port, as
root, with a throwaway host key and two user keys in a temporary directory:
the first key logs in as root, the second one as an OS user made for the
test, whom the rules refuse; its key is forced (authorized_keys command=)
onto the relay. The daemon and the server are stopped by their process ids
and the user is removed when the test ends, whatever happens.

Usage: ssh_ncclient_test.py --program PATH
Exit 77 (skipped) when not run as root.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
SERVER = None
DEPLOY_SSHD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy",
                           "sshd_config.d", "netconf.conf")
RUNNING = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<config xmlns="urn:example:config">\n  <system><hostname>node-1</hostname></system>\n'
           "</config>\n")
OLD_STARTUP = '<config xmlns="urn:example:config"><system><hostname>old</hostname></system></config>\n'


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SshServer:
    """A throwaway sshd with the program as netconf subsystem."""

    def __init__(self, program):
        self.dir = tempfile.mkdtemp(prefix="refhost-ssh-")
        self.process = None
        self.datastore = os.path.join(self.dir, "ds")
        os.mkdir(self.datastore)
        self.rules = os.path.join(self.dir, "rules")
        with open(self.rules, "w") as f:
            f.write("# requester actions...\n"
                    "root :netconf:regexp:copy-config :netconf:regexp:delete-config\n")
        self.log = os.path.join(self.dir, "host.log")
        self.audit = os.path.join(self.dir, "audit.log")
        self.sshd_log = os.path.join(self.dir, "sshd.log")
        keygen = lambda path: subprocess.run(
            ["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path],
            check=True, timeout=30)
        host_key = os.path.join(self.dir, "host_key")
        self.user_key = os.path.join(self.dir, "user_key")
        self.mallory_key = os.path.join(self.dir, "mallory_key")
        for path in (host_key, self.user_key, self.mallory_key):
            keygen(path)
        self.daemon = None
        self.mallory = None
        self._start_daemon(program)
        command = self._relay_command(program)
        with open(os.path.join(self.dir, "authorized_keys"), "w") as f:
            f.write(open(self.user_key + ".pub").read())
            f.write('command="%s",restrict %s'
                    % (command, open(self.mallory_key + ".pub").read()))
        os.makedirs("/run/sshd", exist_ok=True)
        self.port = None
        for _ in range(3):
            port = free_port()
            config = os.path.join(self.dir, "sshd_config")
            with open(config, "w") as f:
                f.write("\n".join([
                    "Port %d" % port,
                    "ListenAddress 127.0.0.1",
                    "HostKey %s" % host_key,
                    "PidFile %s" % os.path.join(self.dir, "sshd.pid"),
                    "AuthorizedKeysFile %s" % os.path.join(self.dir, "authorized_keys"),
                    "UsePAM no",
                    "StrictModes no",
                    "PermitRootLogin prohibit-password",
                    "PubkeyAuthentication yes",
                    "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no",
                    "LogLevel VERBOSE",
                    "Subsystem netconf %s" % self._relay_command(program),
                    ""]))
            log = open(self.sshd_log, "ab")
            self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            log.close()
            if self._wait_for(port):
                self.port = port
                return
            self.stop()
        raise RuntimeError("sshd did not start:\n" + open(self.sshd_log).read())

    def _wait_for(self, port):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    if s.recv(4).startswith(b"SSH-"):
                        return True
            except OSError:
                time.sleep(0.1)
        return False

    def _start_daemon(self, program):
        """The daemon before sshd; a group for its socket and an OS user in
        it (the user's name is whom the rules are asked about)."""
        os.chmod(self.dir, 0o755)
        tag = "%d" % (os.getpid() % 100000)
        self.group = "ncssh" + tag
        self.mallory = "ncmallory" + tag
        subprocess.run(["groupadd", self.group], check=True, timeout=30)
        # A shell for sshd to run the command with, and an unlocked account
        # without a password (UsePAM no refuses locked ones).
        subprocess.run(["useradd", "-M", "-N", "-s", "/bin/sh", "-G", self.group, "-p", "*",
                        self.mallory], check=True, timeout=30)
        self.socket = os.path.join(self.dir, "netconf.sock")
        daemon_log = open(os.path.join(self.dir, "daemon.stderr"), "ab")
        self.daemon = subprocess.Popen(
            [program, "--daemon", "--socket", self.socket, "--socket-group", self.group,
             "--datastore-dir", self.datastore, "--rules", self.rules, "--log-file", self.log,
             "--audit-file", self.audit, "--log-level", "6"],
            stdin=subprocess.DEVNULL, stdout=daemon_log, stderr=daemon_log)
        daemon_log.close()
        deadline = time.monotonic() + 15
        while not os.path.exists(self.socket):
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the daemon did not start:\n" +
                                   open(os.path.join(self.dir, "daemon.stderr")).read())
            time.sleep(0.05)

    def _relay_command(self, program):
        """The subsystem command of deploy/sshd_config.d/netconf.conf, with
        this build's program and this test's socket."""
        lines = open(DEPLOY_SSHD).read().splitlines()
        subsystem = [line.split(None, 2)[2] for line in lines
                     if line.startswith("Subsystem") and line.split()[1] == "netconf"]
        if len(subsystem) != 1:
            raise RuntimeError("no netconf subsystem in " + DEPLOY_SSHD)
        words = subsystem[0].split()
        words[0] = program
        words[words.index("--socket") + 1] = self.socket
        return " ".join(words)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None

    def cleanup(self):
        self.stop()
        if self.daemon is not None and self.daemon.poll() is None:
            os.kill(self.daemon.pid, signal.SIGTERM)
            try:
                self.daemon.wait(30)
            except subprocess.TimeoutExpired:
                os.kill(self.daemon.pid, signal.SIGKILL)
                self.daemon.wait()
        if self.mallory is not None:
            # The user's last sshd process may still be on its way out.
            for _ in range(40):
                if subprocess.run(["userdel", self.mallory], capture_output=True,
                                  timeout=30).returncode != 8:
                    break
                time.sleep(0.25)
            subprocess.run(["groupdel", self.group], timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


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

    def test_audit_names_the_session_user(self):
        m = self.connect(SERVER.user_key)
        m.copy_config(source="running", target="startup")
        audit = [line for line in self.read(SERVER.audit).splitlines()
                 if "Invoke copyConfig(): source: running, target: startup" in line
                 and "session=%s:" % m.session_id in line]
        self.assertEqual(len(audit), 1, self.read(SERVER.audit))
        self.assertIn("root", audit[0])


def main():
    global ARGS, SERVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("skipped: the test runs its own sshd and logs in as root")
        return 77
    signal.alarm(300)
    SERVER = SshServer(os.path.abspath(ARGS.program))
    try:
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
        if not program.result.wasSuccessful():
            sys.stderr.write("--- sshd log ---\n%s\n--- daemon log ---\n%s\n"
                             % (open(SERVER.sshd_log).read(), open(SERVER.log).read()
                                if os.path.exists(SERVER.log) else ""))
        return 0 if program.result.wasSuccessful() else 1
    finally:
        SERVER.cleanup()


if __name__ == "__main__":
    sys.exit(main())
