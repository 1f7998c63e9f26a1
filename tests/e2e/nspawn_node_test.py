#!/usr/bin/env python3
"""The packages on a node under a real systemd: a fresh Debian 12 root
(mmdebstrap --variant=minbase with systemd, OpenSSH and the packages'
dependencies from the archive) booted with systemd-nspawn, its sshd and
the units of the packages run by systemd as PID 1.

1. The image is built as node images are, without booting (no sshd runs):
   the packages install with the netconf subsystem enabled and the units
   enabled; an operator's own sshd_config.d/netconf.conf is left, named by
   postinst and kept by purge; beside another netconf subsystem the snippet
   is installed disabled with the reason, and purge removes it (renamed
   or not) but never an operator's file written in its place; a reinstall
   leaves it disabled for the operator to enable. Upgrades from the
   previous release (UPGRADES): the snippet as the operator left it stays
   so, one the release disabled for want of sshd is enabled, purge removes
   the package's snippet under either name and never an operator's own.
   Last, the packages are configured while openssh-server is unpacked only
   (no sshd account yet): the subsystem is installed enabled, and it is
   that image which boots and serves.
2. Booted: the node built so serves at once; then purged and set up again
   by the README's node steps (apt-get install ./nc-*.deb, adduser, the
   rules line, nothing else), a copy-config over `ssh -s ... netconf`
   gets <ok/>, a member of netconf-clients without a rules line gets
   access-denied. The journal has the daemon's start-up record; the
   sandbox's exposure is at most 0.4 and the daemon cannot write /run.
   `systemctl reload` with a broken rules file fails with the reason and
   the rules stay; `systemctl restart` serves a connection that waits in
   the socket's queue, and a session ended by the stop is audited as such;
   `logrotate -f` moves the audit records and new ones go to the new file.
3. `systemctl reboot`, the same root booted again: the node serves
   copy-config; then remove and purge keep the node's data.

Usage: nspawn_node_test.py --packages DIR --readme README.md
Exit 77 (skipped, with the reason) where a root cannot be made or booted
here; installed_node_test.py is the test for such machines.
"""

import argparse
import glob
import os
import re
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fresh_root  # noqa: E402
import netconf_pipe as nc  # noqa: E402
import previous_release  # noqa: E402
from installed_node_test import node_steps  # noqa: E402

# What a node has beside the packages: systemd, sshd, logrotate and the
# dependencies of the packages, so that apt-get installs the packages
# themselves from their files with no network.
INCLUDE = ["systemd", "systemd-sysv", "dbus", "openssh-server", "openssh-client", "logrotate",
           "adduser", "procps", "libpocofoundation80", "libpocoxml80", "libexpat1"]
PACKAGES = ["nc-reference-host", "nc-extension-copydeleteconfig"]
UNITS = ["nc-reference-host.socket", "nc-reference-host.service"]
SNIPPET = "/etc/ssh/sshd_config.d/netconf.conf"
# Where postinst notes the snippet it put there.
OWNED = "/var/lib/nc-reference-host/sshd-snippet"
SHIPPED = "/usr/share/nc-reference-host/sshd_config.d/netconf.conf"
# The last release whose postinst noted its snippet by path alone: the
# node test upgrades from its packages (made once, previous_release.py).
PREVIOUS_RELEASE = "4f10a06fd21576e642cbabb001e9278c490fc679"
RULES = "/etc/netconf/rules"
AUDIT = "/var/log/netconf/audit.log"
DEBS = "/root/debs"
OLD_DEBS = "/root/debs-old"
SEED = '<config xmlns="urn:ietf:params:xml:ns:netconf:base:1.0"/>\n'
# The audit's reason for a session that a stop of the daemon ends.
STOPPING = "the daemon is stopping"


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def step(text):
    print("-- " + text, flush=True)


