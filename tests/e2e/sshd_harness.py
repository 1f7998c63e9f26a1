"""Throwaway OpenSSH servers on 127.0.0.1 that serve NETCONF as the
reference host is deployed: sshd runs the relay as the "netconf" subsystem
(the line of deploy/sshd_config.d/netconf.conf), the relay joins the
session to the daemon of the node. For the end-to-end tests with real
clients.

Parts:
- HostNode: one node: its files (datastore directory, rules file, log and
  audit files) and its daemon, started on a socket in the node's directory
  whose group is the workspace's socket group. HostNode.command() is the one
  place that says how sshd reaches the program: the relay command line of
  the deployment, with this build's program and this node's socket. Every
  client test goes through it.
- SshServer: an sshd started as root with a throwaway ed25519 host key, on a
  free port, with user keys of its own (some of them forced onto a command
  in authorized_keys, some of them for other OS users). Stopped by its
  process id.
- Workspace: the temporary directory, the socket group and the OS users made
  for the test, the nodes and the servers; cleanup() stops the servers and
  the daemons (SIGTERM; a daemon must exit 0) and removes the users, the
  group and the directory, whatever happened before.
"""

import argparse
import os
import secrets
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

FULL_RULES = ("# requester actions...\n"
              "root :netconf:regexp:copy-config :netconf:regexp:delete-config\n"
              "root :netconf:regexp:get-schema :netconf:regexp:lock :netconf:regexp:unlock\n"
              "root :netconf:regexp:get-config :netconf:regexp:get :netconf:regexp:kill-session\n")
DEPLOY_SSHD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy",
                           "sshd_config.d", "netconf.conf")


def let_others_reach(program):
    """Lets every user search (not list) the folders above `program`, so that
    the OS users made by a test can run it when the build sits in a private
    folder (a clone in a folder made by mktemp -d is 0700). Returns the
    function that gives the folders their modes back."""
    changed = []
    folder = os.path.dirname(os.path.realpath(program))
    while True:
        mode = stat.S_IMODE(os.stat(folder).st_mode)
        if not mode & stat.S_IXOTH:
            os.chmod(folder, mode | stat.S_IXOTH)
            changed.append((folder, mode))
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent

    def restore():
        for folder, mode in reversed(changed):
            os.chmod(folder, mode)
    return restore


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_run_sshd():
    """Why an sshd cannot be run here, or None."""
    if os.geteuid() != 0:
        return "the test runs its own sshd and daemons, makes OS users and logs in as root"
    if not os.path.exists("/usr/sbin/sshd"):
        return "openssh-server is not installed"
    return None


def relay_command(program, socket_path):
    """The netconf subsystem command of deploy/sshd_config.d/netconf.conf,
    with `program` in place of the installed program and `socket_path` in
    place of the deployed socket."""
    with open(DEPLOY_SSHD) as f:
        lines = [line.split() for line in f.read().splitlines()]
    subsystem = [words[2:] for words in lines
                 if len(words) > 2 and words[0] == "Subsystem" and words[1] == "netconf"]
    if len(subsystem) != 1 or "--socket" not in subsystem[0][:-1]:
        raise RuntimeError("no netconf subsystem with --socket in " + DEPLOY_SSHD)
    words = subsystem[0]
    words[0] = program
    words[words.index("--socket") + 1] = socket_path
    return " ".join(shlex.quote(w) for w in words)


def _read(path, tail=None):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        text = f.read()
    return text if tail is None else text[-tail:]


