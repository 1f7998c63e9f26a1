#!/usr/bin/env python3
"""nc-reference-host as a process, over pipes, with the real extension:
start-up failures are reported with what failed and a non-zero exit; the
agent's hardening (document type declarations, message size limit, broken
framing) holds in the real program; log and audit records go to their files
and standard output carries the protocol alone.

Usage: program_test.py --program PATH --fake-dir DIR
"""

import argparse
import os
import re
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netconf_pipe as nc  # noqa: E402

ARGS = None
RUNNING = '<config xmlns="urn:example:config"><hostname>node-1</hostname></config>\n'
MAN_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "man",
                        "nc-reference-host.1")


class Workspace(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="refhost-program-")
        self.datastore = os.path.join(self.work, "ds")
        os.mkdir(self.datastore)
        self.running = os.path.join(self.datastore, "running.xml")
        self.startup = os.path.join(self.datastore, "startup.xml")
        with open(self.running, "w") as f:
            f.write(RUNNING)
        self.rules = os.path.join(self.work, "rules")
        with open(self.rules, "w") as f:
            f.write("alice :netconf:regexp:copy-config :netconf:regexp:delete-config"
                    " :netconf:regexp:get-schema :netconf:regexp:lock :netconf:regexp:unlock"
                    " :netconf:regexp:get-config :netconf:regexp:get\n")
        self.log = os.path.join(self.work, "log")
        self.audit = os.path.join(self.work, "audit")
        self.stderr = os.path.join(self.work, "stderr")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def argv(self, *extra):
        return [ARGS.program, "--datastore-dir", self.datastore, "--rules", self.rules,
                "--user", "alice", "--log-file", self.log, "--audit-file", self.audit,
                "--log-level", "6"] + list(extra)

    def start(self, *extra):
        client = nc.PipeClient(self.argv(*extra), stderr_path=self.stderr)
        self.addCleanup(client.kill)
        return client

    def read(self, path):
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()


class StartupFailures(Workspace):
    def run_program(self, argv):
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                                text=True)
        return result.returncode, result.stdout, result.stderr

    def test_load_failures_name_what_failed(self):
        fake = lambda variant: os.path.join(ARGS.fake_dir, "librefhost_fake_%s.so" % variant)
        cases = [
            ("/nonexistent/libx.so",
             "cannot load extension /nonexistent/libx.so: /nonexistent/libx.so: cannot open "
             "shared object file"),
            (fake("no_terminate"),
             "extension %s: symbol tavLCMterminate not found" % fake("no_terminate")),
            (fake("init_fails"), "extension %s: tavLCMinit failed with code -7" % fake("init_fails")),
            (fake("no_api"), "provides no interface KelNetconfExtensionsApi version 1"),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                code, out, err = self.run_program(self.argv("--extension", path))
                self.assertEqual(code, 1)
                self.assertIn(expected, err)
                self.assertEqual(out, "", "nothing but the protocol goes to standard output")

    def test_bad_set_up_is_refused_before_loading(self):
        cases = [
            ([ARGS.program], "--datastore-dir is required"),
            ([ARGS.program, "--datastore-dir", self.datastore, "--rules", "/nonexistent/rules"],
             "rules file '/nonexistent/rules'"),
            ([ARGS.program, "--datastore-dir", "/nonexistent/ds", "--rules", self.rules],
             "datastore directory '/nonexistent/ds'"),
            (self.argv("--max-message-size", "10"), "--max-message-size takes a size"),
            (self.argv("--max-depth", "1"), "--max-depth takes a number from 2 to 100000"),
        ]
        for argv, expected in cases:
            with self.subTest(expected=expected):
                code, out, err = self.run_program(argv)
                self.assertEqual(code, 2)
                self.assertIn(expected, err)
                self.assertEqual(out, "")

    def test_command_line_errors_help_and_version(self):
        # A bad command line: its one line and where to read more.
        for argv, expected in [([ARGS.program, "--verbose"], "unknown argument '--verbose'"),
                               ([ARGS.program, "--relay"], "--relay needs --socket")]:
            with self.subTest(argv=argv):
                code, out, err = self.run_program(argv)
                self.assertEqual((code, out), (2, ""))
                self.assertEqual(err.splitlines(), [
                    "nc-reference-host: " + expected,
                    "Try 'nc-reference-host --help' for more information."])
        code, out, err = self.run_program([ARGS.program, "--version"])
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"^nc-reference-host \d+\.\d+\.\d+\S*\n$")
        # --help names the extension and YANG folder the program really uses.
        code, out, err = self.run_program([ARGS.program, "--help"])
        self.assertEqual((code, err), (0, ""))
        extension = re.search(r"--extension PATH +extension library \(default:\s+(\S+)\)",
                              out).group(1)
        yang = re.search(r"--yang-dir DIR +[^(]*\(default:\s+(\S+)\)", out).group(1)
        self.assertTrue(extension.endswith("/libnc_extension_copydeleteconfig.so"), out)
        self.assertTrue(os.path.isfile(extension), extension)
        self.assertTrue(os.path.isfile(os.path.join(yang, "ietf-netconf@2011-06-01.yang")), yang)
        # The manual page describes every option of --help, and no other.
        with open(MAN_PAGE) as f:
            lines = f.read().replace("\\-", "-").splitlines()
        documented = set()
        for tag, line in zip(lines, lines[1:]):
            found = re.search(r"(--[a-z][a-z-]*)", line) if tag == ".TP" else None
            if found:
                documented.add(found.group(1))
        self.assertEqual(documented, set(re.findall(r"(?m)^  (--[a-z][a-z-]*)", out)))


