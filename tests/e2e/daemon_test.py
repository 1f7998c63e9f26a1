#!/usr/bin/env python3
"""nc-reference-host as a daemon, with real processes and real sockets:
sessions reach it through the relay (what sshd runs as the netconf
subsystem); the session's user is the account of the connecting process;
the extension is loaded once and store calls never overlap; SIGTERM lets
requests in flight finish; SIGHUP rereads the rules; datastore failures
reach the client with their cause.

Usage: daemon_test.py --program PATH

Cases that need root (other OS users, mounts) are skipped with a message
when the test does not run as root.
"""

import argparse
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netconf_pipe as nc  # noqa: E402
import sshd_harness  # noqa: E402

ARGS = None
COPY = ":netconf:regexp:copy-config"
DELETE = ":netconf:regexp:delete-config"
GET_SCHEMA = ":netconf:regexp:get-schema"
# The rights of the agent's own operations, beside the extension's two.
AGENT = " ".join(":netconf:regexp:" + name
                 for name in ("get-schema", "lock", "unlock", "edit-config", "get-config",
                              "get", "kill-session"))
RUNNING = '<config xmlns="urn:example:config"><hostname>node-1</hostname></config>\n'
DELETE_STARTUP = "<delete-config><target><startup/></target></delete-config>"
COPY_TO_STARTUP = nc.copy_config("running", "startup")
ME = pwd.getpwuid(os.geteuid()).pw_name

# The first and the last record of every store call (FileDataStore).
STORE_BEGIN = re.compile(r" (copy|delete)-config (\S+ to \S+|\S+) for (\S+)$")
STORE_END = re.compile(r" (copy|delete)-config (\S+ to \S+|\S+) for (\S+): (.+)$")


def message_id(reply):
    found = re.search(r'message-id="([^"]*)"', reply)
    return found.group(1) if found else None


def error_message(reply):
    found = re.search(r"<error-message[^>]*>([^<]*)</error-message>", reply)
    return found.group(1) if found else None


def get_schema(identifier):
    return ('<get-schema xmlns="urn:ietf:params:xml:ns:yang:ietf-netconf-monitoring">'
            "<identifier>%s</identifier></get-schema>" % identifier)


REFUSED = "nc-reference-host: session refused: "
# The records of refused connections and the refusals they say were left
# without a record.
REFUSAL_RECORD = re.compile(r"refused: (.*?)(?: \(and (\d+) more refused for this cause "
                            r"since the last record\))?$")


def wait_until(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)



def run_at_once(run, count, timeout):
    """run(0) .. run(count - 1), each on a thread of its own, all at once;
    waits for each up to timeout seconds."""
    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)

class DaemonCase(unittest.TestCase):
    """A work directory, a datastore and a daemon serving it."""

    rules_text = "%s %s %s %s\n" % (ME, COPY, DELETE, AGENT)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="refhost-daemon-")
        os.chmod(self.work, 0o755)
        self.datastore = os.path.join(self.work, "ds")
        # The datastore belongs to the daemon's account alone.
        os.mkdir(self.datastore, 0o700)
        self.running = os.path.join(self.datastore, "running.xml")
        self.startup = os.path.join(self.datastore, "startup.xml")
        with open(self.running, "w") as f:
            f.write(RUNNING)
        self.rules = os.path.join(self.work, "rules")
        self.write_rules(self.rules_text)
        self.socket = os.path.join(self.work, "netconf.sock")
        self.log = os.path.join(self.work, "log")
        self.audit = os.path.join(self.work, "audit")
        self.stderr = os.path.join(self.work, "stderr")
        self.daemon = None
        self.addCleanup(self.cleanup)

    def cleanup(self):
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def write_rules(self, text):
        with open(self.rules + ".new", "w") as f:
            f.write(text)
        os.replace(self.rules + ".new", self.rules)

    def start_daemon(self, *extra, datastore=None, level="6"):
        argv = [ARGS.program, "--daemon", "--socket", self.socket,
                "--datastore-dir", datastore or self.datastore, "--rules", self.rules,
                "--log-file", self.log, "--audit-file", self.audit]
        if level is not None:
            argv += ["--log-level", level]
        argv += list(extra)
        def identity():
            info = os.lstat(self.socket)
            return (info.st_ino, info.st_ctime_ns)

        stale = identity() if os.path.exists(self.socket) else None

        def listening():
            try:
                return identity() != stale
            except FileNotFoundError:
                return False

        with open(self.stderr, "ab") as err:
            self.daemon = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=err,
                                           stderr=err)
        wait_until(lambda: listening() or self.daemon.poll() is not None,
                   what="the daemon's socket")
        self.assertIsNone(self.daemon.poll(), self.read(self.stderr))
        return self.daemon

    def stop_daemon(self, timeout=30):
        self.daemon.send_signal(signal.SIGTERM)
        return self.daemon.wait(timeout)

    def relay(self, *extra, **popen):
        client = nc.PipeClient([ARGS.program, "--relay", "--socket", self.socket] + list(extra),
                               stderr_path=self.stderr, **popen)
        self.addCleanup(client.kill)
        return client

    def session(self, **popen):
        client = self.relay(**popen)
        hello = client.hello()
        found = re.search(r"<session-id>(\d+)</session-id>", hello)
        self.assertIsNotNone(found, hello)
        return client, int(found.group(1))

    def read(self, path):
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def assert_ok(self, reply, mid=None):
        self.assertIn("<ok/>", reply)
        if mid is not None:
            self.assertEqual(message_id(reply), mid)

    def store_calls(self):
        """(kind, 'begin'|'end', user) of every store record, in log order."""
        calls = []
        for line in self.read(self.log).splitlines():
            if " copyConfig: " not in line and " deleteConfig: " not in line:
                continue
            end = STORE_END.search(line)
            if end:
                calls.append((end.group(1), "end", end.group(3)))
                continue
            begin = STORE_BEGIN.search(line)
            if begin:
                calls.append((begin.group(1), "begin", begin.group(3)))
        return calls