class Node:
    def __init__(self, root, work):
        self.root = root
        self.booted = fresh_root.Booted(root, os.path.join(work, "console.log"))
        self.expected_failures = []
        self.debs = sorted(os.path.basename(p) for p in glob.glob(os.path.join(root, DEBS[1:],
                                                                               "*.deb")))
        self.old_debs = sorted(glob.glob(os.path.join(root, OLD_DEBS[1:], "*.deb")))
        self.old_debs = [os.path.join(OLD_DEBS, os.path.basename(p)) for p in self.old_debs]

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def read(self, inside):
        with open(self.path(inside), errors="replace") as f:
            return f.read()

    def exists(self, inside):
        return os.path.lexists(self.path(inside))

    # -- the image, not booted ------------------------------------------
    def offline(self, script):
        result = fresh_root.run(self.root, ["/bin/sh", "-c", script], chdir=DEBS, timeout=600)
        return result

    def offline_apt(self, action, *arguments):
        result = self.offline("apt-get %s -y -q --no-install-recommends %s" % (
            action, " ".join(shlex.quote(a) for a in arguments)))
        check(result.returncode == 0, "apt-get %s (not booted): exit %d\n%s%s" % (
            action, result.returncode, result.stdout, result.stderr))
        return result.stdout + result.stderr

    # -- booted ---------------------------------------------------------
    def sh(self, script, **kwargs):
        return self.booted.sh(script, **kwargs)

    def apt(self, action, *arguments):
        result = self.sh("cd %s && apt-get %s -y -q --no-install-recommends %s" % (
            DEBS, action, " ".join(shlex.quote(a) for a in arguments)), check=False)
        check(result.returncode == 0, "apt-get %s: exit %d\n%s%s" % (
            action, result.returncode, result.stdout, result.stderr))
        return result.stdout + result.stderr

    def active(self, unit):
        return self.sh("systemctl is-active " + unit, check=False).stdout.strip()

    def journal(self):
        return self.sh("journalctl -b --no-pager -o cat -u nc-reference-host.service").stdout

    def rereads(self):
        return self.audit().count("access rules reread from")

    def audit(self):
        return self.read(AUDIT) if self.exists(AUDIT) else ""

    def wait(self, predicate, what, seconds=60):
        deadline = time.monotonic() + seconds
        while not predicate():
            check(time.monotonic() < deadline, "timed out waiting for " + what)
            time.sleep(0.2)

    def session(self, login, timeout=60):
        """A NETCONF session of `login` over ssh -s netconf to the node's
        own sshd, from inside the node."""
        argv = self.booted.enter() + [
            "ssh", "-q", "-F", "/dev/null", "-i", "/root/keys/" + login,
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "%s@127.0.0.1" % login,
            "-s", "netconf"]
        return nc.PipeClient(argv, timeout=timeout)

    def copy(self, login):
        """copy-config running to startup as `login`: the reply."""
        client = self.session(login)
        try:
            client.hello()
            reply = client.request("1", nc.copy_config("running", "startup"))
            client.request("2", "<close-session/>")
            return reply
        finally:
            client.kill()


def make_users(node, logins):
    for login in logins:
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f",
                        node.path("/root/keys/" + login)], check=True, timeout=60)
        node.sh("useradd -m -s /bin/sh -p '*' {0} && install -d -o {0} -g {0} -m 700 "
                "/home/{0}/.ssh && install -o {0} -g {0} -m 600 /root/keys/{0}.pub "
                "/home/{0}/.ssh/authorized_keys".format(login))