class HostNode:
    """One node: its datastore, rules, logs and daemon in a directory of its
    own. start() starts the daemon, stop() stops it."""

    def __init__(self, directory, program, rules=FULL_RULES, running=None, daemon_args=(),
                 run_as=None):
        self.dir = directory
        self.program = program
        # More options of the daemon (limits, for the refusals).
        self.daemon_args = list(daemon_args)
        # The daemon's account (None: the test's own); it owns the node's
        # directory and datastore, as a deployed daemon owns its own.
        self.run_as = run_as
        os.makedirs(directory, exist_ok=True)
        # Session users reach the socket through this directory.
        os.chmod(directory, 0o755)
        self.datastore = os.path.join(directory, "ds")
        # The datastore belongs to the daemon's account alone.
        os.makedirs(self.datastore, mode=0o700, exist_ok=True)
        if run_as is not None:
            shutil.chown(directory, run_as)
            shutil.chown(self.datastore, run_as)
        self.rules = os.path.join(directory, "rules")
        with open(self.rules, "w") as f:
            f.write(rules)
        if running is not None:
            self.write(self.running, running)
        self.log = os.path.join(directory, "host.log")
        self.audit = os.path.join(directory, "audit.log")
        self.stderr = os.path.join(directory, "daemon.stderr")
        self.socket = os.path.join(directory, "netconf.sock")
        self.daemon = None

    def write(self, path, text, mode=None):
        """Writes a file of the node as the daemon's account owns it."""
        with open(path, "w") as f:
            f.write(text)
        if self.run_as is not None:
            shutil.chown(path, self.run_as)
        if mode is not None:
            os.chmod(path, mode)

    @property
    def running(self):
        return os.path.join(self.datastore, "running.xml")

    @property
    def startup(self):
        return os.path.join(self.datastore, "startup.xml")

    def start(self, socket_group):
        """Starts the daemon; returns when its socket is there."""
        argv = [self.program, "--daemon", "--socket", self.socket,
                "--socket-group", socket_group, "--datastore-dir", self.datastore,
                "--rules", self.rules, "--log-file", self.log, "--audit-file", self.audit,
                "--log-level", "6"] + self.daemon_args
        account = {}
        if self.run_as is not None:
            account = {"user": self.run_as, "group": socket_group,
                       "extra_groups": [socket_group]}
        with open(self.stderr, "ab") as err:
            self.daemon = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=err,
                                           stderr=err, **account)
        deadline = time.monotonic() + 15
        while not os.path.exists(self.socket):
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the daemon of %s did not start (exit %s):\n%s"
                                   % (self.dir, self.daemon.poll(), _read(self.stderr)))
            time.sleep(0.05)

    def command(self, stderr_path=None):
        """The command line sshd runs for a NETCONF session of this node:
        the deployment's relay, joined to this node's daemon. With
        stderr_path, the relay's standard error (its reasons) is appended
        to that file instead of going to the client, for clients that drop
        it (ncclient); the file is made writable for every session user."""
        command = relay_command(self.program, self.socket)
        if stderr_path is None:
            return command
        with open(stderr_path, "a"):
            pass
        os.chmod(stderr_path, 0o666)
        return "%s 2>>%s" % (command, shlex.quote(stderr_path))

    def stop(self):
        """SIGTERM to the daemon; a problem (text) unless it exits 0, else
        None."""
        if self.daemon is None:
            return None
        daemon, self.daemon = self.daemon, None
        if daemon.poll() is not None:
            return "the daemon of %s had ended before the test stopped it (exit %d):\n%s" % (
                self.dir, daemon.returncode, _read(self.stderr, 3000))
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
            return "the daemon of %s did not end within 30 s of SIGTERM" % self.dir
        if daemon.returncode != 0:
            return "the daemon of %s exited %d on SIGTERM:\n%s" % (
                self.dir, daemon.returncode, _read(self.stderr, 3000))
        return None

    def read_log(self):
        return _read(self.log)


