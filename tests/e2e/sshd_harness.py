"""Throwaway OpenSSH servers on 127.0.0.1 that run the reference host as
their "netconf" subsystem, for the end-to-end tests with real clients.

Two parts:
- HostNode: the files of one node (datastore directory, rules file, log and
  audit files) and the command that serves a NETCONF session for it.
  HostNode.command() is the one place that says how sshd reaches the
  program; every client test goes through it.
- SshServer: an sshd started as root with a throwaway ed25519 host key, on a
  free port, with user keys of its own (some of them forced onto a command
  in authorized_keys). Stopped by its process id.
"""

import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time

FULL_RULES = ("# requester actions...\n"
              "root :netconf:regexp:copy-config :netconf:regexp:delete-config\n")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_run_sshd():
    """Why an sshd cannot be run here, or None."""
    if os.geteuid() != 0:
        return "the test runs its own sshd and logs in as root"
    if not os.path.exists("/usr/sbin/sshd"):
        return "openssh-server is not installed"
    return None


class HostNode:
    """One node: its datastore, rules and logs in a directory of its own."""

    def __init__(self, directory, rules=FULL_RULES, running=None):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.datastore = os.path.join(directory, "ds")
        os.makedirs(self.datastore, exist_ok=True)
        self.rules = os.path.join(directory, "rules")
        with open(self.rules, "w") as f:
            f.write(rules)
        if running is not None:
            with open(os.path.join(self.datastore, "running.xml"), "w") as f:
                f.write(running)
        self.log = os.path.join(directory, "host.log")
        self.audit = os.path.join(directory, "audit.log")

    @property
    def running(self):
        return os.path.join(self.datastore, "running.xml")

    @property
    def startup(self):
        return os.path.join(self.datastore, "startup.xml")

    def command(self, program, *extra):
        """The command line that serves one NETCONF session of this node on
        standard input and output."""
        words = [program, "--datastore-dir", self.datastore, "--rules", self.rules,
                 "--log-file", self.log, "--audit-file", self.audit, "--log-level", "6"]
        words += list(extra)
        return " ".join(shlex.quote(w) for w in words)

    def read_log(self):
        return open(self.log).read() if os.path.exists(self.log) else ""


class SshServer:
    """A throwaway sshd with `subsystem` as its netconf subsystem.

    keys: names of the user keys to make (all log in as root); forced: key
    name -> command forced on that key (authorized_keys command=...,restrict).
    key(name) is the private key's path.
    """

    def __init__(self, directory, subsystem, keys=("user",), forced=None, extra_config=()):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.process = None
        self.sshd_log = os.path.join(directory, "sshd.log")
        forced = forced or {}
        host_key = os.path.join(directory, "host_key")
        self._keys = {}
        for name in [None] + list(keys):
            path = host_key if name is None else os.path.join(directory, name + "_key")
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path],
                           check=True, timeout=30)
            if name is not None:
                self._keys[name] = path
        authorized = os.path.join(directory, "authorized_keys")
        with open(authorized, "w") as f:
            for name, path in self._keys.items():
                public = open(path + ".pub").read()
                if name in forced:
                    f.write('command="%s",restrict %s' % (forced[name].replace('"', '\\"'), public))
                else:
                    f.write(public)
        os.makedirs("/run/sshd", exist_ok=True)
        self.port = None
        for _ in range(3):
            port = free_port()
            config = os.path.join(directory, "sshd_config")
            with open(config, "w") as f:
                f.write("\n".join([
                    "Port %d" % port,
                    "ListenAddress 127.0.0.1",
                    "HostKey %s" % host_key,
                    "PidFile %s" % os.path.join(directory, "sshd.pid"),
                    "AuthorizedKeysFile %s" % authorized,
                    "UsePAM no",
                    "StrictModes no",
                    "PermitRootLogin prohibit-password",
                    "PubkeyAuthentication yes",
                    "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no",
                    "MaxStartups 100:30:200",
                    "LogLevel VERBOSE",
                    "Subsystem netconf %s" % subsystem]
                    + list(extra_config) + [""]))
            log = open(self.sshd_log, "ab")
            self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            log.close()
            if self._wait_for(port):
                self.port = port
                return
            self.stop()
        raise RuntimeError("sshd did not start:\n" + open(self.sshd_log).read())

    def key(self, name):
        return self._keys[name]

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

    def read_log(self):
        return open(self.sshd_log).read() if os.path.exists(self.sshd_log) else ""

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None


class Workspace:
    """A temporary directory removed at the end, with the servers in it."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.servers = []

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def server(self, name, subsystem, **kwargs):
        server = SshServer(self.path(name), subsystem, **kwargs)
        self.servers.append(server)
        return server

    def cleanup(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