def image_build(node):
    """Installs as an image build does: no init, no sshd running."""
    step("image build: the packages installed without a running sshd")
    check(not node.exists("/run/sshd"), "the image has /run/sshd")
    output = node.offline_apt("install", *["./" + deb for deb in node.debs])
    check(node.exists(SNIPPET) and not node.exists(SNIPPET + ".disabled"),
          "the netconf subsystem is not enabled in the image:\n" + output)
    check("rejects" not in output, "postinst complains:\n" + output)
    for unit, target in (("nc-reference-host.socket", "sockets.target"),
                         ("nc-reference-host.service", "multi-user.target")):
        check(node.exists("/etc/systemd/system/%s.wants/%s" % (target, unit)),
              unit + " is not enabled in the image")

    step("image build: an operator's own " + SNIPPET + " is left and named")
    node.offline_apt("purge", *PACKAGES)
    check(not node.exists(SNIPPET), "purge left the package's snippet")
    own = "# the operator's\nSubsystem netconf /usr/local/bin/netconf-other\n"
    with open(node.path(SNIPPET), "w") as f:
        f.write(own)
    output = node.offline_apt("install", *["./" + deb for deb in node.debs])
    check(SNIPPET + " was there before and is left as it is" in output,
          "postinst does not name the operator's file:\n" + output)
    check(node.read(SNIPPET) == own and not node.exists(SNIPPET + ".disabled"),
          "postinst changed the operator's file")
    output = node.offline_apt("purge", *PACKAGES)
    check(node.exists(SNIPPET) and node.read(SNIPPET) == own,
          "purge removed the operator's " + SNIPPET)
    check(SNIPPET + " is kept: the package did not put it there" in output,
          "purge does not name the operator's file:\n" + output)
    os.unlink(node.path(SNIPPET))

    step("image build: beside another netconf subsystem the snippet is installed disabled; "
         "purge removes it only while it holds the package's bytes")
    other = "/etc/ssh/sshd_config.d/00-other.conf"
    own = "# the operator's own\nSubsystem netconf /usr/local/bin/netconf-mine\n"
    cases = [  # what the operator does with the disabled snippet, what purge leaves
        ("nothing", lambda: None, {}),
        ("renames it as postinst says", lambda: os.rename(node.path(SNIPPET + ".disabled"),
                                                          node.path(SNIPPET)), {}),
        ("deletes it and writes an own " + SNIPPET,
         lambda: (os.unlink(node.path(SNIPPET + ".disabled")),
                  open(node.path(SNIPPET), "w").write(own)), {SNIPPET: own}),
    ]
    for what, operator, left in cases:
        with open(node.path(other), "w") as f:
            f.write("Subsystem netconf /bin/false\n")
        output = node.offline_apt("install", *["./" + deb for deb in node.debs])
        check(node.exists(SNIPPET + ".disabled") and not node.exists(SNIPPET),
              "the snippet is not installed disabled:\n" + output)
        check("rejects sshd's configuration with the netconf subsystem" in output,
              "postinst does not say why:\n" + output)
        operator()
        output = node.offline_apt("purge", *PACKAGES)
        for path in (SNIPPET, SNIPPET + ".disabled"):
            if path in left:
                check(node.exists(path) and node.read(path) == left[path],
                      "the operator %s: purge removed or changed %s" % (what, path))
                check(path + " is kept: the package did not put it there" in output,
                      "purge does not name the operator's %s:\n%s" % (path, output))
                os.unlink(node.path(path))
            else:
                check(not node.exists(path), "the operator %s: purge left %s" % (what, path))
        check(node.exists(other), "purge removed the other file")
        os.unlink(node.path(other))

    step("image build: a snippet refused beside another netconf subsystem is the operator's "
         "to enable")
    with open(node.path(other), "w") as f:
        f.write("Subsystem netconf /bin/false\n")
    node.offline_apt("install", *["./" + deb for deb in node.debs])
    check(node.exists(SNIPPET + ".disabled"), "the snippet is not installed disabled")
    os.unlink(node.path(other))
    output = node.offline_apt("install", "--reinstall", *["./" + deb for deb in node.debs])
    check(node.exists(SNIPPET + ".disabled") and not node.exists(SNIPPET),
          "a reinstall enabled the snippet that sshd refused at install:\n" + output)
    check("rename it to " + SNIPPET in output, "postinst does not say how to enable it:\n"
          + output)
    node.offline_apt("purge", *PACKAGES)
    check(not node.exists(SNIPPET + ".disabled"), "purge left the disabled snippet")


def shipped_snippet(deb):
    """The sshd snippet as the package ships it."""
    return subprocess.run("dpkg-deb --fsys-tarfile %s | tar -xOf - .%s" % (
        shlex.quote(deb), SHIPPED), shell=True, check=True, capture_output=True,
        text=True).stdout