class SshServer:
    """A throwaway sshd with `subsystem` as its netconf subsystem (None: the
    subsystem comes from extra_config, e.g. an Include of a node's file).

    keys: names of the user keys to make; users: key name -> the OS user
    whose authorized_keys hold that key (default root); forced: key name ->
    command forced on that key (authorized_keys command=...,restrict).
    key(name) is the private key's path.
    """

    def __init__(self, directory, subsystem, keys=("user",), users=None, forced=None,
                 extra_config=(), namespace=None, address="127.0.0.1", port=None):
        self.dir = directory
        # A network namespace to run in (ip netns exec), on `address`.
        self.address = address
        os.makedirs(directory, exist_ok=True)
        # Other users' sshd processes read their authorized_keys here.
        os.chmod(directory, 0o755)
        self.process = None
        self.sshd_log = os.path.join(directory, "sshd.log")
        forced = forced or {}
        users = users or {}
        host_key = os.path.join(directory, "host_key")
        self._keys = {}
        for name in [None] + list(keys):
            path = host_key if name is None else os.path.join(directory, name + "_key")
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path],
                           check=True, timeout=30)
            if name is not None:
                self._keys[name] = path
        # One authorized_keys file per user (%u), so that a key logs in as
        # its own user only.
        authorized = {}
        for name, path in self._keys.items():
            with open(path + ".pub") as f:
                public = f.read()
            if name in forced:
                public = 'command="%s",restrict %s' % (forced[name].replace('"', '\\"'), public)
            authorized.setdefault(users.get(name, "root"), []).append(public)
        for user, lines in authorized.items():
            with open(os.path.join(directory, "authorized_keys." + user), "w") as f:
                f.write("".join(lines))
            os.chmod(os.path.join(directory, "authorized_keys." + user), 0o644)
        os.makedirs("/run/sshd", exist_ok=True)
        self.port = None
        for _ in range(3):
            port = port or free_port()
            config = os.path.join(directory, "sshd_config")
            with open(config, "w") as f:
                f.write("\n".join([
                    "Port %d" % port,
                    "ListenAddress %s" % address,
                    "HostKey %s" % host_key,
                    "PidFile %s" % os.path.join(directory, "sshd.pid"),
                    "AuthorizedKeysFile %s" % os.path.join(directory, "authorized_keys.%u"),
                    "UsePAM no",
                    "StrictModes no",
                    "PermitRootLogin prohibit-password",
                    "PubkeyAuthentication yes",
                    "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no",
                    "MaxStartups 100:30:200",
                    "LogLevel VERBOSE"]
                    + (["Subsystem netconf %s" % subsystem] if subsystem else [])
                    + list(extra_config) + [""]))
            log = open(self.sshd_log, "ab")
            inside = ["ip", "netns", "exec", namespace] if namespace else []
            self.process = subprocess.Popen(inside + ["/usr/sbin/sshd", "-D", "-e", "-f", config],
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
                with socket.create_connection((self.address, port), timeout=1) as s:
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
    """A temporary directory with the test's socket group, OS users, nodes
    and servers in it; cleanup() removes all of them."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)
        # Names of this run's group and users: unique, so that a run killed
        # before its cleanup does not stop the next one.
        self.tag = secrets.token_hex(4)
        self.group = None
        self.users = []
        self.nodes = []
        self.servers = []
        self.restores = []
        # Undone after the servers and daemons are stopped, last first
        # (mounts, network namespaces).
        self.finalizers = []
        # Further files whose tails a failed run shows (e.g. relays' stderr).
        self.logs = []

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def socket_group(self):
        """The group of every node's socket, made on first use."""
        if self.group is None:
            name = "ncsk" + self.tag
            subprocess.run(["groupadd", name], check=True, timeout=30)
            self.group = name
        return self.group

    def user(self, name):
        """A new OS user in the socket group, named after `name` and this
        run: the user's name for the login and the rules."""
        login = "nc%s%s" % (name[:8], self.tag)
        # A shell for sshd to run the command with, and an unlocked account
        # without a password (UsePAM no refuses locked ones).
        subprocess.run(["useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/bin/sh",
                        "-G", self.socket_group(), "-p", "*", login], check=True, timeout=30)
        self.users.append(login)
        return login

    def node(self, name, program, start=True, **kwargs):
        """A node with its daemon running (HostNode); with start=False the
        caller starts it (node.start(workspace.socket_group())), or not."""
        node = HostNode(self.path(name), program, **kwargs)
        # sshd runs the relay as the session's user.
        self.restores.append(let_others_reach(program))
        self.nodes.append(node)
        if start:
            node.start(self.socket_group())
        return node

    def server(self, name, subsystem, **kwargs):
        server = SshServer(self.path(name), subsystem, **kwargs)
        self.servers.append(server)
        return server

    def report(self, out=sys.stderr):
        """The tails of every log, for a failed run."""
        for node in self.nodes:
            out.write("--- %s: daemon log ---\n%s\n--- daemon stderr ---\n%s\n"
                      % (node.dir, _read(node.log, 6000), _read(node.stderr, 2000)))
        for server in self.servers:
            out.write("--- %s: sshd log ---\n%s\n" % (server.dir, server.read_log()[-4000:]))
        for path in self.logs:
            out.write("--- %s ---\n%s\n" % (path, _read(path, 4000)))

    def cleanup(self):
        """Stops the servers and the daemons, removes the users, the group
        and the directory. Returns the problems found (texts): a daemon that
        did not exit 0 on SIGTERM, a user or group that could not be
        removed."""
        problems = []
        for server in self.servers:
            server.stop()
        for node in self.nodes:
            try:
                problem = node.stop()
            except Exception as error:  # keep cleaning up
                problem = "stopping the daemon of %s: %r" % (node.dir, error)
            if problem:
                problems.append(problem)
        for finalizer in reversed(self.finalizers):
            try:
                finalizer()
            except Exception as error:  # keep cleaning up
                problems.append("cleanup step %r: %r" % (finalizer, error))
        for login in self.users:
            # The user's last sshd and relay processes may still be on
            # their way out (userdel exits 8 while the user is logged in).
            for _ in range(40):
                done = subprocess.run(["userdel", login], capture_output=True, text=True,
                                      timeout=30)
                if done.returncode != 8:
                    break
                time.sleep(0.25)
            if done.returncode != 0:
                problems.append("userdel %s: exit %d %s" % (login, done.returncode,
                                                            done.stderr.strip()))
        if self.group is not None:
            done = subprocess.run(["groupdel", self.group], capture_output=True, text=True,
                                  timeout=30)
            if done.returncode != 0:
                problems.append("groupdel %s: exit %d %s" % (self.group, done.returncode,
                                                             done.stderr.strip()))
        for restore in reversed(self.restores):
            restore()
        shutil.rmtree(self.dir, ignore_errors=True)
        return problems


class TimeLimit(KeyboardInterrupt):
    """Raised in the main thread when a run is over its time; unittest lets
    it through, so the cleanup runs."""


def _over_time(signum, frame):
    raise TimeLimit("the run took longer than its time limit")


def run_tests(workspace, seconds, setup, argv):
    """Runs setup() and then the unittest cases of __main__ within `seconds`,
    with the workspace cleaned up whatever happens. Returns the exit code:
    0 when every test passed and the cleanup found no problem."""
    signal.signal(signal.SIGALRM, _over_time)
    signal.signal(signal.SIGTERM, _over_time)
    signal.alarm(seconds)
    ok = False
    try:
        setup()
        program = unittest.main(argv=argv, verbosity=2, exit=False)
        ok = program.result.wasSuccessful()
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        if not ok:
            workspace.report()
        problems = workspace.cleanup()
        for problem in problems:
            sys.stderr.write("cleanup: %s\n" % problem)
    return 0 if ok and not problems else 1


def run_one_node(prefix, running, ready, add_arguments=None):
    """The main of a test module against one node behind one sshd: parses
    --program and --libnetconf2-client (and what add_arguments(parser)
    adds), makes the node and its server, hands them to ready(args, node,
    server) and runs the module's tests. Returns the exit code (77:
    skipped)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--libnetconf2-client", default="")
    if add_arguments is not None:
        add_arguments(parser)
    args, rest = parser.parse_known_args()
    why = can_run_sshd()
    if why:
        print("skipped: " + why)
        return 77
    workspace = Workspace(prefix)

    def setup():
        node = workspace.node("node", os.path.abspath(args.program), running=running)
        ready(args, node, workspace.server("sshd", node.command()))

    return run_tests(workspace, 400, setup, [sys.argv[0]] + rest)

