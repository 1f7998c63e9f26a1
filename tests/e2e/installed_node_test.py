#!/usr/bin/env python3
"""The packages on a node, set up by the steps of the README's node section
and nothing else: installed with apt-get (the maintainer scripts run for
real), a user added to netconf-clients and given one rules line, the rules
reloaded, and a copy-config over `ssh -s ... netconf` (a real OpenSSH
server reading the installed sshd snippet) gets <ok/>. Then the
maintainer scripts' other paths: the sshd snippet installed disabled when
sshd refuses it, removal and purge leaving the operator's data.

Without systemd as PID 1 (a container, CI), the daemon is started the way
its installed unit says: ExecStart as User=, Group= and
SupplementaryGroups=, with UMask= and the RuntimeDirectory=,
StateDirectory= and LogsDirectory= folders made as systemd makes them;
ExecReload likewise. What systemd itself does (enable and start at boot,
readiness, socket activation, the sandbox settings) is not exercised here.

scripts/package-test.sh runs this test where no container can be booted;
elsewhere nspawn_node_test.py runs the same set-up in a fresh root under a
real systemd.

Runs as root on a machine where the packages may be installed and purged;
accounts and folders it finds made by the packages and absent before are
removed again. Exit 77 (skipped) without root or sshd.

Usage: installed_node_test.py --packages DIR --readme README.md
"""

import argparse
import glob
import grp
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netconf_pipe as nc  # noqa: E402
from sshd_harness import SshServer  # noqa: E402

UNIT = "/usr/lib/systemd/system/nc-reference-host.service"
SOCKET_UNIT = "/usr/lib/systemd/system/nc-reference-host.socket"
RULES = "/etc/netconf/rules"
SNIPPET = "/etc/ssh/sshd_config.d/netconf.conf"
STATE = "/var/lib/netconf"
LOGS = "/var/log/netconf"
WANTS = "/etc/systemd/system/multi-user.target.wants/nc-reference-host.service"
SEED = '<config xmlns="urn:ietf:params:xml:ns:netconf:base:1.0"/>\n'
PACKAGES = ["nc-reference-host", "nc-extension-copydeleteconfig"]


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def run(argv, **kwargs):
    kwargs.setdefault("timeout", 600)
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failure("%s: exit %d\n%s%s" % (" ".join(argv), result.returncode, result.stdout,
                                             result.stderr))
    return result


def apt(*arguments):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return run(["apt-get", "-y", "-q", "--no-install-recommends"] + list(arguments), env=env)


def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", package],
                            capture_output=True, text=True)
    return result.returncode == 0 and result.stdout[:2] in ("ii", "iU", "iF", "rc")


