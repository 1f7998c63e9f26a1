#!/usr/bin/env python3
"""A fleet operated with Ansible: the example playbooks and inventory
settings of examples/ansible/ (save running to startup, delete startup, each
with ansible.netcommon.netconf_rpc) run against nodes that each live in a
network namespace of their own (ip netns, a veth pair to the controller,
made and removed by the test), with their own sshd on port 830 running the
relay as the "netconf" subsystem and their own daemon of the reference host
(sshd_harness), run by an account made for the test that owns its
datastore.

One node per kind of fault, and healthy nodes for the rest:
- disk-full: the datastore is a small tmpfs that the copy does not fit;
- sshd-down: nothing listens on the node's port;
- startup-read-only: startup.xml has mode 0444;
- folder-unwritable: the datastore folder has mode 0500;
- rules-refuse: the daemon's rules refuse the login user (root);
- daemon-stopped: sshd runs, the daemon does not.
For each the test checks the message that Ansible shows, that a healthy
node reports "changed" for its copy and delete, and the data on every node:
running never touched, startup the old one, the new one or absent as
Ansible reported, no file left behind.

The fleet's size is FLEET_NODES (default 8, at least the six faults plus
one healthy node); forks = nodes. The figures of each run (seconds and the
controller's CPU) are printed. FLEET_ANSIBLE_DEFAULT_TIMEOUTS=1 leaves the
example's persistent-connection timeouts out (Ansible's defaults).

Usage: ansible_fleet_test.py --program PATH --examples DIR
Exit 77 (skipped) when not run as root or openssh-server is missing; fails
when Ansible or its ansible.netcommon collection is not installed.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sshd_harness  # noqa: E402

ARGS = None
FLEET = None
RUNNING = ('<config xmlns="urn:example:config"><system><hostname>%s</hostname></system>'
           "</config>\n")
OLD_STARTUP = '<config xmlns="urn:example:config"><old/></config>\n'
REFUSING_RULES = "# root may do nothing here\nroot\n"
FAULTS = ["disk-full", "sshd-down", "startup-read-only", "folder-unwritable", "rules-refuse",
          "daemon-stopped"]
# What Ansible shows for each fault (in its message, lower case).
SHOWN = {
    "disk-full": "no space left on device",
    "sshd-down": "could not open socket to",
    "startup-read-only": "permission denied",
    "folder-unwritable": "permission denied",
    "rules-refuse": "access-denied",
    "daemon-stopped": "is not running",
}
# The datastore's tmpfs of the disk-full node, and a running configuration
# that fits in it once but not twice.
DISK_BYTES = 64 * 1024
BIG_RUNNING = ('<config xmlns="urn:example:config"><system><hostname>%s</hostname>'
               "<description>" + "x" * (40 * 1024) + "</description></system></config>\n")
SUBNET = "10.231"


def run(*argv):
    subprocess.run(list(argv), check=True, timeout=60, capture_output=True)


class Fleet:
    def __init__(self, workspace, program, examples, count):
        self.workspace = workspace
        self.examples = examples
        self.daemon_user = workspace.user("daemon")
        self.names = []
        self.kinds = {}
        self.nodes = {}
        self.servers = {}
        tag = workspace.tag[:4]
        for index in range(count):
            kind = FAULTS[index] if index < len(FAULTS) else "healthy"
            name = "node-%02d-%s" % (index + 1, kind)
            self.names.append(name)
            self.kinds[name] = kind
            address = self.namespace(index + 1, tag)
            running = (BIG_RUNNING if kind == "disk-full" else RUNNING) % name
            node = workspace.node(name, program, start=False, run_as=self.daemon_user,
                                  rules=REFUSING_RULES if kind == "rules-refuse"
                                  else sshd_harness.FULL_RULES, running=running)
            self.nodes[name] = node
            if kind == "disk-full":
                run("mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % DISK_BYTES, "tmpfs",
                    node.datastore)
                workspace.finalizers.append(lambda path=node.datastore: run("umount", path))
                shutil.chown(node.datastore, self.daemon_user)
                node.write(node.running, running)
            if kind == "startup-read-only":
                node.write(node.startup, OLD_STARTUP, mode=0o444)
            if kind != "daemon-stopped":
                node.start(workspace.socket_group())
            if kind == "folder-unwritable":
                os.chmod(node.datastore, 0o500)
            if kind != "sshd-down":
                self.servers[name] = workspace.server(
                    name + "-sshd", node.command(), namespace=self.ns_name(index + 1, tag),
                    address=address, port=830)
            self.address = address
        self.inventory = self.workspace.path("inventory.ini")
        key = next(iter(self.servers.values())).key("user")
        with open(self.inventory, "w") as f:
            f.write("[netconf_nodes]\n")
            for index, name in enumerate(self.names):
                server = self.servers.get(name)
                f.write("%s ansible_host=%s.%d.2 ansible_ssh_private_key_file=%s\n"
                        % (name, SUBNET, index + 1, server.key("user") if server else key))
            f.write("\n[netconf_nodes:vars]\n")
            # The example's settings (connection, timeouts), with this
            # test's user.
            # FLEET_ANSIBLE_DEFAULT_TIMEOUTS=1: without the example's
            # timeouts, for comparing with Ansible's defaults.
            skipped = ("ansible_user=", "ansible_ssh_private_key_file=")
            if os.environ.get("FLEET_ANSIBLE_DEFAULT_TIMEOUTS") == "1":
                skipped += ("ansible_connect_timeout=", "ansible_command_timeout=")
            for line in self.example_vars():
                if not line.startswith(skipped):
                    f.write(line + "\n")
            f.write("ansible_user=root\nansible_python_interpreter=/usr/bin/python3\n")
        self.env = dict(os.environ)
        home = self.workspace.path("home")
        os.makedirs(home)
        self.env.update({
            "HOME": home,
            "ANSIBLE_HOST_KEY_CHECKING": "False",
            "ANSIBLE_PARAMIKO_HOST_KEY_CHECKING": "False",
            "ANSIBLE_LOCAL_TEMP": self.workspace.path("home", "tmp"),
            "ANSIBLE_PERSISTENT_CONTROL_PATH_DIR": self.workspace.path("home", "pc"),
            "ANSIBLE_STDOUT_CALLBACK": "json",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORKS": str(count),
        })
        self.figures = []

    @staticmethod
    def ns_name(number, tag):
        return "ncf%s%d" % (tag, number)

    def namespace(self, number, tag):
        """A network namespace with a veth pair to the controller; returns
        the node's address."""
        ns = self.ns_name(number, tag)
        outside, inside = "ncf%s%dh" % (tag, number), "ncf%s%dn" % (tag, number)
        run("ip", "netns", "add", ns)
        self.workspace.finalizers.append(lambda: run("ip", "netns", "del", ns))
        run("ip", "link", "add", outside, "type", "veth", "peer", "name", inside, "netns", ns)
        self.workspace.finalizers.append(
            lambda: subprocess.run(["ip", "link", "del", outside], capture_output=True,
                                   timeout=60))
        run("ip", "addr", "add", "%s.%d.1/30" % (SUBNET, number), "dev", outside)
        run("ip", "link", "set", outside, "up")
        run("ip", "netns", "exec", ns, "ip", "addr", "add", "%s.%d.2/30" % (SUBNET, number),
            "dev", inside)
        run("ip", "netns", "exec", ns, "ip", "link", "set", inside, "up")
        run("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        return "%s.%d.2" % (SUBNET, number)

    def example_vars(self):
        with open(os.path.join(self.examples, "inventory.ini")) as f:
            lines = f.read().splitlines()
        start = lines.index("[netconf_nodes:vars]") + 1
        return [line for line in lines[start:] if line and not line.startswith("#")]

    def run(self, *command):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.monotonic()
        completed = subprocess.run(list(command), env=self.env, cwd=self.workspace.dir,
                                   capture_output=True, text=True, timeout=600)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        what = os.path.basename(command[-1]) if command[-1].endswith(".yml") else command[0]
        figure = "%s: %d nodes, %d forks, %.1f s, controller CPU %.1f s" % (
            what, len(self.names), len(self.names),
            time.monotonic() - started, cpu)
        self.figures.append(figure)
        print(figure, file=sys.stderr, flush=True)
        return completed

    def playbook(self, name):
        return self.run("ansible-playbook", "-i", self.inventory,
                        os.path.join(self.examples, name))


def results(completed):
    """host -> result of the json callback's output."""
    text = completed.stdout
    report = json.loads(text[text.find("{"):])
    out = {}
    for play in report["plays"]:
        for task in play["tasks"]:
            for host, result in task["hosts"].items():
                out[host] = result
    return out


def shown(result):
    return " ".join(str(result.get(key, "")) for key in
                    ("msg", "module_stderr", "stdout", "exception")).lower()


def failed(result):
    return bool(result.get("failed") or result.get("unreachable"))


class FleetPlaybooks(unittest.TestCase):
    def setUp(self):
        for name in FLEET.names:
            node = FLEET.nodes[name]
            if FLEET.kinds[name] == "startup-read-only":
                node.write(node.startup, OLD_STARTUP, mode=0o444)
            elif os.path.exists(node.startup):
                os.remove(node.startup)

    def datastore_files(self, node):
        return sorted(os.listdir(node.datastore))

    def check(self, completed, name, failing):
        """Every node in `failing` (kinds) failed with its message, every
        other one succeeded and reports changed."""
        details = "%s\nstdout:\n%s\nstderr:\n%s" % (name, completed.stdout[-8000:],
                                                      completed.stderr[-3000:])
        self.assertNotEqual(completed.stdout.find("{"), -1, details)
        per_host = results(completed)
        self.assertEqual(set(per_host), set(FLEET.names), details)
        for host, result in per_host.items():
            kind = FLEET.kinds[host]
            with self.subTest(host=host):
                node = FLEET.nodes[host]
                if kind in failing:
                    print("%s, %s: Ansible shows %r" % (name, kind, result.get("msg")),
                          file=sys.stderr)
                    self.assertTrue(failed(result), result)
                    self.assertFalse(result.get("changed"), result)
                    self.assertIn(SHOWN[kind], shown(result), result)
                else:
                    self.assertFalse(failed(result), result)
                    self.assertTrue(result.get("changed"), result)
                # Running is never touched.
                with open(node.running) as f:
                    self.assertIn("<hostname>%s</hostname>" % host, f.read())
        self.assertNotEqual(completed.returncode, 0, "a failed node fails the run")

    def expect_files(self, kinds, files, startup=None):
        for name in FLEET.names:
            if FLEET.kinds[name] in kinds:
                node = FLEET.nodes[name]
                self.assertEqual(self.datastore_files(node), files, name)
                if startup is not None:
                    with open(node.startup) as f:
                        self.assertEqual(f.read(), startup, name)

    def test_save_then_delete_startup_on_every_node(self):
        completed = FLEET.playbook("save-running-to-startup.yml")
        self.check(completed, "save", FAULTS)
        for name in FLEET.names:
            if FLEET.kinds[name] == "healthy":
                with open(FLEET.nodes[name].startup) as f:
                    self.assertEqual(f.read(), RUNNING % name)
        self.expect_files(["startup-read-only"], ["running.xml", "startup.xml"], OLD_STARTUP)
        self.expect_files([k for k in FAULTS if k != "startup-read-only"], ["running.xml"])

        # A startup that the unwritable folder keeps; the read-only one goes
        # (its folder is writable) and deleting no startup is no fault.
        unwritable = FLEET.nodes[FLEET.names[FAULTS.index("folder-unwritable")]]
        unwritable.write(unwritable.startup, OLD_STARTUP)
        completed = FLEET.playbook("delete-startup.yml")
        self.check(completed, "delete",
                   ["sshd-down", "folder-unwritable", "rules-refuse", "daemon-stopped"])
        self.expect_files(["folder-unwritable"], ["running.xml", "startup.xml"], OLD_STARTUP)
        self.expect_files([k for k in FAULTS + ["healthy"] if k != "folder-unwritable"],
                          ["running.xml"])
        # Every session the daemons served was closed with close-session. A
        # session's record comes once its client has closed its side after
        # the <ok/> (or after the daemon's linger): wait for it.
        for name in FLEET.names:
            if FLEET.kinds[name] in ("healthy", "rules-refuse"):
                def audit():
                    with open(FLEET.nodes[name].audit) as f:
                        return f.read()
                deadline = time.monotonic() + 30
                while (audit().count("opened") != audit().count("closed (close-session)") and
                       time.monotonic() < deadline):
                    time.sleep(0.1)
                self.assertGreater(audit().count("opened"), 0, name)
                self.assertEqual(audit().count("opened"), audit().count("closed (close-session)"),
                                 audit())

    def test_documented_example_without_namespace(self):
        completed = FLEET.run(
            "ansible", "-i", FLEET.inventory, "netconf_nodes", "-m",
            "ansible.netcommon.netconf_rpc", "-a",
            "rpc=copy-config content='<source><running/></source><target><startup/></target>'")
        per_host = {}
        for line in completed.stdout.splitlines():
            for host in FLEET.names:
                if line.startswith(host + " | "):
                    per_host[host] = line
        details = completed.stdout[-6000:] + completed.stderr[-3000:]
        for name in FLEET.names:
            expected = "SUCCESS" if FLEET.kinds[name] == "healthy" else ("FAILED", "UNREACHABLE")
            with self.subTest(host=name):
                status = (per_host.get(name, "") + " | ").split(" | ")[1]
                self.assertTrue(status.startswith(expected), details)
        self.assertIn("access-denied", completed.stdout)
        self.expect_files(["startup-read-only"], ["running.xml", "startup.xml"], OLD_STARTUP)
        self.expect_files([k for k in FAULTS if k != "startup-read-only"], ["running.xml"])


def main():
    global ARGS, FLEET
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--examples", required=True)
    ARGS, rest = parser.parse_known_args()
    why = sshd_harness.can_run_sshd()
    if why:
        print("skipped: " + why)
        return 77
    missing = None
    if not shutil.which("ansible-playbook"):
        missing = "ansible is not installed"
    elif not os.path.isdir("/usr/lib/python3/dist-packages/ansible_collections/ansible/netcommon"):
        missing = "the ansible.netcommon collection is not installed"
    elif not shutil.which("ip"):
        missing = "ip (iproute2) is not installed"
    if missing:
        print("failed: %s (scripts/install-deps.sh installs it)" % missing)
        return 1
    count = int(os.environ.get("FLEET_NODES", "8"))
    if count < len(FAULTS) + 1:
        print("failed: FLEET_NODES must be at least %d" % (len(FAULTS) + 1))
        return 2
    workspace = sshd_harness.Workspace("refhost-fleet-")

    def setup():
        global FLEET
        FLEET = Fleet(workspace, os.path.abspath(ARGS.program), os.path.abspath(ARGS.examples),
                      count)

    status = sshd_harness.run_tests(workspace, 1800 if count > 16 else 400, setup,
                                    [sys.argv[0]] + rest)
    if FLEET is not None:
        for figure in FLEET.figures:
            print(figure)
    return status


if __name__ == "__main__":
    sys.exit(main())