class Hardening(Workspace):
    def test_doctype_never_reaches_the_extension(self):
        client = self.start()
        client.hello()
        # The entity would turn the request into a valid copy if expanded.
        client.send(
            '<!DOCTYPE rpc [<!ENTITY t "<startup/>">]><rpc message-id="1" xmlns="%s">'
            "<copy-config><target>&t;</target><source><running/></source></copy-config></rpc>"
            % nc.BASE_NS)
        reply = client.receive()
        self.assertEqual(nc.error_tag(reply), "malformed-message")
        self.assertFalse(os.path.exists(self.startup))
        # The session goes on.
        reply = client.request("2", nc.copy_config("running", "startup"))
        self.assertIn("<ok/>", reply)
        self.assertEqual(client.close(), 0)
        self.assertEqual(self.read(self.audit).count("Invoke copyConfig()"), 1)

    def test_too_big_is_refused_and_the_session_goes_on(self):
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                if os.path.exists(self.startup):
                    os.remove(self.startup)
                client = self.start("--max-message-size", "4K")
                client.hello([nc.BASE10, nc.BASE11] if chunked else [nc.BASE10])
                padding = "<!-- %s -->" % ("x" * 200000)
                client.send(nc.rpc("1", "<copy-config><target><startup/></target><source>"
                                        "<running/></source>%s</copy-config>" % padding))
                reply = client.receive()
                self.assertEqual(nc.error_tag(reply), "too-big")
                self.assertFalse(os.path.exists(self.startup),
                                 "the oversized request must not reach the extension")
                reply = client.request("2", nc.copy_config("running", "startup"))
                self.assertIn('message-id="2"', reply)
                self.assertIn("<ok/>", reply)
                self.assertEqual(client.close(), 0)

    def test_too_deep_is_refused_and_the_session_goes_on(self):
        # The limit counts <rpc> as depth 1: the copy below reaches depth 6
        # (rpc, copy-config, source, config, a, b).
        def copy(message_id, levels):
            inner = "<a>" * levels + "</a>" * levels
            return nc.rpc(message_id, "<copy-config><target><startup/></target><source>"
                                      "<config>%s</config></source></copy-config>" % inner)

        cases = [((), 300, "nested deeper than 256 elements"),
                 (("--max-depth", "5"), 2, "nested deeper than 5 elements")]
        for extra, levels, message in cases:
            with self.subTest(extra=extra):
                if os.path.exists(self.startup):
                    os.remove(self.startup)
                client = self.start(*extra)
                client.hello()
                client.send(copy("1", levels))
                reply = client.receive()
                self.assertEqual(nc.error_tag(reply), "too-big")
                self.assertIn('message-id="1"', reply)
                self.assertIn(message, reply)
                self.assertFalse(os.path.exists(self.startup),
                                 "the too-deep request must not reach the extension")
                reply = client.request("2", nc.copy_config("running", "startup"))
                self.assertIn('message-id="2"', reply)
                self.assertIn("<ok/>", reply)
                self.assertEqual(client.close(), 0)
                self.assertIn("request refused (too-big)", self.read(self.log))

    def test_hostile_shapes_get_their_replies_and_the_session_goes_on(self):
        # The big hostile shapes at 2 MiB, one session, each with its reply.
        # A start tag with hundreds of thousands of attributes or namespace
        # declarations passes the bound on the parser's memory (4 x the
        # message size + 4 MiB): too-big naming that limit, before the
        # extension sees it; so is a name longer than 50000 bytes (libxml2's
        # limit), a declared prefix or instruction target as long, a
        # namespace URI longer than 4096 bytes, and elements whose expanded
        # names (URI and local name, as expat builds them) pass 16 x the
        # message size + 1 MiB. The others are served (the extension copies
        # running, the contents of <running> in the request are not read).
        size = 2 * 1024 * 1024 - 4096

        def repeated(piece):
            parts, total, i = [], 0, 0
            while True:
                part = piece(i)
                if total + len(part) > size:
                    return "".join(parts)
                parts.append(part)
                total += len(part)
                i += 1

        def copy(message_id, in_running, rpc_extra=""):
            return ('<rpc message-id="%s" xmlns="%s"%s><copy-config><target><startup/></target>'
                    "<source><running>%s</running></source></copy-config></rpc>"
                    % (message_id, nc.BASE_NS, rpc_extra, in_running))

        def short_name(i):
            # Distinct names as short as they get: digits in base 52.
            letters = string.ascii_lowercase + string.ascii_uppercase
            name = letters[i % 52]
            while i >= 52:
                i //= 52
                name += letters[i % 52]
            return name

        attributes = repeated(lambda i: ' %s=""' % short_name(i))
        declarations = repeated(lambda i: ' xmlns:n%d="u%d"' % (i, i))
        memory = "needs more parser memory than its limit of"
        long_uri = "u" * 4096
        # An element and the text its expanded name needs to stay within
        # 16 bytes per byte of the message.
        at_limit = "<x:a/>" + "t" * ((len(long_uri) + 4 + 15) // 16 - 6)
        cases = [
            ("siblings", copy("1", repeated(lambda i: "<a/>")), None, None, True),
            ("nested", copy("2", "<a>" * 300 + "</a>" * 300), "too-big",
             "nested deeper than 256 elements", True),
            ("attributes in running", copy("3", "<e%s/>" % attributes), "too-big", memory, True),
            ("declarations in running", copy("4", "<e%s/>" % declarations), "too-big", memory,
             True),
            ("attributes on rpc", copy("5", "", attributes), "too-big", memory, False),
            ("declarations on rpc", copy("6", "", declarations), "too-big", memory, False),
            ("text", copy("7", "<a>%s</a>" % ("x" * size)), None, None, True),
            ("name", copy("8", "<%s/>" % ("n" * size)), "too-big",
             "a name longer than 50000 bytes", True),
            ("megabyte namespace uri",
             copy("10", '<x:f xmlns:x="%s">%s</x:f>' % ("u" * 1024 * 1024, "<x:a/>" * 100000)),
             "too-big", "a namespace URI longer than 4096 bytes", True),
            ("megabyte namespace uri on rpc", copy("11", "", ' xmlns:x="%s"' % ("u" * 1024 * 1024)),
             "too-big", "a namespace URI longer than 4096 bytes", False),
            ("elements in a long namespace",
             copy("12", '<x:f xmlns:x="%s">%s</x:f>'
                  % (long_uri, "<x:a/>" * ((size - 5000) // 6))),
             "too-big", "expanded names of the message", True),
            ("elements in a long namespace at the limit",
             copy("13", '<x:f xmlns:x="%s">%s</x:f>'
                  % (long_uri, at_limit * ((size - 5000) // len(at_limit)))),
             None, None, True),
            ("declared prefix", copy("14", '<e xmlns:%s="urn:p"/>' % ("p" * 50001)), "too-big",
             "a name longer than 50000 bytes", True),
            ("instruction target", copy("15", "<?%s?>" % ("t" * 50001)), "too-big",
             "a name longer than 50000 bytes", True),
        ]
        client = self.start("--max-message-size", "4M")
        client.hello()
        for name, message, tag, text, echoes_id in cases:
            with self.subTest(shape=name):
                client.send(message)
                reply = client.receive()
                self.assertEqual(nc.error_tag(reply), tag, reply[:2000])
                if text is not None:
                    self.assertIn(text, reply)
                message_id = message[len('<rpc message-id="'):message.index('"', 17)]
                self.assertEqual('message-id="%s"' % message_id in reply, echoes_id, reply[:2000])
                if tag is None:
                    self.assertIn("<ok/>", reply)
                    os.remove(self.startup)
                else:
                    self.assertFalse(os.path.exists(self.startup),
                                     "the refused request must not reach the extension")
        reply = client.request("9", nc.copy_config("running", "startup"))
        self.assertIn('message-id="9"', reply)
        self.assertIn("<ok/>", reply)
        self.assertEqual(client.close(), 0)

    def test_echoed_values_cannot_split_a_reply(self):
        # The attributes and declarations of <rpc> come back on the reply
        # escaped: a value that would read as the end of a message or a
        # chunk header gives exactly one reply, with the value intact, and
        # the next request gets the next reply. Each value as written in
        # the request, what it reads as, and whether it can be a namespace
        # URI too (expat refuses a line feed there). Sent as it is, "]]>]]>"
        # would end the request itself in base:1.0 framing: that case goes
        # in chunks only.
        cases = [
            ('a]]&gt;]]&gt;INJECTED', "a]]>]]>INJECTED", True),
            ("a]]>]]>INJECTED", "a]]>]]>INJECTED", True),
            ("a&#10;#5&#10;INJECTED", "a\n#5\nINJECTED", False),
            ("a&#10;##&#10;", "a\n##\n", False),
            ("&#10;##&#10;&#10;#1&#10;", "\n##\n\n#1\n", False),
            ("a&quot;/>&lt;x>", 'a"/><x>', True),
            ("'&quot;'", "'\"'", True),
            ("&amp;&lt;&gt;", "&<>", True),
        ]
        for chunked in (False, True):
            client = self.start()
            client.hello([nc.BASE10, nc.BASE11] if chunked else [nc.BASE10])
            self.assertEqual(client.chunked, chunked)
            for written, value, as_uri in cases:
                if not chunked and nc.EOM.decode() in written:
                    continue
                with self.subTest(chunked=chunked, value=value):
                    uri = written if as_uri else "urn:p"
                    client.send('<rpc xmlns="%s" xmlns:p="%s" message-id="%s" p:x="%s">%s</rpc>'
                                % (nc.BASE_NS, uri, written, written,
                                   nc.copy_config("running", "startup")))
                    reply = client.receive()
                    root = ElementTree.fromstring(reply)
                    self.assertEqual(root.tag, "{%s}rpc-reply" % nc.BASE_NS)
                    self.assertEqual(root.get("message-id"), value)
                    self.assertEqual(root.get("{%s}x" % (value if as_uri else "urn:p")), value)
                    self.assertEqual([child.tag for child in root], ["{%s}ok" % nc.BASE_NS])
                    reply = client.request("next", nc.copy_config("running", "startup"))
                    self.assertIn('message-id="next"', reply)
                    self.assertIn("<ok/>", reply)
            self.assertEqual(client.close(), 0)
            self.assertEqual(client._buffer, b"")

    def test_broken_chunked_framing_ends_the_session(self):
        client = self.start()
        client.hello()
        client.write(b"\n#-1\n<rpc/>\n##\n")
        reply = client.receive()
        self.assertEqual(nc.error_tag(reply), "malformed-message")
        with self.assertRaises(EOFError):
            client.receive()
        self.assertEqual(client.process.wait(10), 1)

    def test_input_ending_inside_a_message_ends_the_session(self):
        client = self.start()
        client.hello([nc.BASE10])
        client.write(b'<rpc message-id="1" xmlns="')
        self.assertEqual(client.close(), 0)
        self.assertFalse(os.path.exists(self.startup))


class TimeLimits(Workspace):
    def test_missing_hello_closes_the_session_with_a_record(self):
        client = self.start("--hello-timeout", "1")
        client.receive()  # our hello; the client never sends its own
        self.assertEqual(client.process.wait(20), 1)
        self.assertIn("no complete hello from the client within the time limit",
                      self.read(self.log))
        self.assertIn("closed (time limit)", self.read(self.audit))

    def test_idle_session_is_closed_with_a_record(self):
        client = self.start("--idle-timeout", "1")
        client.hello()
        self.assertIn("<ok/>", client.request("1", nc.copy_config("running", "startup")))
        self.assertEqual(client.process.wait(20), 1)
        self.assertIn("no message from the client within the idle limit", self.read(self.log))

    def test_close_session_waits_for_the_client_to_close(self):
        client = self.start()
        client.hello()
        self.assertIn("<ok/>", client.request("1", "<close-session/>"))
        with self.assertRaises(subprocess.TimeoutExpired):
            client.process.wait(0.5)
        self.assertEqual(client.close(), 0)


class Schemas(Workspace):
    def test_yang_dir_without_the_advertised_modules_is_refused(self):
        empty = os.path.join(self.work, "yang")
        os.mkdir(empty)
        result = subprocess.run(self.argv("--yang-dir", empty), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("has no ietf-netconf@2011-06-01.yang", result.stderr)

    def test_get_schema_of_every_advertised_module(self):
        client = self.start()
        hello = client.hello()
        for name, revision in (("ietf-netconf", "2011-06-01"),
                               ("ietf-netconf-monitoring", "2010-10-04")):
            with self.subTest(name=name):
                self.assertIn("module=%s&amp;revision=%s" % (name, revision), hello)
                reply = client.request(
                    name, '<get-schema xmlns="urn:ietf:params:xml:ns:yang:'
                    'ietf-netconf-monitoring"><identifier>%s</identifier></get-schema>' % name)
                self.assertIn("module %s {" % name, reply)
        self.assertNotIn("writable-running", hello)
        self.assertNotIn("candidate", hello)
        self.assertEqual(client.close(), 0)


class Reading(Workspace):
    def data_of(self, reply):
        """The children of the reply's <data>, which must stand on its own."""
        root = ElementTree.fromstring(reply)
        data = root.find("{%s}data" % nc.BASE_NS)
        self.assertIsNotNone(data, reply)
        return list(data)

    def test_get_config_reads_filters_and_sees_what_a_copy_made(self):
        client = self.start()
        client.hello()
        hostname = "{urn:example:config}hostname"
        nodes = self.data_of(client.request(
            "1", "<get-config><source><running/></source></get-config>"))
        self.assertEqual([n.tag for n in nodes], ["{urn:example:config}config"])
        self.assertEqual(nodes[0].find(hostname).text, "node-1")
        # no startup yet: empty data
        self.assertEqual(self.data_of(client.request(
            "2", "<get-config><source><startup/></source></get-config>")), [])
        self.assertIn("<ok/>", client.request("3", nc.copy_config("running", "startup")))
        nodes = self.data_of(client.request(
            "4", '<get-config><source><startup/></source><filter type="subtree">'
                 '<config xmlns="urn:example:config"><hostname/></config></filter></get-config>'))
        self.assertEqual(nodes[0].find(hostname).text, "node-1")
        reply = client.request("5", '<get-config><source><running/></source>'
                                    '<filter type="xpath" select="/config"/></get-config>')
        self.assertEqual(nc.error_tag(reply), "operation-not-supported")
        with open(self.running, "w") as f:
            f.write("<config>\n<a>\n</config>\n")
        reply = client.request("6", "<get-config><source><running/></source></get-config>")
        self.assertEqual(nc.error_tag(reply), "operation-failed")
        self.assertIn(self.running, reply)
        self.assertIn("line 3, column 2", reply)
        self.assertIn("<ok/>", client.request("7", "<close-session/>"))
        self.assertEqual(client.process.wait(10), 0)


class Records(Workspace):
    def test_log_and_audit_records_go_to_their_files(self):
        client = self.start()
        hello = client.hello()
        self.assertIn("urn:ietf:params:netconf:capability:startup:1.0", hello)
        reply = client.request("7", nc.copy_config("running", "startup"))
        self.assertIn("<ok/>", reply)
        reply = client.request("8", "<close-session/>")
        self.assertIn("<ok/>", reply)
        self.assertEqual(client.process.wait(10), 0)
        audit = self.read(self.audit)
        log = self.read(self.log)
        self.assertIn("Invoke copyConfig(): source: running, target: startup", audit)
        self.assertIn("opened for user alice", audit)
        self.assertNotIn("Invoke copyConfig()", log)
        self.assertIn("chunked (base:1.1) framing", log)
        self.assertIn("copy-config running to startup for alice", log)
        self.assertEqual(self.read(self.stderr), "")
        # Records name their source relative to the tree, never by a path
        # of the build machine.
        self.assertIn("execute@./src/netconf_agent/extensions/copydeleteconfig/src/"
                      "CopyDeleteConfigExtension.cpp:", audit)
        self.assertNotIn("@/", audit + log)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--fake-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    signal.alarm(300)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
