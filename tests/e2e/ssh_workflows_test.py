#!/usr/bin/env python3
"""A user's first moves with each client, over Debian's OpenSSH (sshd_harness:
sshd runs the relay as the netconf subsystem, the relay joins the session to
the node's daemon): lock startup, save running into it, read it back,
unlock; see who holds a lock; be kept out of a locked datastore; get the
lock back when its holder's connection drops; and everything the hello
advertises answered.

- ncclient: `with m.locked("startup")` around copy_config, get_config of
  startup equal to running; two sessions, lock-denied naming the holder, a
  copy and a delete refused while the other holds the lock, the lock freed
  when its holder's connection drops, kill-session of a stuck holder;
  <get> shows the lock and the sessions; the hello's operations sent one by
  one.
- yangcli: a batch script lock / copy-config / get-config / unlock.
- the libnetconf2 client: the same, built from the server's own modules.
- Ansible: netconf_get of startup (with lock: if-supported) and running.

Usage: ssh_workflows_test.py --program PATH [--libnetconf2-client PATH]
Exit 77 (skipped) when not run as root or openssh-server is missing.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sshd_harness  # noqa: E402

ARGS = None
SERVER = None
NODE = None
RUNNING = ('<config xmlns="urn:example:config"><system><hostname>node-1</hostname>'
           "<ntp><server>192.0.2.1</server></ntp></system></config>\n")
OLD_STARTUP = '<config xmlns="urn:example:config"><system><hostname>old</hostname></system></config>\n'
BASE = "urn:ietf:params:xml:ns:netconf:base:1.0"
MONITORING = "urn:ietf:params:xml:ns:yang:ietf-netconf-monitoring"
EXAMPLE = "urn:example:config"


def data_children(xml_text):
    """The elements under <data> of a reply, canonical, as strings."""
    root = ET.fromstring(xml_text.encode() if isinstance(xml_text, str) else xml_text)
    data = root if root.tag == "{%s}data" % BASE else root.find("{%s}data" % BASE)
    return [ET.tostring(child) for child in data]


def canonical(xml_text):
    return [ET.tostring(ET.fromstring(xml_text.encode()))]


class Node(unittest.TestCase):
    def setUp(self):
        NODE.write(NODE.running, RUNNING)
        if os.path.exists(NODE.startup):
            os.remove(NODE.startup)

    def read(self, path):
        with open(path) as f:
            return f.read()


class Ncclient(Node):
    def connect(self):
        from ncclient import manager
        m = manager.connect(host="127.0.0.1", port=SERVER.port, username="root",
                            key_filename=SERVER.key("user"), hostkey_verify=False,
                            look_for_keys=False, allow_agent=False, timeout=30,
                            manager_params={"timeout": 30})
        self.addCleanup(lambda: m.connected and m.close_session())
        return m

    def test_locked_save_then_read_back(self):
        m = self.connect()
        with m.locked(target="startup"):
            self.assertTrue(m.copy_config(source="running", target="startup").ok)
        self.assertEqual(self.read(NODE.startup), RUNNING)
        self.assertEqual(data_children(m.get_config(source="startup").data_xml),
                         canonical(RUNNING))
        self.assertEqual(data_children(m.get_config(source="running").data_xml),
                         canonical(RUNNING))
        hostname = m.get_config(source="running", filter=(
            "subtree", '<config xmlns="urn:example:config"><system><hostname/></system></config>'))
        self.assertEqual(data_children(hostname.data_xml), canonical(
            '<config xmlns="urn:example:config"><system><hostname>node-1</hostname></system>'
            "</config>"))

    def test_a_startup_never_saved_reads_as_empty_data(self):
        m = self.connect()
        self.assertEqual(data_children(m.get_config(source="startup").data_xml), [])

    def test_others_are_kept_out_until_the_holder_goes(self):
        from ncclient.operations.rpc import RPCError
        NODE.write(NODE.startup, OLD_STARTUP)
        holder, other = self.connect(), self.connect()
        holder.lock(target="startup")
        with self.assertRaises(RPCError) as denied:
            other.lock(target="startup")
        self.assertEqual(denied.exception.tag, "lock-denied")
        self.assertIn("<session-id>%s</session-id>" % holder.session_id,
                      denied.exception.xml if isinstance(denied.exception.xml, str)
                      else ET.tostring(denied.exception.xml).decode().replace("ns0:", ""))
        for attempt in (lambda: other.copy_config(source="running", target="startup"),
                        lambda: other.delete_config(target="startup")):
            with self.assertRaises(RPCError) as refused:
                attempt()
            self.assertIn(refused.exception.tag, ("in-use", "lock-denied"))
            self.assertIn(str(holder.session_id), refused.exception.message)
        self.assertEqual(self.read(NODE.startup), OLD_STARTUP)
        self.assertIn("session %s" % holder.session_id, self.read(NODE.audit))
        # Who holds it, as any client sees it.
        state = other.get(filter=("subtree", '<netconf-state xmlns="%s"><datastores/>'
                                             "</netconf-state>" % MONITORING)).data_xml
        self.assertRegex(state, r"<locked-by-session>%s</locked-by-session>" % holder.session_id)
        # The holder's connection drops without a word: its lock goes with it.
        holder._session.close()
        deadline = time.monotonic() + 20
        while True:
            try:
                other.lock(target="startup")
                break
            except RPCError as e:
                self.assertEqual(e.tag, "lock-denied")
                self.assertLess(time.monotonic(), deadline, "the lock outlived its session")
                time.sleep(0.2)
        self.assertTrue(other.copy_config(source="running", target="startup").ok)
        other.unlock(target="startup")
        self.assertEqual(self.read(NODE.startup), RUNNING)

    def test_kill_session_frees_a_stuck_holder_lock(self):
        from ncclient.operations.rpc import RPCError
        stuck, operator = self.connect(), self.connect()
        stuck.lock(target="startup")
        sessions = operator.get(filter=("subtree", '<netconf-state xmlns="%s"><sessions/>'
                                                   "</netconf-state>" % MONITORING)).data_xml
        self.assertRegex(sessions, r"<session-id>%s</session-id>" % stuck.session_id)
        self.assertTrue(operator.kill_session(stuck.session_id).ok)
        operator.lock(target="startup")
        operator.unlock(target="startup")
        for bad in (operator.session_id, "999999", "not-a-number"):
            with self.assertRaises(RPCError) as refused:
                operator.kill_session(bad)
            self.assertEqual(refused.exception.tag, "invalid-value", bad)

    def test_every_operation_the_hello_implies_is_served(self):
        m = self.connect()
        capabilities = list(m.server_capabilities)
        self.assertIn("urn:ietf:params:netconf:capability:startup:1.0", capabilities)
        for capability in capabilities:
            self.assertNotRegex(capability, r":(candidate|writable-running|xpath|validate|"
                                            r"confirmed-commit|rollback-on-error|url):")
        # base:1.0: its nine operations; :startup: get-config, lock, unlock
        # of startup; ietf-netconf-monitoring: <get> of netconf-state and
        # <get-schema>. None answers operation-not-supported.
        from ncclient.operations.rpc import RPCError
        replies = {
            "get-config running": lambda: m.get_config(source="running"),
            "get-config startup": lambda: m.get_config(source="startup"),
            "get": lambda: m.get(),
            "lock startup": lambda: m.lock(target="startup"),
            "unlock startup": lambda: m.unlock(target="startup"),
            "lock running": lambda: m.lock(target="running"),
            "unlock running": lambda: m.unlock(target="running"),
            "copy-config": lambda: m.copy_config(source="running", target="startup"),
            "delete-config": lambda: m.delete_config(target="startup"),
            "get-schema": lambda: m.get_schema("ietf-netconf", "2011-06-01"),
        }
        for name, send in replies.items():
            with self.subTest(operation=name):
                self.assertTrue(send().ok)
        # No datastore is a target of edit-config here: the answer says so.
        with self.assertRaises(RPCError) as edit:
            m.edit_config(target="running", config='<config xmlns="%s"><a/></config>' % BASE)
        self.assertNotEqual(edit.exception.tag, "operation-not-supported")
        state = m.get(filter=("subtree", '<netconf-state xmlns="%s"><capabilities/>'
                                         "</netconf-state>" % MONITORING)).data_xml
        for capability in capabilities:
            self.assertIn(capability.replace("&", "&amp;"), state)


class Yangcli(Node):
    def test_lock_copy_read_back_unlock(self):
        if not shutil.which("yangcli"):
            self.fail("yangcli is not installed (scripts/install-deps.sh installs it)")
        home = tempfile.mkdtemp(prefix="yangcli-home-")
        self.addCleanup(shutil.rmtree, home, True)
        script = os.path.join(home, "script")
        with open(script, "w") as f:
            f.write("lock target=startup\ncopy-config source=running target=startup\n"
                    "get-config source=startup\n"
                    "unlock target=startup\nclose-session\n")
        key = SERVER.key("user")
        completed = subprocess.run(
            ["yangcli", "--server=127.0.0.1", "--ncport=%d" % SERVER.port, "--user=root",
             "--private-key=" + key, "--public-key=" + key + ".pub", "--batch-mode",
             "--run-script=" + script, "--timeout=20", "--log-level=info"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            env=dict(os.environ, HOME=home), timeout=90)
        out = completed.stdout + completed.stderr
        self.assertEqual(completed.returncode, 0, out)
        self.assertNotRegex(out, r"(?i)rpc-error|operation-not-supported|cancel", out)
        # ietf-netconf's capability carries its own namespace, the base one.
        self.assertNotIn("capability base URI mismatch", out)
        self.assertEqual(len(re.findall(r"RPC OK Reply \d+ for session", out)), 4, out)
        self.assertIn("node-1", out)
        self.assertEqual(self.read(NODE.startup), RUNNING)


class Libnetconf2(Node):
    def test_lock_copy_read_back_unlock(self):
        if not ARGS.libnetconf2_client:
            self.fail("the libnetconf2 client is not built")
        schemas = tempfile.mkdtemp(prefix="libnetconf2-schemas-")
        self.addCleanup(shutil.rmtree, schemas, True)
        key = SERVER.key("user")
        completed = subprocess.run(
            [ARGS.libnetconf2_client, str(SERVER.port), key, key + ".pub", schemas,
             "lock:startup", "copy:running:startup", "get-config:startup", "unlock:startup"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        out = completed.stdout + completed.stderr
        self.assertEqual(completed.returncode, 0, out)
        replies = dict(re.findall(r"reply (\S+)\n(.*?)\nend\n", completed.stdout, re.S))
        self.assertEqual(sorted(replies), sorted(["lock:startup", "copy:running:startup",
                                                  "get-config:startup", "unlock:startup"]), out)
        for operation in ("lock:startup", "copy:running:startup", "unlock:startup"):
            self.assertIn("<ok", replies[operation], operation)
        self.assertIn("<hostname>node-1</hostname>", replies["get-config:startup"])
        self.assertEqual(self.read(NODE.startup), RUNNING)


class Ansible(Node):
    def test_netconf_get_reads_a_save_back(self):
        if not shutil.which("ansible-playbook"):
            self.fail("ansible is not installed (scripts/install-deps.sh installs it)")
        NODE.write(NODE.startup, OLD_STARTUP)
        home = tempfile.mkdtemp(prefix="ansible-home-")
        self.addCleanup(shutil.rmtree, home, True)
        inventory = os.path.join(home, "inventory.ini")
        with open(inventory, "w") as f:
            f.write("[netconf_nodes]\nnode ansible_host=127.0.0.1 ansible_port=%d\n"
                    "[netconf_nodes:vars]\nansible_connection=ansible.netcommon.netconf\n"
                    "ansible_network_os=default\nansible_user=root\n"
                    "ansible_ssh_private_key_file=%s\n"
                    "ansible_python_interpreter=/usr/bin/python3\n"
                    % (SERVER.port, SERVER.key("user")))
        env = dict(os.environ, HOME=home, ANSIBLE_HOST_KEY_CHECKING="False",
                   ANSIBLE_STDOUT_CALLBACK="json", ANSIBLE_NOCOLOR="1",
                   ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"),
                   ANSIBLE_PERSISTENT_CONTROL_PATH_DIR=os.path.join(home, "pc"))
        completed = subprocess.run(
            ["ansible-playbook", "-i", inventory,
             os.path.join(ARGS.examples, "read-back-startup.yml")],
            env=env, cwd=home, capture_output=True, text=True, timeout=300)
        self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)
        report = json.loads(completed.stdout[completed.stdout.find("{"):])
        tasks = {task["task"]["name"]: task["hosts"]["node"]
                 for play in report["plays"] for task in play["tasks"]}
        saved = [t for name, t in tasks.items() if "startup" in name and "get" in name.lower()]
        self.assertTrue(saved, tasks.keys())
        self.assertIn("node-1", saved[-1]["stdout"])
        self.assertEqual(self.read(NODE.startup), RUNNING)
        running = [t for name, t in tasks.items() if "running" in name and "get" in name.lower()]
        self.assertTrue(running and "node-1" in running[-1]["stdout"], tasks.keys())
        # lock: if-supported locked startup around its read.
        self.assertIn(": lock", NODE.read_log())


def main():
    def examples(parser):
        parser.add_argument("--examples", default=os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "ansible"))

    def ready(args, node, server):
        global ARGS, NODE, SERVER
        ARGS, NODE, SERVER = args, node, server

    return sshd_harness.run_one_node("refhost-workflows-", RUNNING, ready, examples)


if __name__ == "__main__":
    sys.exit(main())