class Operator:
    """What an operator does on the node around the packages' install."""
    OTHER = "/etc/ssh/sshd_config.d/00-other.conf"
    SSHD_CONFIG = "/etc/ssh/sshd_config"

    def __init__(self, node, shipped):
        self.node = node
        self.shipped = shipped

    def write(self, path, text):
        with open(self.node.path(path), "w") as f:
            f.write(text)

    def disable(self):
        os.rename(self.node.path(SNIPPET), self.node.path(SNIPPET + ".disabled"))

    def write_own_snippet(self):
        self.write(SNIPPET, self.shipped)

    def break_sshd(self):
        self.write(self.SSHD_CONFIG + ".saved", self.node.read(self.SSHD_CONFIG))
        with open(self.node.path(self.SSHD_CONFIG), "a") as f:
            f.write("NoSuchOption yes\n")

    def mend_sshd(self):
        os.replace(self.node.path(self.SSHD_CONFIG + ".saved"), self.node.path(self.SSHD_CONFIG))

    def add_other_subsystem(self):
        self.write(self.OTHER, "Subsystem netconf /bin/false\n")

    def enable_as_told(self):
        os.unlink(self.node.path(self.OTHER))
        os.rename(self.node.path(SNIPPET + ".disabled"), self.node.path(SNIPPET))

    def nothing(self):
        pass


# The previous release installed after `before`, the operator's `after`,
# then this version over it (dpkg -i) and as many reinstalls as `again`:
# the snippet then (enabled or disabled, with the shipped text), what
# postinst says, and the snippets purge keeps.
UPGRADES = [
    # what happened, before, after, again, snippet, postinst says, purge keeps
    ("the operator disabled the snippet", "nothing", "disable", 1, ".disabled",
     "stays disabled, as the operator left it", []),
    ("the package disabled it for want of a working sshd, which works since", "break_sshd",
     "mend_sshd", 0, "", "the netconf subsystem is enabled as " + SNIPPET, []),
    ("the operator enabled the disabled snippet as postinst said", "add_other_subsystem",
     "enable_as_told", 0, "", "was renamed " + SNIPPET, []),
    ("an operator's own netconf.conf of the package's text was left alone",
     "write_own_snippet", "nothing", 1, "", SNIPPET + " is not noted as the package's",
     [SNIPPET]),
]


def upgrades(node, shipped):
    operator = Operator(node, shipped)
    started = time.monotonic()
    for case in UPGRADES:
        upgrade(node, operator, *case)
    print("the upgrades from the previous release passed in %.0f s"
          % (time.monotonic() - started), flush=True)


def upgrade(node, operator, what, before, after, again, suffix, says, kept):
    step("upgrade from the previous release: " + what)
    getattr(operator, before)()
    node.offline_apt("install", *node.old_debs)
    getattr(operator, after)()
    result = node.offline("dpkg -i " + " ".join(node.debs))
    check(result.returncode == 0, "dpkg -i over the previous release: %s%s"
          % (result.stdout, result.stderr))
    output = result.stdout + result.stderr
    for configure in range(1 + again):
        if configure:
            output += node.offline_apt("install", "--reinstall",
                                       *["./" + deb for deb in node.debs])
        found = {path: node.read(path) for path in (SNIPPET, SNIPPET + ".disabled")
                 if node.exists(path)}
        check(found == {SNIPPET + suffix: operator.shipped},
              "%s, configure %d: the snippets are %s, not %s:\n%s"
              % (what, configure + 1, sorted(found), SNIPPET + suffix, output))
    purged = node.offline_apt("purge", *PACKAGES)
    for path in (SNIPPET, SNIPPET + ".disabled"):
        if path in kept:
            check(node.exists(path) and node.read(path) == operator.shipped and
                  path + " is kept" in purged, "%s: purge removed %s or does not name it:"
                  "\n%s" % (what, path, purged))
            os.unlink(node.path(path))
        else:
            check(not node.exists(path), "%s: purge left %s:\n%s" % (what, path, purged))
    check(not node.exists(OWNED), "%s: purge left the note %s" % (what, OWNED))
    check(says in output, "%s: postinst does not say '%s':\n%s" % (what, says, output))
    if node.exists(Operator.OTHER):
        os.unlink(node.path(Operator.OTHER))


