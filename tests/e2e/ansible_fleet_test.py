#!/usr/bin/env python3
"""A fleet operated with Ansible: the example playbooks of examples/ansible/
(save running to startup, delete startup, each with
ansible.netcommon.netconf_rpc) run against three local OpenSSH servers, each
running the relay as its "netconf" subsystem, joined to a daemon of the
reference host with a datastore of its own (sshd_harness). The third node's
daemon has rules that refuse the login user (root): that node fails alone,
the others succeed. Then the same copy-config as Ansible's
netconf_rpc documents it, without a namespace, on every node.

Usage: ansible_fleet_test.py --program PATH --examples DIR
Exit 77 (skipped) when not run as root or openssh-server is missing; fails
when Ansible or its ansible.netcommon collection is not installed.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sshd_harness  # noqa: E402

ARGS = None
FLEET = None
RUNNING = '<config xmlns="urn:example:config"><system><hostname>%s</hostname></system></config>\n'
REFUSING_RULES = "# root may do nothing here\nroot\n"


class Fleet:
    def __init__(self, workspace, program, examples):
        self.workspace = workspace
        self.nodes = []
        self.servers = []
        for index in range(1, 4):
            name = "node-%d" % index
            rules = REFUSING_RULES if index == 3 else sshd_harness.FULL_RULES
            node = workspace.node(name, program, rules=rules, running=RUNNING % name)
            self.nodes.append(node)
            self.servers.append(workspace.server(name + "-sshd", node.command()))
        self.inventory = self.workspace.path("inventory.ini")
        with open(self.inventory, "w") as f:
            f.write("[netconf_nodes]\n")
            for index, server in enumerate(self.servers):
                f.write("node-%d ansible_host=127.0.0.1 ansible_port=%d "
                        "ansible_ssh_private_key_file=%s\n"
                        % (index + 1, server.port, server.key("user")))
            f.write("\n[netconf_nodes:vars]\n"
                    "ansible_connection=ansible.netcommon.netconf\n"
                    "ansible_network_os=default\n"
                    "ansible_user=root\n"
                    "ansible_python_interpreter=/usr/bin/python3\n")
        self.examples = examples
        self.env = dict(os.environ)
        home = self.workspace.path("home")
        os.makedirs(home)
        self.env.update({
            "HOME": home,
            "ANSIBLE_HOST_KEY_CHECKING": "False",
            "ANSIBLE_LOCAL_TEMP": self.workspace.path("home", "tmp"),
            "ANSIBLE_PERSISTENT_CONTROL_PATH_DIR": self.workspace.path("home", "pc"),
            "ANSIBLE_PERSISTENT_COMMAND_TIMEOUT": "30",
            "ANSIBLE_PERSISTENT_CONNECT_TIMEOUT": "30",
            "ANSIBLE_STDOUT_CALLBACK": "json",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORKS": "3",
        })
        # Ansible's netconf connection looks host keys up unless told not to.
        self.env["ANSIBLE_PARAMIKO_HOST_KEY_CHECKING"] = "False"

    def run(self, *command):
        return subprocess.run(list(command), env=self.env, cwd=self.workspace.dir,
                              capture_output=True, text=True, timeout=240)

    def playbook(self, name):
        return self.run("ansible-playbook", "-i", self.inventory,
                        os.path.join(self.examples, name))


def results(completed):
    """host -> (failed, message) from the json callback's output."""
    text = completed.stdout
    start = text.find("{")
    report = json.loads(text[start:])
    out = {}
    for play in report["plays"]:
        for task in play["tasks"]:
            for host, result in task["hosts"].items():
                out[host] = (bool(result.get("failed") or result.get("unreachable")),
                             result.get("msg", ""))
    return out, report["stats"]


class FleetPlaybooks(unittest.TestCase):
    def setUp(self):
        for node in FLEET.nodes:
            if os.path.exists(node.startup):
                os.remove(node.startup)

    def check(self, completed, name):
        details = "%s\nstdout:\n%s\nstderr:\n%s" % (name, completed.stdout[-6000:],
                                                      completed.stderr[-3000:])
        self.assertNotEqual(completed.stdout.find("{"), -1, details)
        per_host, stats = results(completed)
        self.assertEqual(set(per_host), {"node-1", "node-2", "node-3"}, details)
        self.assertFalse(per_host["node-1"][0], details)
        self.assertFalse(per_host["node-2"][0], details)
        self.assertTrue(per_host["node-3"][0], details)
        self.assertIn("access-denied", per_host["node-3"][1] + str(stats), details)
        # The refusal is node-3's daemon's, by its rules, for the login user.
        with open(FLEET.nodes[2].audit) as f:
            self.assertIn("request refused: user root", f.read(), details)
        self.assertNotEqual(completed.returncode, 0, "a failed node fails the run")

    def test_save_then_delete_startup_on_every_node(self):
        completed = FLEET.playbook("save-running-to-startup.yml")
        self.check(completed, "save")
        for index, node in enumerate(FLEET.nodes[:2]):
            with open(node.startup) as f:
                self.assertEqual(f.read(), RUNNING % ("node-%d" % (index + 1)))
        self.assertFalse(os.path.exists(FLEET.nodes[2].startup))

        with open(FLEET.nodes[2].startup, "w") as f:
            f.write("kept\n")
        completed = FLEET.playbook("delete-startup.yml")
        self.check(completed, "delete")
        for node in FLEET.nodes[:2]:
            self.assertFalse(os.path.exists(node.startup))
        with open(FLEET.nodes[2].startup) as f:
            self.assertEqual(f.read(), "kept\n")

    def test_documented_example_without_namespace(self):
        completed = FLEET.run(
            "ansible", "-i", FLEET.inventory, "netconf_nodes", "-m",
            "ansible.netcommon.netconf_rpc", "-a",
            "rpc=copy-config content='<source><running/></source><target><startup/></target>'")
        per_host = {}
        for line in completed.stdout.splitlines():
            for host in ("node-1", "node-2", "node-3"):
                if line.startswith(host + " | "):
                    per_host[host] = line
        details = completed.stdout[-6000:] + completed.stderr[-3000:]
        self.assertIn("SUCCESS", per_host.get("node-1", ""), details)
        self.assertIn("SUCCESS", per_host.get("node-2", ""), details)
        self.assertIn("FAILED", per_host.get("node-3", ""), details)
        self.assertIn("access-denied", details)
        self.assertTrue(os.path.exists(FLEET.nodes[0].startup))
        self.assertTrue(os.path.exists(FLEET.nodes[1].startup))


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
    if missing:
        print("failed: %s (scripts/install-deps.sh installs Debian's ansible)" % missing)
        return 1
    workspace = sshd_harness.Workspace("refhost-fleet-")

    def setup():
        global FLEET
        FLEET = Fleet(workspace, os.path.abspath(ARGS.program), os.path.abspath(ARGS.examples))

    return sshd_harness.run_tests(workspace, 400, setup, [sys.argv[0]] + rest)


if __name__ == "__main__":
    sys.exit(main())
