#!/usr/bin/env python3
"""A client that gets no service learns why, in NETCONF, over Debian's
OpenSSH (sshd_harness): the relay that sshd runs as the netconf subsystem
answers with a server hello and, to the client's first request, an
<rpc-error> that names the cause, when

- the node's daemon is not running (its socket is not there), or
- the daemon refuses the connection: the user has as many sessions open as
  --max-sessions-per-user (1 here; the test holds one session open).

Each client nobody here wrote must show the cause: ncclient (the
RPCError's message), yangcli, the libnetconf2 client (libnetconf2_client.c)
and Ansible (ansible.netcommon.netconf_rpc). The relay's record of the
refusal reaches syslog with the user and the client's address: when
/dev/log is not there the test listens on it itself for the run; when it is
(a journal), the journal is read.

With --show the test prints what each client shows for each case instead of
checking it (for comparing one build with another).

Usage: ssh_refusal_test.py --program PATH [--libnetconf2-client PATH] [--show]
Exit 77 (skipped) when not run as root or openssh-server is missing; a
client that is not there fails its tests.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sshd_harness  # noqa: E402

ARGS = None
CASES = {}
HELD = None
SYSLOG = None
RUNNING = '<config xmlns="urn:example:config"><system><hostname>n</hostname></system></config>\n'


class Case:
    """A node and its sshd, and the text the client must show."""

    def __init__(self, node, server, cause, logged=None):
        self.node = node
        self.server = server
        self.cause = cause
        # What the relay's syslog record says (with the system's own word).
        self.logged = logged or cause


class SyslogListener:
    """Records sent to /dev/log while the test runs, when no syslog daemon
    or journal owns it."""

    def __init__(self):
        self.records = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            self.records.append(data.decode("utf-8", "replace"))

    def text(self):
        return "\n".join(self.records)

    def close(self):
        self.sock.close()
        os.unlink("/dev/log")


def syslog_text(since):
    if SYSLOG is not None:
        return SYSLOG.text()
    if not shutil.which("journalctl"):
        raise AssertionError("/dev/log belongs to a syslog daemon without a journal: the "
                             "test cannot read the relay's records")
    done = subprocess.run(["journalctl", "--no-pager", "-o", "cat", "--since", since,
                           "-t", "nc-reference-host"], capture_output=True, text=True,
                          timeout=30)
    return done.stdout


# What each client shows: (exit status, the text it printed or raised).

def ncclient(case):
    from ncclient import manager
    try:
        m = manager.connect(host="127.0.0.1", port=case.server.port, username="root",
                            key_filename=case.server.key("user"), hostkey_verify=False,
                            look_for_keys=False, allow_agent=False, timeout=30,
                            manager_params={"timeout": 30})
    except Exception as error:  # what the client shows
        return 1, "connect: %s: %s" % (type(error).__name__, error)
    try:
        m.copy_config(source="running", target="startup")
        return 0, "copy-config: ok"
    except Exception as error:
        return 1, "copy-config: %s: %s" % (type(error).__name__, error)


def yangcli(case):
    if not shutil.which("yangcli"):
        raise unittest.SkipTest("yangcli is not installed") if ARGS.show else AssertionError(
            "yangcli is not installed (scripts/install-deps.sh installs it)")
    home = tempfile.mkdtemp(prefix="yangcli-home-")
    try:
        script = os.path.join(home, "script")
        with open(script, "w") as f:
            f.write("copy-config source=running target=startup\n")
        key = case.server.key("user")
        done = subprocess.run(
            ["yangcli", "--server=127.0.0.1", "--ncport=%d" % case.server.port, "--user=root",
             "--private-key=" + key, "--public-key=" + key + ".pub", "--batch-mode",
             "--run-script=" + script, "--timeout=20", "--log-level=info"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            env=dict(os.environ, HOME=home), timeout=90)
        return done.returncode, done.stdout + done.stderr
    finally:
        shutil.rmtree(home, True)


def libnetconf2(case):
    if not ARGS.libnetconf2_client:
        raise AssertionError("the libnetconf2 client is not built: CMake did not find "
                             "libnetconf2, libyang and libssh")
    schemas = tempfile.mkdtemp(prefix="libnetconf2-schemas-")
    try:
        key = case.server.key("user")
        done = subprocess.run(
            [ARGS.libnetconf2_client, str(case.server.port), key, key + ".pub", schemas,
             "copy:running:startup"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr
    finally:
        shutil.rmtree(schemas, True)


def ansible(case):
    home = tempfile.mkdtemp(prefix="ansible-home-")
    try:
        inventory = os.path.join(home, "inventory.ini")
        with open(inventory, "w") as f:
            f.write("[netconf_nodes]\nnode ansible_host=127.0.0.1 ansible_port=%d "
                    "ansible_ssh_private_key_file=%s\n\n[netconf_nodes:vars]\n"
                    "ansible_connection=ansible.netcommon.netconf\n"
                    "ansible_network_os=default\nansible_user=root\n"
                    "ansible_python_interpreter=/usr/bin/python3\n"
                    % (case.server.port, case.server.key("user")))
        env = dict(os.environ, HOME=home, ANSIBLE_HOST_KEY_CHECKING="False",
                   ANSIBLE_PARAMIKO_HOST_KEY_CHECKING="False",
                   ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"),
                   ANSIBLE_PERSISTENT_CONTROL_PATH_DIR=os.path.join(home, "pc"),
                   ANSIBLE_NOCOLOR="1")
        done = subprocess.run(
            ["ansible", "-i", inventory, "netconf_nodes", "-m", "ansible.netcommon.netconf_rpc",
             "-a", "rpc=copy-config xmlns=urn:ietf:params:xml:ns:netconf:base:1.0 "
             "content='<target><startup/></target><source><running/></source>'"],
            capture_output=True, text=True, env=env, cwd=home, timeout=120)
        return done.returncode, done.stdout + done.stderr
    finally:
        shutil.rmtree(home, True)


CLIENTS = {"ncclient": ncclient, "yangcli": yangcli, "libnetconf2": libnetconf2,
           "ansible": ansible}


class ClientsLearnWhy(unittest.TestCase):
    def check(self, client, case_name):
        case = CASES[case_name]
        started = time.strftime("%Y-%m-%d %H:%M:%S")
        status, shown = CLIENTS[client](case)
        if ARGS.show:
            print("=== %s, %s: exit %d\n%s\n" % (client, case_name, status, shown.strip()[-3000:]),
                  flush=True)
            return
        if client == "yangcli":
            # Its batch mode exits 0 whatever a request got.
            self.assertIn("RPC Error Reply", shown)
        elif client == "libnetconf2":
            # It loads the server's modules with <get-schema> first; then its
            # request gets the reply with the rpc-error, which it prints (it
            # exits 0 when every request got a reply, whatever the reply).
            self.assertIn("reply copy:running:startup\n", shown)
            self.assertIn("<rpc-error>", shown)
        else:
            self.assertNotEqual(status, 0, shown)
        self.assertIn(case.cause, shown)
        self.assertFalse(os.path.exists(case.node.startup), shown)
        # The node's syslog has the cause, the user and the client's address.
        deadline = time.monotonic() + 5
        while True:
            logged = [line for line in syslog_text(started).splitlines() if case.logged in line]
            if logged or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertTrue(logged, "no syslog record with %r" % case.logged)
        self.assertTrue(any("user root" in line and "from 127.0.0.1 port" in line
                            for line in logged), logged)

    def test_ncclient(self):
        for case in CASES:
            with self.subTest(case=case):
                self.check("ncclient", case)

    def test_yangcli(self):
        for case in CASES:
            with self.subTest(case=case):
                self.check("yangcli", case)

    def test_libnetconf2(self):
        for case in CASES:
            with self.subTest(case=case):
                self.check("libnetconf2", case)

    def test_ansible(self):
        for case in CASES:
            with self.subTest(case=case):
                self.check("ansible", case)


def main():
    global ARGS, SYSLOG
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--libnetconf2-client", default="")
    parser.add_argument("--show", action="store_true")
    ARGS, rest = parser.parse_known_args()
    why = sshd_harness.can_run_sshd()
    if why:
        print("skipped: " + why)
        return 77
    workspace = sshd_harness.Workspace("refhost-refusal-")

    def setup():
        global HELD, SYSLOG
        program = os.path.abspath(ARGS.program)
        if not os.path.exists("/dev/log"):
            SYSLOG = SyslogListener()
        # A node without a daemon: its socket is not there.
        stopped = sshd_harness.HostNode(workspace.path("stopped"), program, running=RUNNING)
        server = workspace.server("stopped-sshd", stopped.command())
        CASES["daemon not running"] = Case(
            stopped, server, "the NETCONF daemon at %s is not running" % stopped.socket,
            "cannot reach the NETCONF daemon at %s: No such file or directory" % stopped.socket)
        # A node whose daemon serves one session per user, with one held.
        full = workspace.node("full", program, running=RUNNING,
                              daemon_args=["--max-sessions-per-user", "1"])
        server = workspace.server("full-sshd", full.command())
        CASES["user at the session cap"] = Case(
            full, server, "user root has 1 sessions open, the most allowed per user")
        from ncclient import manager
        HELD = manager.connect(host="127.0.0.1", port=server.port, username="root",
                               key_filename=server.key("user"), hostkey_verify=False,
                               look_for_keys=False, allow_agent=False, timeout=30)

    try:
        return sshd_harness.run_tests(workspace, 500, setup, [sys.argv[0]] + rest)
    finally:
        if SYSLOG is not None:
            SYSLOG.close()


if __name__ == "__main__":
    sys.exit(main())