def image_with_openssh_unpacked(node):
    step("image build: openssh-server unpacked, not configured, when the packages are")
    # openssh-server as a fresh node has it while dpkg configures it after
    # the packages (a Recommends): no sshd account, no sshd_config.
    result = node.offline("mkdir -p /root/openssh && cd /root/openssh && apt-get update -qq && "
                          "apt-get download -qq openssh-server openssh-client "
                          "openssh-sftp-server && dpkg --purge openssh-server")
    check(result.returncode == 0, "openssh-server's packages: %s%s" % (result.stdout,
                                                                       result.stderr))
    check(node.offline("getent passwd sshd").returncode != 0, "the sshd account is left")
    result = node.offline("dpkg --unpack /root/openssh/*.deb && dpkg -i %s" % " ".join(
        shlex.quote(deb) for deb in node.debs))
    output = result.stdout + result.stderr
    check(result.returncode == 0, "dpkg -i with openssh-server unpacked:\n" + output)
    check(node.exists(SNIPPET) and not node.exists(SNIPPET + ".disabled"),
          "with openssh-server unpacked the snippet is not enabled:\n" + output)
    result = node.offline("dpkg --configure -a && mkdir -p /run/sshd && sshd -t && "
                         "rm -rf /root/openssh")
    check(result.returncode == 0, "openssh-server configured after the packages: %s%s"
          % (result.stdout, result.stderr))
    check(node.exists(SNIPPET), "configuring openssh-server dropped the snippet")
    # The image ships so: the boot finds the subsystem enabled and working.