class Sessions(DaemonCase):
    def test_socket_is_0660_and_sessions_get_their_own_ids(self):
        self.start_daemon()
        info = os.lstat(self.socket)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o660)
        first, first_id = self.session()
        second, second_id = self.session()
        self.assertNotEqual(first_id, second_id)
        self.assertEqual(first.close(), 0, "the relay ends with the session")
        self.assertEqual(second.close(), 0)
        self.assertEqual(self.stop_daemon(), 0)
        self.assertFalse(os.path.exists(self.socket), "the socket is removed on the way out")

    def test_concurrent_sessions_share_one_extension_and_store_calls_never_overlap(self):
        # Big enough that a copy takes a while, so unserialised calls would
        # interleave.
        with open(self.running, "w") as f:
            f.write("<config>" + "x" * (8 * 1024 * 1024) + "</config>\n")
        # Six sessions of one user at once: all of them may be mid-hello.
        self.start_daemon("--max-pending-hellos-per-user", "8")
        sessions = 6
        rounds = 4
        failures = []
        ids = []

        def run(index):
            try:
                client, session_id = self.session()
                ids.append(session_id)
                for step in range(rounds):
                    mid = "%d-%d" % (index, step)
                    operation = COPY_TO_STARTUP if step % 2 == 0 else DELETE_STARTUP
                    reply = client.request(mid, operation)
                    if "<ok/>" not in reply or message_id(reply) != mid:
                        failures.append((mid, reply))
                client.request("%d-close" % index, "<close-session/>")
                if client.close() != 0:
                    failures.append((index, "relay exit"))
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append((index, repr(e)))

        run_at_once(run, sessions, 120)
        self.assertEqual(failures, [])
        self.assertEqual(len(set(ids)), sessions, "session-ids are unique in the daemon")

        calls = self.store_calls()
        self.assertEqual(len(calls), 2 * sessions * rounds, calls)
        for position in range(0, len(calls), 2):
            begin, end = calls[position], calls[position + 1]
            self.assertEqual((begin[1], end[1]), ("begin", "end"),
                             "store calls overlap at record %d: %s" % (position, calls))
            self.assertEqual(begin[0], end[0])
        log = self.read(self.log)
        self.assertEqual(len(re.findall(r"extension \S+ loaded", log)), 1, "loaded once")
        self.assertEqual(log.count(" registered"), 1)
        self.assertEqual(self.stop_daemon(), 0)
        self.assertIn("unregistered", self.read(self.log))

    def test_sigterm_answers_requests_in_flight_then_ends_sessions(self):
        with open(self.running, "w") as f:
            f.write("<config>" + "y" * (96 * 1024 * 1024) + "</config>\n")
        self.start_daemon()
        first, first_id = self.session()
        second, second_id = self.session()
        idle, _ = self.session()
        first.send(nc.rpc("a", COPY_TO_STARTUP))
        wait_until(lambda: self.store_calls(), what="the first copy to start")
        second.send(nc.rpc("b", COPY_TO_STARTUP))
        wait_until(lambda: "session %d: rpc message-id b" % second_id in self.read(self.log),
                   what="the second request to be read")
        self.daemon.send_signal(signal.SIGTERM)

        self.assert_ok(first.receive(), "a")
        self.assert_ok(second.receive(), "b")
        for client in (first, second, idle):
            with self.assertRaises(EOFError, msg="the session ends after its reply"):
                client.receive()
            self.assertEqual(client.close(), 0)
        self.assertEqual(self.daemon.wait(60), 0)
        log = self.read(self.log)
        stop = log.index("stopping")
        self.assertGreater(log.rindex("copy-config running to startup for %s: success" % ME),
                           stop, "a request was in flight when the signal came")
        self.assertIn("unregistered", log[stop:], "the extension is stopped and terminated")
        self.assertFalse(os.path.exists(self.socket))
        with open(self.running) as a, open(self.startup) as b:
            self.assertTrue(a.read() == b.read())
        audit = self.read(self.audit)
        for session_id in (first_id, second_id):
            self.assertIn("NETCONF session %d closed (the daemon is stopping)" % session_id, audit)
        # Nobody is accepted any more.
        late = self.relay()
        self.assertEqual(late.close(), 1)
        self.assertIn("cannot reach the NETCONF daemon", self.read(self.stderr))

    def test_sighup_rereads_the_rules_and_keeps_them_when_the_file_is_bad(self):
        self.write_rules("%s %s\n" % (ME, COPY))
        self.start_daemon()
        client, _ = self.session()
        self.assertEqual(nc.error_tag(client.request("1", DELETE_STARTUP)), "access-denied")

        self.write_rules("\xef\xbb\xbf%s %s # and now: %s\n%s %s\n"
                         % (ME, COPY, DELETE, ME, DELETE))
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: "access rules reread" in self.read(self.audit), what="the reread")
        self.assert_ok(client.request("2", DELETE_STARTUP), "2")

        self.write_rules("%s %s\n\x01broken\n" % (ME, COPY))
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: "rules in force stay" in self.read(self.log), what="the refusal")
        self.assertIn(":2: control character", self.read(self.log))
        self.assert_ok(client.request("3", DELETE_STARTUP), "3")
        later, _ = self.session()
        self.assert_ok(later.request("4", DELETE_STARTUP), "4")
        self.assertEqual(self.daemon.poll(), None, "a bad file does not end the daemon")
        self.assertEqual(self.stop_daemon(), 0)

    def test_refusals_are_audited_and_logged_at_the_default_level(self):
        self.write_rules("%s %s\n" % (ME, COPY))
        self.start_daemon(level=None)  # the default level
        client, session_id = self.session()
        self.assertEqual(nc.error_tag(client.request("9", DELETE_STARTUP)), "access-denied")
        audit = self.read(self.audit)
        self.assertRegex(audit, r"request refused: user %s, session %d, action %s"
                         % (re.escape(ME), session_id, re.escape(DELETE)))
        refusals = [line for line in self.read(self.log).splitlines()
                    if " err " in line and DELETE in line and "refused" in line]
        self.assertEqual(len(refusals), 1, self.read(self.log))

    def test_start_up_problems_with_the_socket(self):
        self.start_daemon()
        second = subprocess.run(
            [ARGS.program, "--daemon", "--socket", self.socket, "--datastore-dir",
             self.datastore, "--rules", self.rules, "--log-file", self.log],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 2)
        self.assertIn("a daemon is listening on %s already" % self.socket, second.stderr)
        # A daemon that died leaves its socket; the next one replaces it.
        self.daemon.kill()
        self.daemon.wait()
        self.assertTrue(os.path.exists(self.socket))
        self.start_daemon()
        client, _ = self.session()
        self.assert_ok(client.request("1", COPY_TO_STARTUP))
        self.assertEqual(self.stop_daemon(), 0)
        # Anything else at the path is left alone.
        with open(self.socket, "w") as f:
            f.write("not a socket")
        third = subprocess.run(
            [ARGS.program, "--daemon", "--socket", self.socket, "--datastore-dir",
             self.datastore, "--rules", self.rules, "--log-file", self.log],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(third.returncode, 2)
        self.assertIn("exists and is not a socket", third.stderr)
        self.assertEqual(self.read(self.socket), "not a socket")


class RawClient:
    """A client on the daemon's socket itself, without the relay."""

    def __init__(self, path, timeout=30.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""

    def read_until(self, marker):
        while marker not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                break
            self.buffer += data
        return self.buffer.decode(errors="replace")

    def read_all(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                self.buffer += data
        except ConnectionResetError:
            pass  # the daemon closed with our hello unread
        return self.buffer.decode(errors="replace")

    def close(self):
        self.sock.close()


class Duplex(DaemonCase):
    def pipeline(self, client, requests):
        """Writes every request from a thread while this one reads the replies."""
        data = b"".join(nc.frame(nc.rpc(mid, operation), client.chunked)
                        for mid, operation in requests)
        failures = []

        def write():
            try:
                client.write(data)
            except (BrokenPipeError, OSError) as e:
                failures.append(e)

        writer = threading.Thread(target=write)
        writer.start()
        self.addCleanup(writer.join, 60)
        return writer, failures

    def test_pipelined_requests_get_every_reply_in_order(self):
        self.start_daemon()
        client, _ = self.session()
        # Small replies, and every 100th a module of some 27 KB: together
        # far more than the socket and pipe buffers hold.
        count = 3000
        requests = [(str(i), get_schema("ietf-netconf" if i % 100 == 0 else "none-%d" % i))
                    for i in range(count)]
        writer, failures = self.pipeline(client, requests)
        client.timeout = 120
        for i in range(count):
            reply = client.receive()
            self.assertEqual(message_id(reply), str(i))
            if i % 100 == 0:
                self.assertIn("module ietf-netconf", reply)
            else:
                self.assertEqual(nc.error_tag(reply), "invalid-value", reply)
        writer.join(60)
        self.assertEqual(failures, [])
        self.assert_ok(client.request("end", "<close-session/>"), "end")
        self.assertEqual(client.close(), 0)

    def test_a_client_that_reads_nothing_is_dropped_by_the_relay(self):
        self.start_daemon()
        client, session_id = self.session_with("--write-timeout", "1")
        writer, _ = self.pipeline(client, [(str(i), get_schema("ietf-netconf"))
                                           for i in range(300)])
        self.assertEqual(client.process.wait(60), 1)
        self.assertIn("relay: the client read nothing for 1 s; dropping the session",
                      self.read(self.stderr))
        wait_until(lambda: "NETCONF session %d closed" % session_id in self.read(self.audit),
                   what="the daemon to close the session")
        later, _ = self.session()
        self.assertEqual(nc.error_tag(later.request("1", get_schema("none"))), "invalid-value")

    def test_a_client_that_reads_nothing_is_dropped_by_the_daemon(self):
        self.start_daemon("--write-timeout", "1")
        raw = RawClient(self.socket)
        self.addCleanup(raw.close)
        hello = raw.read_until(nc.EOM)
        session_id = int(re.search(r"<session-id>(\d+)</session-id>", hello).group(1))
        raw.sock.sendall(nc.frame(nc.client_hello([nc.BASE10]), False))
        data = b"".join(nc.frame(nc.rpc(str(i), get_schema("ietf-netconf")), False)
                        for i in range(300))
        try:
            raw.sock.sendall(data)  # the daemon stops reading when its replies wait
        except OSError:
            pass  # ended by the daemon's close, or by our own time limit
        wait_until(lambda: "NETCONF session %d closed (time limit)" % session_id
                   in self.read(self.audit), what="the daemon to drop the session")
        self.assertIn("session %d: the client took no reply byte for 1000 ms" % session_id,
                      self.read(self.log))
        later, _ = self.session()
        self.assertEqual(nc.error_tag(later.request("1", get_schema("none"))), "invalid-value")
        self.assertEqual(self.stop_daemon(), 0)

    def session_with(self, *extra):
        client = self.relay(*extra)
        hello = client.hello()
        return client, int(re.search(r"<session-id>(\d+)</session-id>", hello).group(1))


class Limits(DaemonCase):
    def accepted(self, count):
        """Waits until the daemon has accepted `count` connections in all."""
        wait_until(lambda: len(re.findall(r"connection of pid \d+ uid \d+: user",
                                          self.read(self.log))) >= count,
                   what="%d connections to be accepted" % count)

    def refusal_records(self, text):
        return [REFUSAL_RECORD.search(line) for line in self.read(self.log).splitlines()
                if text in line]

    def test_a_user_at_its_limit_is_refused_with_a_reason_and_refusals_are_logged_sparingly(self):
        self.start_daemon("--max-sessions-per-user", "3")
        idle, _ = self.session()
        mid_hello = self.relay()         # reads no hello and sends none
        self.accepted(2)
        raw_mid_hello = RawClient(self.socket)
        self.addCleanup(raw_mid_hello.close)
        self.accepted(3)

        over = self.relay()
        self.assertEqual(over.close(timeout=30), 1, "a refusal is a failure")
        reason = "user %s has 3 sessions open, the most allowed per user" % ME
        self.assertIn("relay: the NETCONF daemon refused the session: " + reason,
                      self.read(self.stderr))
        refused = 1
        raw = RawClient(self.socket)
        self.assertEqual(raw.read_all(), REFUSED + reason + "\n", "a direct client sees it")
        raw.close()
        refused += 1
        # A burst of refusals leaves about one record a second.
        started = time.monotonic()
        for _ in range(40):
            burst = RawClient(self.socket)
            self.assertTrue(burst.read_all().startswith(REFUSED))
            burst.close()
            refused += 1
        elapsed = time.monotonic() - started
        time.sleep(1.1)
        last = RawClient(self.socket)
        last.read_all()
        last.close()
        refused += 1
        wait_until(lambda: sum(1 + int(r.group(2) or 0)
                               for r in self.refusal_records(reason)) == refused,
                   what="every refusal to be counted")
        records = self.refusal_records(reason)
        self.assertLessEqual(len(records), elapsed + 3, records)
        self.assertTrue(any(r.group(2) for r in records), "a record counts the ones left out")

        # The sessions held are served all the while, and a closed one
        # leaves room for the next.
        self.assertEqual(nc.error_tag(idle.request("1", get_schema("none"))), "invalid-value")
        self.assert_ok(idle.request("2", "<close-session/>"), "2")
        self.assertEqual(idle.close(), 0)
        wait_until(lambda: "closed (close-session)" in self.read(self.audit),
                   what="the session to close")
        again, _ = self.session()
        self.assertEqual(nc.error_tag(again.request("3", get_schema("none"))), "invalid-value")
        mid_hello.kill()

    def test_a_client_without_service_gets_the_reason_in_netconf(self):
        self.start_daemon("--max-sessions-per-user", "1")
        held, _ = self.session()
        reason = "user %s has 1 sessions open, the most allowed per user" % ME
        missing = os.path.join(self.work, "none.sock")
        # A listener that closes every connection without a word.
        silent = os.path.join(self.work, "silent.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(silent)
        listener.listen(1)
        cases = [  # socket, capabilities of the client, first request, tag, message
            (self.socket, [nc.BASE10], "<close-session/>", "resource-denied", reason),
            (self.socket, [nc.BASE10, nc.BASE11], COPY_TO_STARTUP, "resource-denied", reason),
            (missing, [nc.BASE10, nc.BASE11], "<close-session/>", "operation-failed",
             "the NETCONF daemon at %s is not running" % missing),
            (silent, [nc.BASE10], COPY_TO_STARTUP, "operation-failed",
             "the NETCONF daemon at %s closed the connection without a word" % silent),
        ]
        for socket_path, capabilities, operation, tag, message in cases:
            with self.subTest(socket=socket_path, capabilities=capabilities):
                client = nc.PipeClient([ARGS.program, "--relay", "--socket", socket_path],
                                       stderr_path=self.stderr)
                self.addCleanup(client.kill)
                if socket_path == silent:
                    listener.accept()[0].close()
                hello = client.hello(capabilities)
                self.assertIn("<capability>%s</capability>" % nc.BASE11, hello)
                client.send('<rpc message-id="m&amp;1" xmlns="%s" xmlns:x="urn:x" x:a="v">%s'
                            "</rpc>" % (nc.BASE_NS, operation))
                reply = client.receive()
                self.assertIn('message-id="m&amp;1"', reply)
                self.assertIn('x:a="v"', reply)
                self.assertEqual(nc.error_tag(reply), tag, reply)
                self.assertIn("<error-type>application</error-type>", reply)
                self.assertEqual(error_message(reply), message, reply)
                with self.assertRaises(EOFError):
                    client.receive()
                self.assertEqual(client.close(), 1)
        # A hello over the relay's bound ends the exchange without an answer.
        client = self.relay()
        client.receive()
        client.write(b"<hello>" + b" " * (80 * 1024) + b"</hello>]]>]]>")
        with self.assertRaises(EOFError):
            client.receive()
        self.assertEqual(client.close(), 1)
        self.assert_ok(held.request("1", "<close-session/>"), "1")

    def test_a_client_without_service_gets_its_schemas_then_the_reason(self):
        missing = os.path.join(self.work, "none.sock")
        reason = "the NETCONF daemon at %s is not running" % missing
        client = nc.PipeClient([ARGS.program, "--relay", "--socket", missing],
                               stderr_path=self.stderr)
        self.addCleanup(client.kill)
        hello = client.hello()
        # What the daemon offers, so that a client gets as far as its request.
        for capability in ("urn:ietf:params:netconf:capability:startup:1.0",
                           "urn:ietf:params:xml:ns:netconf:base:1.0?module=ietf-netconf&amp;"
                           "revision=2011-06-01&amp;features=startup",
                           "urn:ietf:params:xml:ns:yang:ietf-netconf-monitoring?module="
                           "ietf-netconf-monitoring&amp;revision=2010-10-04"):
            self.assertIn("<capability>%s</capability>" % capability, hello)
        # Eight <get-schema> requests are answered: a module of the daemon's
        # with its text, one not there with the reason; the ninth request
        # gets the reason, whatever it is, and the session ends.
        served = ["ietf-netconf", "none"] + ["ietf-netconf-monitoring"] * 6 + ["ietf-netconf"]
        for number, identifier in enumerate(served, start=1):
            client.send('<rpc message-id="%d" xmlns="%s">%s</rpc>'
                        % (number, nc.BASE_NS, get_schema(identifier)))
            reply = client.receive()
            self.assertIn('message-id="%d"' % number, reply)
            if identifier == "none" or number == len(served):
                self.assertEqual(nc.error_tag(reply), "operation-failed", reply)
                self.assertEqual(error_message(reply), reason, reply)
            else:
                self.assertIsNone(nc.error_tag(reply), reply)
                self.assertIn("module %s {" % identifier, reply)
        with self.assertRaises(EOFError):
            client.receive()
        self.assertEqual(client.close(), 1)

    def test_a_hello_framed_in_chunks_is_read_with_or_without_service(self):
        """A client that takes the server's hello for the switch to base:1.1
        frames its own hello in chunks already: the relay reads it whether
        the daemon serves the session, refuses it or is not running."""
        self.start_daemon("--max-sessions-per-user", "1")
        missing = os.path.join(self.work, "none.sock")
        cases = [  # socket, error-tag and error-message of the reply (None: served)
            (self.socket, None),
            (self.socket, ("resource-denied",
                           "user %s has 1 sessions open, the most allowed per user" % ME)),
            (missing, ("operation-failed", "the NETCONF daemon at %s is not running" % missing)),
        ]
        served = []
        for socket_path, refusal in cases:
            with self.subTest(socket=socket_path, refusal=refusal):
                client = nc.PipeClient([ARGS.program, "--relay", "--socket", socket_path],
                                       stderr_path=self.stderr, timeout=20)
                self.addCleanup(client.kill)
                self.assertIn(nc.BASE11, client.receive())
                client.write(nc.frame(nc.client_hello([nc.BASE10, nc.BASE11]), True))
                client.chunked = True
                reply = client.request("1", nc.copy_config("running", "startup"))
                if refusal is None:
                    self.assert_ok(reply, "1")
                    served.append(client)  # held: the next connection is one too many
                    continue
                self.assertEqual((nc.error_tag(reply), error_message(reply)), refusal, reply)
                with self.assertRaises(EOFError):
                    client.receive()
                self.assertEqual(client.close(), 1)

    def test_the_relay_serves_the_modules_of_the_folder_it_is_given(self):
        """A daemon with a YANG folder of its own: a client that it refuses
        gets that folder's modules from a relay given the same --yang-dir."""
        help_text = subprocess.run([ARGS.program, "--help"], capture_output=True,
                                   text=True).stdout
        default = re.search(r"--yang-dir DIR +[^(]*\(default:\s+(\S+)\)", help_text).group(1)
        folder = os.path.join(self.work, "yang")
        shutil.copytree(default, folder)
        with open(os.path.join(folder, "example-extra@2024-01-01.yang"), "w") as f:
            f.write("module example-extra { namespace \"urn:example:extra\"; prefix x; }\n")
        self.start_daemon("--max-sessions-per-user", "1", "--yang-dir", folder)
        held, _ = self.session()
        self.assertIsNone(nc.error_tag(held.request("1", get_schema("example-extra"))))
        reason = "user %s has 1 sessions open, the most allowed per user" % ME
        for extra, found in (((), False), (("--yang-dir", folder), True)):
            with self.subTest(relay=extra):
                client = self.relay(*extra)
                client.hello()
                reply = client.request("2", get_schema("example-extra"))
                if found:
                    self.assertIsNone(nc.error_tag(reply), reply)
                    self.assertIn("module example-extra {", reply)
                else:
                    self.assertEqual(error_message(reply), reason, reply)
                client.request("3", "<close-session/>")
                self.assertEqual(client.close(), 1)
        self.assert_ok(held.request("4", "<close-session/>"), "4")

    def test_a_daemon_that_takes_no_connection_gets_the_relay_a_bounded_wait(self):
        """A daemon whose queue of connections is full: the relay waits 10 s
        for room, then tells the client that the daemon is busy."""
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(self.socket)
        listener.listen(0)
        queued = []
        while True:  # the queue filled: a connection that would wait
            waiting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(waiting.close)
            waiting.setblocking(False)
            try:
                waiting.connect(self.socket)
            except BlockingIOError:
                break
            queued.append(waiting)
        self.assertLess(len(queued), 8)
        started = time.monotonic()
        client = self.relay()
        client.timeout = 30
        client.hello()
        waited = time.monotonic() - started
        reply = client.request("1", COPY_TO_STARTUP)
        self.assertEqual(nc.error_tag(reply), "resource-denied", reply)
        self.assertEqual(error_message(reply),
                         "the NETCONF daemon at %s is busy: it took no new connection in 10 s;"
                         " try again later" % self.socket)
        self.assertEqual(client.close(), 1)
        self.assertGreater(waited, 9)
        self.assertIn("relay: the NETCONF daemon at %s took no new connection in 10 s (its "
                      "queue of connections is full)" % self.socket, self.read(self.stderr))

    def test_a_connection_closed_without_a_word_is_a_failure_of_the_relay(self):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(self.socket)
        listener.listen(1)
        client = self.relay()
        accepted, _ = listener.accept()
        accepted.close()
        self.assertEqual(client.close(timeout=30), 1)
        self.assertIn("relay: the NETCONF daemon closed the connection without a word",
                      self.read(self.stderr))

    def test_a_daemon_that_takes_the_connection_and_says_nothing_is_busy(self):
        """A daemon held still goes on taking connections into its queue:
        the relay waits --hello-timeout for the daemon's first bytes, then
        tells its client that the daemon is busy, a client whose input has
        ended too."""
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(self.socket)
        listener.listen(1)
        # Nothing at all, or the start of a refusal line never finished.
        for first_bytes in (b"", b"nc-reference-host: sess"):
            with self.subTest(first_bytes=first_bytes):
                client = self.relay("--hello-timeout", "1")
                client.timeout = 15
                accepted, _ = listener.accept()
                self.addCleanup(accepted.close)
                accepted.sendall(first_bytes)
                client.write(nc.frame(nc.client_hello([nc.BASE10]), False) +
                             nc.frame(nc.rpc("7", COPY_TO_STARTUP), False))
                client.process.stdin.close()
                self.assertIn("<capability>%s</capability>" % nc.BASE10, client.receive())
                reply = client.receive()
                self.assertEqual(message_id(reply), "7")
                self.assertEqual(nc.error_tag(reply), "resource-denied", reply)
                self.assertEqual(error_message(reply),
                                 "the NETCONF daemon at %s is busy: it sent no hello in 1 s; "
                                 "try again later" % self.socket)
                with self.assertRaises(EOFError):
                    client.receive()
                self.assertEqual(client.process.wait(15), 1)
        self.assertEqual(self.read(self.stderr).count(
            "relay: the NETCONF daemon took the connection but sent no hello in 1 s"), 2)

    def test_the_start_up_record_gives_the_limits_in_force(self):
        # A message size that the budget does not hold is lowered: the
        # record gives the size in force, and every limit of the daemon.
        self.start_daemon("--max-message-size", "16M", "--memory-budget", "8M",
                          "--max-connection-rate", "7", "--max-sessions-per-user", "5")
        log = self.read(self.log)
        lowered = re.search(r"messages are limited to that, not 16777216 bytes", log)
        self.assertIsNotNone(lowered, log)
        in_force = re.search(r"for messages of up to (\d+) bytes", log).group(1)
        record = re.search(r"started: socket .*; limits: (.*)", log).group(1)
        self.assertIn("messages of up to %s bytes," % in_force, record)
        self.assertLess(int(in_force), 16 * 1024 * 1024)
        for limit in ("64 sessions, 5 a user, 16 waiting for their hello (4 a user)",
                      "new sessions of a user 7 a second in bursts of 21, else refused for "
                      "10 s", "memory budget 8388608 bytes"):
            self.assertIn(limit, record)

    def test_connections_mid_hello_have_their_own_limit_and_deadline(self):
        self.start_daemon("--max-pending-hellos", "2", "--hello-timeout", "2")
        established, _ = self.session()
        # Its hello is done once it is answered.
        self.assertEqual(nc.error_tag(established.request("0", get_schema("none"))),
                         "invalid-value")
        first = RawClient(self.socket)
        second = RawClient(self.socket)
        for client in (first, second):
            self.addCleanup(client.close)
        self.accepted(3)
        over = RawClient(self.socket)
        self.assertEqual(over.read_all(), REFUSED + "2 connections are waiting for their "
                                                    "hello, the most allowed; try again later\n")
        over.close()
        # Their deadline frees the room; the established session stays.
        for client in (first, second):
            self.assertIn(nc.EOM.decode(), client.read_all(), "the hello, then the end")
        self.assertEqual(len(re.findall(r"NETCONF session \d+ closed \(time limit\)",
                                        self.read(self.audit))), 2)
        later, _ = self.session()
        self.assertEqual(nc.error_tag(later.request("1", get_schema("none"))), "invalid-value")
        self.assertEqual(nc.error_tag(established.request("2", get_schema("none"))),
                         "invalid-value")


class Deployment(DaemonCase):
    UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy",
                        "nc-reference-host.service")

    def test_the_systemd_units_command_line_serves(self):
        """The unit's ExecStart with this test's paths: every option it
        gives is one the program takes, and the daemon serves."""
        text = open(self.UNIT).read().replace("\\\n", " ")
        exec_start = [line for line in text.splitlines() if line.startswith("ExecStart=")]
        self.assertEqual(len(exec_start), 1)
        words = exec_start[0][len("ExecStart="):].split()
        self.assertIn("--daemon", words)
        ours = {"--socket": self.socket, "--datastore-dir": self.datastore,
                "--rules": self.rules, "--log-file": self.log, "--audit-file": self.audit,
                "--socket-group": grp.getgrgid(os.getegid()).gr_name}
        argv = [ARGS.program]
        for index, word in enumerate(words[1:], start=1):
            argv.append(ours.get(words[index - 1], word))
        with open(self.stderr, "ab") as err:
            self.daemon = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=err,
                                           stderr=err)
        wait_until(lambda: os.path.exists(self.socket) or self.daemon.poll() is not None,
                   what="the daemon's socket")
        self.assertIsNone(self.daemon.poll(), self.read(self.stderr))
        client, _ = self.session()
        self.assert_ok(client.request("1", COPY_TO_STARTUP), "1")
        self.assertEqual(self.stop_daemon(), 0)


class Datastore(DaemonCase):
    def test_fifo_is_refused_at_once_and_the_session_goes_on(self):
        os.unlink(self.running)
        os.mkfifo(self.running)
        self.start_daemon()
        client, _ = self.session()
        client.timeout = 10
        reply = client.request("1", COPY_TO_STARTUP)
        self.assertEqual(nc.error_tag(reply), "operation-failed")
        self.assertEqual(error_message(reply),
                         "Operation failed due to datastore file is not a regular file.")
        self.assert_ok(client.request("2", DELETE_STARTUP), "2")

    def test_delete_of_a_missing_startup_succeeds_and_says_so(self):
        self.start_daemon()
        client, _ = self.session()
        self.assert_ok(client.request("1", COPY_TO_STARTUP))
        self.assert_ok(client.request("2", DELETE_STARTUP), "2")
        self.assert_ok(client.request("3", DELETE_STARTUP), "3")
        self.assertIn("does not exist; nothing to delete", self.read(self.log))

    def test_modes_of_replaced_and_new_targets(self):
        os.chmod(self.running, 0o666)
        self.start_daemon("--new-file-mode", "0600")
        client, _ = self.session()
        self.assert_ok(client.request("1", COPY_TO_STARTUP))
        self.assertEqual(stat.S_IMODE(os.stat(self.startup).st_mode), 0o600)
        os.chmod(self.startup, 0o640)
        if os.geteuid() == 0:
            os.chown(self.startup, 4321, 8765)
        self.assert_ok(client.request("2", COPY_TO_STARTUP))
        info = os.stat(self.startup)
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
        if os.geteuid() == 0:
            self.assertEqual((info.st_uid, info.st_gid), (4321, 8765))

    def test_no_space_left_reaches_the_client(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        small = os.path.join(self.work, "small")
        os.mkdir(small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", small],
                          capture_output=True).returncode != 0:
            self.skipTest("no tmpfs can be mounted here")
        self.addCleanup(subprocess.run, ["umount", "-l", small])
        with open(os.path.join(small, "running.xml"), "w") as f:
            f.write("z" * (40 * 1024))
        self.start_daemon(datastore=small)
        client, _ = self.session()
        reply = client.request("1", COPY_TO_STARTUP)
        self.assertEqual(error_message(reply), "Operation failed due to no space left on device.")
        self.assertEqual(sorted(os.listdir(small)), ["running.xml"], "no temporary left")


class Users(DaemonCase):
    """Two OS users made for the test: only one is allowed by the rules, and
    the other cannot become that user by any option or message."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("creating OS users needs root")
        super().setUp()
        tag = "%d" % (os.getpid() % 100000)
        self.group = "ncsock" + tag
        self.alice = "ncalice" + tag
        self.bob = "ncbob" + tag
        subprocess.run(["groupadd", self.group], check=True, timeout=30)
        self.addCleanup(subprocess.run, ["groupdel", self.group], timeout=30)
        for name in (self.alice, self.bob):
            subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-G", self.group,
                            name], check=True, timeout=30)
            self.addCleanup(subprocess.run, ["userdel", name], timeout=30)
        # The relay runs as alice or bob.
        self.addCleanup(sshd_harness.let_others_reach(ARGS.program))
        self.write_rules("# only alice\n%s %s %s\n" % (self.alice, COPY, DELETE))
        self.start_daemon("--socket-group", self.group, "--max-sessions-per-user", "4")

    def as_user(self, name, groups=None):
        entry = pwd.getpwnam(name)
        extra = [self.group] if groups is None else groups
        return {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": extra}

    def test_only_the_kernel_names_the_user(self):
        self.assertEqual(grp.getgrgid(os.lstat(self.socket).st_gid).gr_name, self.group)
        alice, alice_id = self.session(**self.as_user(self.alice))
        self.assert_ok(alice.request("1", COPY_TO_STARTUP), "1")
        bob, bob_id = self.session(**self.as_user(self.bob))
        self.assertEqual(nc.error_tag(bob.request("2", DELETE_STARTUP)), "access-denied")
        # Words in a message do not change who bob is.
        reply = bob.request("3", '<delete-config user="%s"><target><startup/></target>'
                                 "</delete-config>" % self.alice)
        self.assertNotIn("<ok/>", reply)
        self.assertTrue(os.path.exists(self.startup))
        self.assert_ok(alice.request("4", DELETE_STARTUP), "4")
        self.assertFalse(os.path.exists(self.startup))

        audit = self.read(self.audit)
        self.assertIn("user=%s session=%d: NETCONF session %d opened for user %s"
                      % (self.bob, bob_id, bob_id, self.bob), audit)
        self.assertIn("request refused: user %s, session %d, action %s"
                      % (self.bob, bob_id, DELETE), audit)
        self.assertNotIn("user %s, session %d" % (self.alice, bob_id), audit)
        self.assertNotIn("request refused: user %s" % self.alice, audit)
        self.assertNotEqual(alice_id, bob_id)

    def test_a_user_at_its_limit_locks_nobody_else_out(self):
        alice = self.as_user(self.alice)
        idle = [self.session(**alice)[0] for _ in range(2)]
        mid_hello = [self.relay(**alice) for _ in range(2)]  # no hello sent
        wait_until(lambda: self.read(self.log).count("user %s, session" % self.alice) == 4,
                   what="alice's four connections")
        over = self.relay(**alice)
        self.assertEqual(over.close(timeout=30), 1)
        self.assertIn("relay: the NETCONF daemon refused the session: user %s has 4 sessions "
                      "open, the most allowed per user" % self.alice, self.read(self.stderr))
        # bob is served at once, and alice's sessions stay.
        bob, _ = self.session(**self.as_user(self.bob))
        self.assertEqual(nc.error_tag(bob.request("1", DELETE_STARTUP)), "access-denied")
        self.assert_ok(idle[0].request("2", COPY_TO_STARTUP), "2")
        self.assertEqual(self.daemon.poll(), None)
        for client in mid_hello:
            client.kill()

    def test_the_relay_has_no_option_that_names_a_user(self):
        for extra in (["--user", self.alice], ["--user=%s" % self.alice]):
            result = subprocess.run([ARGS.program, "--relay", "--socket", self.socket] + extra,
                                    input=b"", capture_output=True, timeout=30,
                                    **self.as_user(self.bob))
            self.assertEqual(result.returncode, 2, extra)
            self.assertIn(b"option --user does not apply to --relay", result.stderr)
        self.assertNotIn("opened", self.read(self.audit), "no session was opened")

    def test_users_outside_the_socket_group_cannot_connect(self):
        outsider = self.relay(**self.as_user(self.bob, groups=[]))
        self.assertEqual(outsider.close(), 1)
        self.assertIn("Permission denied", self.read(self.stderr))

    def test_session_users_need_no_access_to_the_datastore(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.datastore).st_mode), 0o700)
        alice, _ = self.session(**self.as_user(self.alice))
        self.assert_ok(alice.request("1", COPY_TO_STARTUP), "1")
        probe = subprocess.run(["cat", self.running], capture_output=True, timeout=30,
                               **self.as_user(self.alice))
        self.assertNotEqual(probe.returncode, 0, "alice cannot read the files herself")


class RulesWatch(DaemonCase):
    """An edit of the rules file is used without a signal."""

    def test_an_edit_is_used_and_a_broken_one_keeps_the_rules(self):
        self.write_rules("%s %s\n" % (ME, COPY))
        self.start_daemon()
        client, _ = self.session()
        self.assertEqual(nc.error_tag(client.request("1", DELETE_STARTUP)), "access-denied")
        # Written in place, as an editor that does not rename does.
        with open(self.rules, "w") as f:
            f.write("%s %s %s\n" % (ME, COPY, DELETE))
        wait_until(lambda: "access rules reread" in self.read(self.audit), what="the reread")
        self.assert_ok(client.request("2", DELETE_STARTUP), "2")
        # Another file in the folder is not the rules.
        with open(os.path.join(self.work, "unrelated"), "w") as f:
            f.write("x\n")
        # Replaced by a broken file: the rules in force stay.
        self.write_rules("%s %s\n\x01broken\n" % (ME, COPY))
        wait_until(lambda: "rules in force stay" in self.read(self.log), what="the refusal")
        self.assertIn("rules:2: control character", self.read(self.log))
        self.assertEqual(self.read(self.audit).count("access rules reread"), 1)
        self.assert_ok(client.request("3", DELETE_STARTUP), "3")
        self.assertEqual(self.stop_daemon(), 0)

    def test_two_quick_saves_never_refuse_the_honest_user(self):
        """A save that truncates, writes half and closes, followed at once by
        a second save that completes the file (appending the rest, or
        truncating and writing it all): the half-written or empty file is
        never put in force."""
        others = "".join("user%d %s\n" % (i, COPY) for i in range(3))
        full = others + "%s %s %s\n" % (ME, COPY, DELETE)
        # Half: the user's line cut inside delete-config's action text.
        half = full[:full.index(DELETE) + 12]
        self.write_rules(full)
        self.start_daemon()
        client, _ = self.session()
        refused = []
        served = [0]
        done = threading.Event()

        def honest():
            number = 0
            while not done.is_set():
                number += 1
                reply = client.request(str(number), DELETE_STARTUP)
                if "<ok/>" not in reply:
                    refused.append(reply)
                served[0] += 1

        thread = threading.Thread(target=honest)
        thread.start()
        try:
            rounds = 6
            for round_number in range(rounds):
                with open(self.rules, "w") as f:
                    f.write(half)
                if round_number % 2 == 0:
                    with open(self.rules, "a") as f:
                        f.write(full[len(half):])
                else:
                    with open(self.rules, "w") as f:
                        f.write(full)
                # Each pair of saves is reread once it has settled.
                wait_until(lambda: self.read(self.audit).count("access rules reread")
                           > round_number, what="the reread of round %d" % round_number)
        finally:
            done.set()
            thread.join(30)
        self.assertEqual(refused, [])
        self.assertGreater(served[0], 0)
        audit = self.read(self.audit)
        self.assertEqual(audit.count("access rules reread"), rounds)
        self.assertEqual(audit.count("access rules reread from %s: 4 requesters" % self.rules),
                         rounds, audit)
        self.assertNotIn("0 requesters", audit)
        self.assertEqual(self.stop_daemon(), 0)

    def test_a_link_is_followed_to_its_file_and_watched_anew_when_switched(self):
        first = os.path.join(self.work, "a", "rules")
        second = os.path.join(self.work, "b", "rules")
        for path in (first, second):
            os.mkdir(os.path.dirname(path))
            with open(path, "w") as f:
                f.write("%s %s\n" % (ME, COPY))
        os.unlink(self.rules)
        os.symlink(first, self.rules)
        self.start_daemon()
        client, _ = self.session()
        self.assertEqual(nc.error_tag(client.request("1", DELETE_STARTUP)), "access-denied")

        def rereads():
            return self.read(self.audit).count("access rules reread")

        # The file the link ends at, in another folder, edited in place.
        with open(first, "w") as f:
            f.write("%s %s %s\n" % (ME, COPY, DELETE))
        wait_until(lambda: rereads() == 1, what="the reread of the linked file")
        self.assert_ok(client.request("2", DELETE_STARTUP), "2")

        # The link switched to the other file at once (a new link renamed
        # over it).
        os.symlink(second, self.rules + ".new")
        os.replace(self.rules + ".new", self.rules)
        wait_until(lambda: rereads() == 2, what="the reread after the switch")
        self.assertEqual(nc.error_tag(client.request("3", DELETE_STARTUP)), "access-denied")

        # The file it left is no longer the rules; the one it points to is.
        with open(first, "w") as f:
            f.write("%s %s %s\nuser1 %s\n" % (ME, COPY, DELETE, COPY))
        with open(second, "w") as f:
            f.write("%s %s %s\n" % (ME, COPY, DELETE))
        wait_until(lambda: rereads() == 3, what="the reread of the new target")
        self.assert_ok(client.request("4", DELETE_STARTUP), "4")
        audit = self.read(self.audit)
        self.assertEqual(audit.count("access rules reread from %s: 1 requesters" % self.rules), 3,
                         audit)
        self.assertEqual(self.stop_daemon(), 0)

    def test_sighup_after_an_edit_records_one_reread(self):
        self.start_daemon()
        self.write_rules("%s %s\n" % (ME, COPY))
        wait_until(lambda: "access rules reread" in self.read(self.audit), what="the reread")
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: "unchanged since it was last read" in self.read(self.log),
                   what="the signal's reread")
        self.assertEqual(self.read(self.audit).count("access rules reread"), 1)
        self.assertEqual(self.stop_daemon(), 0)


class LogRotation(DaemonCase):
    def test_after_a_rotation_and_sighup_records_go_to_new_files(self):
        self.start_daemon()
        first, first_id = self.session()
        self.assert_ok(first.request("1", COPY_TO_STARTUP), "1")
        os.rename(self.log, self.log + ".1")
        os.rename(self.audit, self.audit + ".1")
        self.daemon.send_signal(signal.SIGHUP)
        # The rules file is unchanged: the reread says so in the new log.
        wait_until(lambda: "unchanged since it was last read" in self.read(self.log),
                   what="new files")
        second, second_id = self.session()
        self.assert_ok(second.request("2", DELETE_STARTUP), "2")
        self.assertIn("session %d opened" % second_id, self.read(self.audit))
        self.assertIn("user %s, session %d" % (ME, second_id), self.read(self.log))
        self.assertNotIn("session %d opened" % second_id, self.read(self.audit + ".1"))
        self.assertNotIn("session %d" % second_id, self.read(self.log + ".1"))
        self.assertIn("session %d opened" % first_id, self.read(self.audit + ".1"))
        self.assertEqual(self.stop_daemon(), 0)


class KillSession(DaemonCase):
    """One session ends another by its session-id (kill-session)."""

    @staticmethod
    def kill(client, mid, session_id):
        return client.request(mid, "<kill-session><session-id>%s</session-id></kill-session>"
                              % session_id)

    def test_a_session_ends_another_and_refuses_ids_it_cannot_kill(self):
        self.start_daemon()
        killer, killer_id = self.session()
        target, target_id = self.session()
        self.assert_ok(target.request("t1", COPY_TO_STARTUP), "t1")
        self.assert_ok(self.kill(killer, "k", target_id), "k")
        with self.assertRaises(EOFError, msg="the killed session's connection ends"):
            target.receive()
        self.assertIn("NETCONF session %d closed (killed by session %d (user %s))"
                      % (target_id, killer_id, ME), self.read(self.audit))
        for name, session_id in (("gone", target_id), ("own", killer_id),
                                 ("unknown", 4000000000), ("not a number", "two")):
            with self.subTest(name):
                reply = self.kill(killer, name, session_id)
                self.assertEqual(nc.error_tag(reply), "invalid-value", reply)
        self.assert_ok(killer.request("c", "<close-session/>"), "c")
        self.assertEqual(killer.close(), 0)
        self.assertEqual(self.stop_daemon(), 0)


def activated(argv, fd, count="1"):
    """argv run with fd as descriptor 3 and the variables of socket
    activation naming the process, as systemd passes a socket."""
    setup = ("import os, sys\n"
             "os.dup2(int(sys.argv[1]), 3)\n"
             "os.environ['LISTEN_PID'] = str(os.getpid())\n"
             "os.environ['LISTEN_FDS'] = sys.argv[2]\n"
             "os.execv(sys.argv[3], sys.argv[3:])\n")
    return [sys.executable, "-c", setup, str(fd), count] + list(argv)


class ServiceManager(DaemonCase):
    """What systemd and the daemon tell each other: readiness through
    NOTIFY_SOCKET, a listening socket passed in, the journal's stream."""

    def daemon_argv(self, *extra, log=True):
        argv = [ARGS.program, "--daemon", "--socket", self.socket, "--datastore-dir",
                self.datastore, "--rules", self.rules, "--audit-file", self.audit,
                "--log-level", "6"]
        return argv + (["--log-file", self.log] if log else []) + list(extra)

    def spawn(self, argv, env=None, pass_fds=(), stderr_path=None):
        environment = dict(os.environ)
        environment.update(env or {})
        with open(stderr_path or self.stderr, "ab") as err:
            self.daemon = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=err,
                                           stderr=err, env=environment, pass_fds=pass_fds)
        return self.daemon

    def notify_socket(self, abstract):
        receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(receiver.close)
        if abstract:
            name = "refhost-notify-%d-%d" % (os.getpid(), id(receiver))
            receiver.bind("\0" + name)
            name = "@" + name
        else:
            name = os.path.join(self.work, "notify")
            receiver.bind(name)
        receiver.settimeout(60)
        return receiver, name

    def test_readiness_reload_and_stop_are_told_through_the_notify_socket(self):
        with open(ARGS.program, "rb") as f:
            emulated = f.read(2) == b"#!" and b"qemu" in f.read(4096)
        for abstract in (False, True):
            with self.subTest(abstract=abstract):
                if abstract and emulated:
                    # qemu-user adds a NUL to a UNIX address whose name
                    # does not end in one, which changes an abstract name.
                    self.skipTest("abstract addresses are not passed intact by qemu-user")
                receiver, name = self.notify_socket(abstract)
                self.spawn(self.daemon_argv(), env={"NOTIFY_SOCKET": name})
                ready = receiver.recv(4096).decode()
                self.assertIn("READY=1", ready.split("\n"))
                self.assertIn("STATUS=serving NETCONF sessions on " + self.socket, ready)
                # Ready means served: no waiting for the socket.
                client, _ = self.session()
                self.assert_ok(client.request("1", COPY_TO_STARTUP), "1")
                self.daemon.send_signal(signal.SIGHUP)
                self.assertIn("RELOADING=1", receiver.recv(4096).decode().split("\n"))
                self.assertIn("READY=1", receiver.recv(4096).decode().split("\n"))
                self.daemon.send_signal(signal.SIGTERM)
                self.assertIn("STOPPING=1", receiver.recv(4096).decode().split("\n"))
                self.assertEqual(self.daemon.wait(60), 0)

    def test_connections_wait_while_the_daemon_restarts(self):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(self.socket)
        listener.listen(16)
        argv = activated(self.daemon_argv(), listener.fileno())
        self.spawn(argv, pass_fds=(listener.fileno(),))
        client, _ = self.session()
        self.assert_ok(client.request("1", COPY_TO_STARTUP), "1")
        self.assertEqual(self.stop_daemon(), 0)
        self.assertTrue(os.path.exists(self.socket), "the socket is the manager's: it stays")
        # Connects while no daemon runs: it waits in the socket's queue and
        # is served by the next daemon.
        waiting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(waiting.close)
        waiting.settimeout(60)
        waiting.connect(self.socket)
        self.spawn(argv, pass_fds=(listener.fileno(),))
        hello = b""
        while b"]]>]]>" not in hello:
            data = waiting.recv(65536)
            self.assertTrue(data, "the daemon closed the waiting connection")
            hello += data
        self.assertIn(b"<session-id>", hello)
        self.assertEqual(self.stop_daemon(), 0)
        self.assertIn("the socket passed in by the service manager", self.read(self.log))

    def test_systemd_socket_activate_passes_the_socket(self):
        tool = shutil.which("systemd-socket-activate")
        if tool is None:
            self.skipTest("systemd-socket-activate (package systemd) is not installed")
        self.spawn([tool, "--listen=" + self.socket] + self.daemon_argv())
        wait_until(lambda: os.path.exists(self.socket), what="the socket")
        # The first connection starts the daemon.
        client, _ = self.session()
        self.assert_ok(client.request("1", COPY_TO_STARTUP), "1")
        self.assertEqual(self.stop_daemon(), 0)
        self.assertIn("the socket passed in by the service manager", self.read(self.log))

    def test_what_cannot_be_served_is_refused_with_the_reason(self):
        other = os.path.join(self.work, "other.sock")
        cases = []
        plain = open(self.rules, "rb")
        self.addCleanup(plain.close)
        cases.append(("file", plain, "1", "is not a UNIX stream socket"))
        idle = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(idle.close)
        idle.bind(self.socket)
        cases.append(("not listening", idle, "1", "is not listening"))
        elsewhere = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(elsewhere.close)
        elsewhere.bind(other)
        elsewhere.listen(1)
        cases.append(("other path", elsewhere, "1",
                      "listens on '%s', not on --socket %s" % (other, self.socket)))
        cases.append(("two", elsewhere, "2", "passed 2 descriptors (LISTEN_FDS)"))
        for name, passed, count, reason in cases:
            with self.subTest(name):
                open(self.stderr, "w").close()
                argv = activated(self.daemon_argv(), passed.fileno(), count)
                self.spawn(argv, pass_fds=(passed.fileno(),))
                self.assertEqual(self.daemon.wait(60), 2)
                self.assertIn(reason, self.read(self.stderr))

    def test_journal_target_writes_priorities_when_stderr_is_the_journal(self):
        for journal in (True, False):
            with self.subTest(journal=journal):
                path = os.path.join(self.work, "stream-%s" % journal)
                with open(path, "wb") as stream:
                    info = os.fstat(stream.fileno())
                    value = "%d:%d" % (info.st_dev, info.st_ino + (0 if journal else 1))
                    self.spawn(self.daemon_argv("--log-target", "journal", log=False),
                               env={"JOURNAL_STREAM": value}, stderr_path=path)
                wait_until(lambda: "listening on" in self.read(path), what="the daemon")
                client, session_id = self.session()
                self.assert_ok(client.request("1", COPY_TO_STARTUP), "1")
                self.assertEqual(self.stop_daemon(), 0)
                lines = self.read(path).splitlines()
                self.assertTrue(lines)
                for line in lines:
                    if journal:
                        self.assertRegex(line, r"^<[0-7]>(err|warning|notice|info|debug) ")
                    else:
                        self.assertRegex(line, r"^\d{4}-\d\d-\d\dT[0-9:.]+Z ")
                self.assertIn("session %d opened" % session_id, self.read(self.audit),
                              "audit records stay in their file")



def main(module=None):
    """Runs the tests of this module, or of a module built on it (which gets
    the same ARGS)."""
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    if module is not None:
        module.ARGS = ARGS
    unittest.main(module=module.__name__ if module is not None else "__main__",
                  argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