def exists_user(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def exists_group(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def read(path):
    with open(path) as f:
        return f.read()


def node_steps(readme):
    """The commands of the README's node set-up: the first sh block of the
    section on installing on a node that starts with apt-get install."""
    text = read(readme)
    section = text[text.index("## Packages and installing on a node"):]
    for block in re.findall(r"```sh\n(.*?)```", section, re.S):
        lines = [line for line in block.splitlines() if line.strip()]
        if lines and lines[0].startswith("apt-get install"):
            return lines
    raise Failure("no node set-up block in " + readme)


class Unit:
    """The [Service] (or [Socket]) settings of an installed unit, as systemd
    reads them."""

    def __init__(self, path, section_name="[Service]"):
        self.settings = {}
        section = None
        text = read(path).replace("\\\n", " ")
        for line in text.splitlines():
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == section_name and "=" in line:
                key, value = line.split("=", 1)
                self.settings.setdefault(key.strip(), []).append(value.strip())

    def get(self, key, default=None):
        values = self.settings.get(key)
        return values[-1] if values else default

    def commands(self, key):
        """The command lines of ExecStart= or ExecReload=, prefixes dropped."""
        return [shlex.split(value.lstrip("-@:+!")) for value in self.settings.get(key, [])]

    def credentials(self):
        """setpriv's arguments for User=, Group= and SupplementaryGroups=."""
        user = self.get("User")
        group = self.get("Group") or grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name
        extra = " ".join(self.settings.get("SupplementaryGroups", [])).split()
        groups = ["--groups", ",".join(extra)] if extra else ["--clear-groups"]
        return ["setpriv", "--reuid", user, "--regid", group] + groups + ["--"]

    def make_folders(self):
        user = pwd.getpwnam(self.get("User"))
        gid = user.pw_gid
        if self.get("Group"):
            gid = grp.getgrnam(self.get("Group")).gr_gid
        for key, root in (("RuntimeDirectory", "/run"), ("StateDirectory", "/var/lib"),
                          ("LogsDirectory", "/var/log")):
            mode = int(self.get(key + "Mode", "0755"), 8)
            for name in " ".join(self.settings.get(key, [])).split():
                path = os.path.join(root, name)
                os.makedirs(path, exist_ok=True)
                os.chown(path, user.pw_uid, gid)
                os.chmod(path, mode)

    def environment(self):
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "LANG": "C.UTF-8"}
        for value in self.settings.get("Environment", []):
            for word in shlex.split(value):
                key, _, val = word.partition("=")
                env[key] = val
        return env


class Daemon:
    """The daemon started as its units start it: the socket made as the
    socket unit says and passed in (socket activation), then ExecStart= as
    the service's user."""

    def __init__(self, unit, socket_unit, work):
        self.unit = unit
        self.output = os.path.join(work, "daemon.output")
        unit.make_folders()
        argv = unit.commands("ExecStart")
        check(len(argv) == 1, "the unit has %d ExecStart lines" % len(argv))
        self.argv = argv[0]
        socket_path = self.argv[self.argv.index("--socket") + 1]
        check(socket_unit.get("ListenStream") == socket_path,
              "the socket unit listens on %s, the daemon serves %s"
              % (socket_unit.get("ListenStream"), socket_path))
        listener = self.listen(socket_unit)
        umask = int(unit.get("UMask", "0022"), 8)
        check(unit.get("Type") == "notify", "the service is not Type=notify")
        notify_dir = tempfile.mkdtemp(dir="/run")
        os.chmod(notify_dir, 0o755)
        notify_path = os.path.join(notify_dir, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        os.chmod(notify_path, 0o777)
        env = dict(unit.environment(), NOTIFY_SOCKET=notify_path)
        # The socket goes to descriptor 3 with LISTEN_FDS and LISTEN_PID, as
        # systemd passes it; LISTEN_PID is the pid that execs the daemon.
        fd = listener.fileno()
        check(fd < 10, "the listening socket has descriptor %d, beyond what sh moves" % fd)
        move = "" if fd == 3 else " 3<&%d %d<&-" % (fd, fd)
        launch = 'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$@"' + move
        with open(self.output, "ab") as out:
            self.process = subprocess.Popen(["sh", "-c", launch, "sh"] + unit.credentials() +
                                            self.argv,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                            env=env, pass_fds=(listener.fileno(),),
                                            preexec_fn=lambda: os.umask(umask))
        listener.close()
        # Ready when it says so on the notify socket, as systemd waits for it.
        try:
            deadline = time.monotonic() + 60
            notify.settimeout(0.2)
            while True:
                try:
                    if b"READY=1" in notify.recv(4096).split(b"\n"):
                        break
                except socket.timeout:
                    pass
                check(self.process.poll() is None and time.monotonic() < deadline,
                      "the daemon did not become ready (exit %s):\n%s"
                      % (self.process.poll(), read(self.output)))
        finally:
            notify.close()
            shutil.rmtree(notify_dir, ignore_errors=True)

    @staticmethod
    def listen(socket_unit):
        """The listening socket of the socket unit: its folder, owner root,
        SocketGroup=, SocketMode=, Backlog=."""
        path = socket_unit.get("ListenStream")
        os.makedirs(os.path.dirname(path), mode=int(socket_unit.get("DirectoryMode", "0755"), 8),
                    exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        os.chown(path, 0, grp.getgrnam(socket_unit.get("SocketGroup", "root")).gr_gid)
        os.chmod(path, int(socket_unit.get("SocketMode", "0666"), 8))
        # systemd's default backlog is SOMAXCONN.
        listener.listen(int(socket_unit.get("Backlog", str(socket.SOMAXCONN))))
        return listener

    def reload(self):
        """ExecReload= with $MAINPID, as the unit's user."""
        for argv in self.unit.commands("ExecReload"):
            argv = [word.replace("$MAINPID", str(self.process.pid))
                    .replace("${MAINPID}", str(self.process.pid)) for word in argv]
            run(self.unit.credentials() + argv, env=self.unit.environment())
        # The reread is done in the daemon's loop; its audit record says so.
        time.sleep(1)

    def rereads(self):
        """How many rereads of the rules the audit records tell of."""
        text = "".join(read(path) for path in glob.glob(os.path.join(LOGS, "*")))
        return text.count("access rules reread from")

    def wait_for_reread(self, before):
        deadline = time.monotonic() + 30
        while self.rereads() <= before:
            check(time.monotonic() < deadline,
                  "the daemon did not reread the edited rules:\n" + read(self.output))
            time.sleep(0.1)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the daemon did not stop within 60 s of SIGTERM")
        finally:
            self.process = None
        check(code == 0, "the daemon exited %d on SIGTERM:\n%s" % (code, read(self.output)))


def session(server, key, login):
    """A NETCONF session over `ssh -s ... netconf`."""
    argv = ["ssh", "-q", "-F", "/dev/null", "-i", server.key(key), "-p", str(server.port),
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
            "%s@127.0.0.1" % login, "-s", "netconf"]
    client = nc.PipeClient(argv, timeout=60)
    client.hello()
    return client


def scenario(args, work, made):
    steps = node_steps(args.readme)
    debs = sorted(glob.glob(os.path.join(args.packages, "*.deb")))
    check(len(debs) == 2, "expected two packages in " + args.packages)

    # A machine where the packages were never installed.
    if any(installed(p) for p in PACKAGES):
        apt("purge", *PACKAGES)
    for name, exists in (("netconf", exists_user), ("netconf-clients", exists_group)):
        made[name] = not exists(name)

    # The README's steps, in order.
    daemon = None
    alice = "ncalice%d" % os.getpid()
    bob = "ncbob%d" % os.getpid()
    for login in (alice, bob):
        run(["useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/bin/sh", "-p", "*", login])
        made.setdefault("users", []).append(login)
    for step in steps:
        words = shlex.split(step)
        if words[:2] == ["apt-get", "install"]:
            apt("install", *[os.path.abspath(deb) for deb in debs])
            check_installation()
            daemon = made["daemon"] = Daemon(Unit(UNIT), Unit(SOCKET_UNIT, "[Socket]"), work)
        elif words[:1] == ["adduser"]:
            run(["sh", "-c", step.replace("alice", alice)])
        elif words[:1] == ["echo"]:
            # An edit of the rules is taken into use by the daemon itself.
            check(daemon is not None, "rules edited before the daemon runs")
            before = daemon.rereads()
            run(["sh", "-c", step.replace("alice", alice)])
            daemon.wait_for_reread(before)
        elif words == ["systemctl", "reload", "nc-reference-host"]:
            check(daemon is not None, "reload before the daemon runs")
            daemon.reload()
        else:
            raise Failure("the node set-up has a step this test does not know: " + step)
    # bob is a member of netconf-clients but has no rules line.
    run(["adduser", "--quiet", bob, "netconf-clients"])

    server = made["sshd"] = SshServer(os.path.join(work, "sshd"), None, keys=("alice", "bob"),
                                      users={"alice": alice, "bob": bob},
                                      extra_config=["Include " + SNIPPET])
    client = session(server, "alice", alice)
    try:
        reply = client.request("1", nc.copy_config("running", "startup"))
        check("<ok/>" in reply, "copy-config of %s: %s" % (alice, reply))
        check(read(os.path.join(STATE, "startup.xml")) == SEED, "startup is not the seed")
        client.request("2", "<close-session/>")
    finally:
        client.kill()
    client = session(server, "bob", bob)
    try:
        reply = client.request("1", nc.copy_config("running", "startup"))
        check(nc.error_tag(reply) == "access-denied", "copy-config of %s: %s" % (bob, reply))
    finally:
        client.kill()
    server.stop()
    daemon.stop()
    made["daemon"] = None
    records = "".join(read(path) for path in glob.glob(os.path.join(LOGS, "*")))
    records += read(daemon.output)
    check("execute@./src/" in records and "execute@/" not in records,
          "the records name their source relative to the tree")
    print("set-up by the README's steps: copy-config over ssh -s netconf gets <ok/>")

    check_sshd_conflict(work)

    # Removal keeps configuration and data; purge keeps the operator's data.
    with open(os.path.join(STATE, "running.xml"), "w") as f:
        f.write('<config xmlns="urn:ietf:params:xml:ns:netconf:base:1.0"><a/></config>\n')
    logs = os.listdir(LOGS)
    apt("remove", "nc-reference-host")
    for path in (RULES, SNIPPET, os.path.join(STATE, "running.xml"),
                 os.path.join(STATE, "startup.xml")):
        check(os.path.exists(path), "removal removed " + path)
    purged = apt("purge", *PACKAGES)
    for path in (RULES, "/etc/netconf", SNIPPET, WANTS):
        check(not os.path.lexists(path), "purge left " + path)
    for path in [os.path.join(STATE, "running.xml"), os.path.join(STATE, "startup.xml")] + [
            os.path.join(LOGS, name) for name in logs]:
        check(os.path.exists(path), "purge removed the operator's " + path)
    check("/var/lib/netconf is kept" in purged.stdout + purged.stderr,
          "purge says what it keeps")
    print("remove and purge keep the operator's data")

    # Without the operator's data, purge leaves nothing of the package's.
    for name in os.listdir(STATE):
        os.unlink(os.path.join(STATE, name))
    apt("install", *[os.path.abspath(deb) for deb in debs])
    check(read(os.path.join(STATE, "running.xml")) == SEED, "running.xml is seeded again")
    apt("purge", *PACKAGES)
    check(not os.path.exists(STATE), "purge left the seeded " + STATE)
    print("purge removes the seed it made")


def check_installation():
    """What the maintainer scripts set up."""
    netconf = pwd.getpwnam("netconf")
    check(netconf.pw_uid < 1000 and netconf.pw_shell.endswith("nologin"),
          "netconf is a system account without a shell")
    check("netconf" in grp.getgrnam("netconf-clients").gr_mem,
          "netconf is a member of netconf-clients")
    conffiles = run(["dpkg-query", "-W", "-f=${Conffiles}", "nc-reference-host"]).stdout
    check(RULES in conffiles, "the rules file is a conffile")
    rules = [line.split("#")[0].strip() for line in read(RULES).splitlines()]
    check(not any(rules), "the installed rules allow nobody")
    state = os.stat(STATE)
    check(state.st_uid == netconf.pw_uid and stat.S_IMODE(state.st_mode) == 0o700,
          "%s: netconf, 0700" % STATE)
    running = os.stat(os.path.join(STATE, "running.xml"))
    check(running.st_uid == netconf.pw_uid and stat.S_IMODE(running.st_mode) == 0o640
          and read(os.path.join(STATE, "running.xml")) == SEED,
          "running.xml: the empty seed, netconf's, 0640")
    check(os.path.isdir(LOGS), LOGS)
    check(not re.search(r"(?m)^\s*Port\b", read(SNIPPET)), "the sshd snippet has no Port")
    check(os.path.islink(WANTS), "the unit is enabled (deb-systemd-helper)")
    run(["sshd", "-t"])
    out = run(["nc-reference-host", "--help"]).stdout
    multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).stdout.strip()
    check("/usr/lib/%s/nc-agent/extensions/libnc_extension_copydeleteconfig.so" % multiarch in out
          and "/usr/share/nc-reference-host/yang" in out, "--help shows the installed defaults")


def check_sshd_conflict(work):
    """With another netconf subsystem, the snippet is installed disabled and
    sshd keeps a configuration it accepts."""
    other = "/etc/ssh/sshd_config.d/00-nc-test-other.conf"
    with open(other, "w") as f:
        f.write("Subsystem netconf /bin/false\n")
    try:
        os.unlink(SNIPPET)
        result = subprocess.run(["/var/lib/dpkg/info/nc-reference-host.postinst", "configure", ""],
                                capture_output=True, text=True, timeout=120)
        check(result.returncode == 0, "postinst failed: " + result.stderr)
        check(os.path.exists(SNIPPET + ".disabled") and not os.path.exists(SNIPPET),
              "the snippet is installed disabled")
        check("rejects sshd's configuration with the netconf subsystem" in result.stderr
              and "netconf" in result.stderr, "postinst says why: " + result.stderr)
        run(["sshd", "-t"])
    finally:
        os.unlink(other)
        if os.path.exists(SNIPPET + ".disabled"):
            os.rename(SNIPPET + ".disabled", SNIPPET)
    print("with another netconf subsystem the snippet is installed disabled: "
          + result.stderr.strip().splitlines()[0])


def cleanup(made):
    problems = []
    if made.get("sshd"):
        made["sshd"].stop()
    if made.get("daemon"):
        try:
            made["daemon"].stop()
        except Failure as error:
            problems.append(str(error))
    if any(installed(p) for p in PACKAGES):
        subprocess.run(["apt-get", "-y", "-q", "purge"] + PACKAGES, capture_output=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    for login in made.get("users", []):
        for _ in range(40):
            if subprocess.run(["userdel", login], capture_output=True).returncode != 8:
                break
            time.sleep(0.25)
    # What the packages made on this machine and did not find: data folders,
    # the account and the group.
    if made.get("netconf"):
        shutil.rmtree(STATE, ignore_errors=True)
        shutil.rmtree(LOGS, ignore_errors=True)
        shutil.rmtree("/run/netconf", ignore_errors=True)
        subprocess.run(["userdel", "netconf"], capture_output=True)
        if exists_group("netconf"):
            subprocess.run(["groupdel", "netconf"], capture_output=True)
    if made.get("netconf-clients") and exists_group("netconf-clients"):
        subprocess.run(["groupdel", "netconf-clients"], capture_output=True)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", required=True)
    parser.add_argument("--readme", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"):
        print("skipped: needs root and openssh-server")
        return 77
    work = tempfile.mkdtemp(prefix="nc-installed-node-")
    os.chmod(work, 0o755)
    made = {}
    status = 0
    try:
        scenario(args, work, made)
    except Exception as error:  # report, then clean up
        status = 1
        print("FAILED: %s" % error, file=sys.stderr)
        daemon = made.get("daemon")
        if daemon is not None and os.path.exists(daemon.output):
            print("--- daemon output ---\n" + read(daemon.output)[-3000:], file=sys.stderr)
        if made.get("sshd"):
            print("--- sshd log ---\n" + made["sshd"].read_log()[-3000:], file=sys.stderr)
        for path in glob.glob(os.path.join(LOGS, "*")):
            print("--- %s ---\n%s" % (path, read(path)[-3000:]), file=sys.stderr)
    finally:
        problems = cleanup(made)
        shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print("cleanup: " + problem, file=sys.stderr)
    return status or (1 if problems else 0)


if __name__ == "__main__":
    sys.exit(main())