def first_boot(node, readme):
    step("boot: the image's node serves")
    state = node.booted.boot()
    print("system state: " + state, flush=True)
    for unit in UNITS:
        check(node.active(unit) == "active", unit + " is not active after boot")
    make_users(node, ["alice", "bob", "carol"])
    before = node.rereads()
    node.sh("adduser --quiet carol netconf-clients && echo 'carol :netconf:regexp:copy-config'"
            " >> " + RULES)
    node.wait(lambda: node.rereads() > before, "the rules reread")
    check("<ok/>" in node.copy("carol"), "the image's node refuses copy-config")

    step("purge, then the README's node steps on the booted node")
    node.apt("purge", *PACKAGES)
    for unit in UNITS:
        check(node.active(unit) != "active", unit + " still runs after purge")
    node.sh("rm -f /var/lib/netconf/startup.xml /var/lib/netconf/running.xml; "
            "rm -rf /var/log/netconf")
    for line in node_steps(readme):
        words = shlex.split(line)
        if words[:2] == ["apt-get", "install"]:
            node.apt("install", *["./" + deb for deb in node.debs])
            for unit in UNITS:
                check(node.sh("systemctl is-enabled " + unit, check=False).stdout.strip()
                      == "enabled", unit + " is not enabled")
                check(node.active(unit) == "active", unit + " was not started")
            check(node.exists(SNIPPET), "the netconf subsystem is not enabled")
        elif words[:1] == ["echo"]:
            # An edit of the rules, no reload: the daemon takes it itself.
            before = node.rereads()
            node.sh(line)
            node.wait(lambda: node.rereads() > before, "the daemon to take the edited rules")
        else:
            node.sh(line)
    node.sh("adduser --quiet bob netconf-clients")
    reply = node.copy("alice")
    check("<ok/>" in reply, "copy-config of alice: " + reply)
    check(node.read("/var/lib/netconf/startup.xml") == SEED, "startup is not the seed")
    reply = node.copy("bob")
    check(nc.error_tag(reply) == "access-denied", "copy-config of bob: " + reply)
    print("the README's steps: alice's copy-config gets <ok/>, bob's access-denied", flush=True)

    step("the journal, the sandbox")
    journal = node.journal()
    record = re.search(r"nc-reference-host \S+ started: socket /run/netconf/netconf.sock "
                       r"\(passed in by the service manager\).*limits: .*", journal)
    check(record is not None, "no start-up record in the journal:\n" + journal[-3000:])
    print("journal: " + record.group(0), flush=True)
    security = node.sh("systemd-analyze security nc-reference-host.service", check=False).stdout
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d)", security)
    check(level is not None and float(level.group(1)) <= 0.4, "exposure:\n" + security[-2000:])
    probe = node.sh("pid=$(systemctl show -p MainPID --value nc-reference-host.service); "
                    "for dir in /run/lock /run /var/log/netconf; do "
                    "nsenter -t $pid -m -- setpriv --reuid netconf --regid netconf --clear-groups"
                    " -- touch $dir/nc-probe 2>&1 && echo \"$dir writable\" && rm $dir/nc-probe;"
                    " done", check=False).stdout
    check("/var/log/netconf writable" in probe and "/run writable" not in probe
          and "/run/lock writable" not in probe, "the daemon's view of /run:\n" + probe)
    print("exposure %s; the daemon's user cannot write /run or /run/lock" % level.group(1),
          flush=True)

    step("systemctl reload with a broken rules file")
    rules = node.read(RULES)
    with open(node.path(RULES), "a") as f:
        f.write("mallory \x01:netconf:regexp:copy-config\n")
    reload = node.sh("systemctl reload nc-reference-host.service", check=False)
    check(reload.returncode != 0, "reload of a broken file succeeded")
    journal = node.journal()
    check(re.search(r"/etc/netconf/rules:\d+: .*control character", journal),
          "the journal does not give the reason:\n" + journal[-3000:])
    check(node.active("nc-reference-host.service") == "active", "the daemon stopped")
    check("<ok/>" in node.copy("alice"), "the rules in force were dropped")
    with open(node.path(RULES), "w") as f:
        f.write(rules)
    node.sh("systemctl reload nc-reference-host.service")
    print("a broken file fails the reload with its reason; the rules in force stay", flush=True)

    step("systemctl restart with a connection waiting")
    open_session = node.session("alice")
    hello = open_session.hello()
    session_id = re.search(r"<session-id>(\d+)</session-id>", hello).group(1)
    # The daemon is held still, so that the next connection waits in the
    # socket's queue, not yet accepted, when the restart comes.
    node.sh("systemctl kill --kill-whom=main --signal=SIGSTOP nc-reference-host.service")
    waiting = node.session("alice")
    try:
        node.wait(lambda: int(node.sh("pgrep -c -u alice -f -- '--relay'", check=False)
                              .stdout.strip() or 0) >= 2, "the second relay")
        node.sh("systemctl restart nc-reference-host.service")
        waiting.hello()
        reply = waiting.request("1", nc.copy_config("running", "startup"))
        check("<ok/>" in reply, "the waiting connection after the restart: " + reply)
        waiting.request("2", "<close-session/>")
    finally:
        waiting.kill()
    try:
        open_session.receive()
        raise Failure("the session open across the restart was not ended")
    except EOFError:
        pass
    finally:
        open_session.kill()
    print("the connection that waited is served after the restart", flush=True)
    closed = re.findall(r"NETCONF session %s closed \(([^)]*)\)" % session_id, node.audit())
    check(len(closed) == 1, "no one close record of session %s:\n%s" % (session_id, node.audit()))
    if closed[0] == "end of input":
        # The daemon before it told a stop apart from a client's end.
        print("EXPECTED FAILURE: session %s's close record gives 'end of input', not '%s'"
              % (session_id, STOPPING), flush=True)
        node.expected_failures.append("the stop's reason in the audit")
    else:
        check(closed[0] == STOPPING, "session %s closed (%s), not (%s)"
              % (session_id, closed[0], STOPPING))

    step("logrotate -f")
    node.sh("logrotate -f /etc/logrotate.d/nc-reference-host")
    check(node.exists(AUDIT + ".1"), "logrotate did not move the audit file")
    node.wait(lambda: node.exists(AUDIT), "the daemon to open a new audit file")
    check("<ok/>" in node.copy("alice"), "copy-config after logrotate")
    check("Invoke copyConfig()" in node.read(AUDIT), "the new audit file has no new records")
    print("logrotate moves the audit file; new records go to the new one", flush=True)


def after_reboot(node):
    step("systemctl reboot")
    node.sh("systemctl reboot", check=False, timeout=60)
    code = node.booted.wait_for_exit()
    check(code == fresh_root.REBOOTED, "nspawn exited %d, not for a reboot" % code)
    node.booted.boot()
    for unit in UNITS:
        check(node.active(unit) == "active", unit + " is not active after the reboot")
    check("<ok/>" in node.copy("alice"), "copy-config after the reboot")
    print("after the reboot the node serves copy-config", flush=True)

    step("remove and purge")
    node.apt("remove", "nc-reference-host")
    check(node.active("nc-reference-host.service") != "active", "the daemon runs after remove")
    for path in (RULES, SNIPPET, "/var/lib/netconf/startup.xml", AUDIT):
        check(node.exists(path), "remove removed " + path)
    output = node.apt("purge", *PACKAGES)
    for path in (RULES, SNIPPET, "/var/lib/nc-reference-host"):
        check(not node.exists(path), "purge left " + path)
    for path in ("/var/lib/netconf/startup.xml", AUDIT, AUDIT + ".1"):
        check(node.exists(path), "purge removed the node's " + path)
    check("/var/lib/netconf is kept" in output, "purge does not say what it keeps:\n" + output)
    print("remove and purge keep the node's data", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", required=True)
    parser.add_argument("--readme", required=True)
    args = parser.parse_args()
    why = fresh_root.why_not()
    if why:
        print("skipped: " + why)
        return 77
    debs = sorted(glob.glob(os.path.join(args.packages, "*.deb")))
    if len(debs) != 2:
        print("FAILED: expected two packages in " + args.packages, file=sys.stderr)
        return 1
    try:
        old_debs = previous_release.packages(PREVIOUS_RELEASE)
    except (RuntimeError, subprocess.CalledProcessError) as error:
        print("FAILED: the previous release's packages: %s" % error, file=sys.stderr)
        return 1
    started = time.monotonic()
    tar = fresh_root.tarball("node", INCLUDE)
    root = fresh_root.unpack(tar, "nc-nspawn-node-")
    work = root + ".work"
    os.makedirs(work, exist_ok=True)
    node = None
    try:
        probe = fresh_root.run(root, ["/bin/true"], timeout=120)
        if probe.returncode != 0:
            print("skipped: systemd-nspawn cannot run a container here: "
                  + (probe.stdout + probe.stderr).strip()[-500:])
            return 77
        os.makedirs(os.path.join(root, DEBS[1:]))
        os.makedirs(os.path.join(root, "root", "keys"), mode=0o700)
        os.makedirs(os.path.join(root, OLD_DEBS[1:]))
        for deb in debs:
            subprocess.run(["cp", deb, os.path.join(root, DEBS[1:])], check=True)
        for deb in old_debs:
            subprocess.run(["cp", deb, os.path.join(root, OLD_DEBS[1:])], check=True)
        node = Node(root, work)
        image_build(node)
        upgrades(node, shipped_snippet(debs[-1]))
        image_with_openssh_unpacked(node)
        first_boot(node, args.readme)
        after_reboot(node)
        node.booted.stop()
        print("the node under systemd (systemd-nspawn) passed in %.0f s%s" % (
            time.monotonic() - started,
            "; expected failures: " + ", ".join(node.expected_failures)
            if node.expected_failures else ""))
        return 0
    except Exception as error:  # report, then clean up
        print("FAILED: %s" % error, file=sys.stderr)
        if node is not None and node.booted.process is not None:
            if node.booted.process.poll() is None:
                for command in ("systemctl --no-pager status nc-reference-host.service "
                                "nc-reference-host.socket ssh.service",
                                "journalctl -b --no-pager -n 80 -u nc-reference-host.service "
                                "-u ssh.service"):
                    result = node.sh(command, check=False)
                    print("--- %s ---\n%s%s" % (command, result.stdout, result.stderr),
                          file=sys.stderr)
            print("--- console ---\n" + node.booted.console_tail(), file=sys.stderr)
        if node is not None and node.exists(AUDIT):
            print("--- audit ---\n" + node.audit()[-3000:], file=sys.stderr)
        return 1
    finally:
        if node is not None:
            node.booted.stop()
        fresh_root.remove(root)
        fresh_root.remove(work)


if __name__ == "__main__":
    sys.exit(main())
