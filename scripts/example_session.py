#!/usr/bin/env python3
"""Example NETCONF sessions against the nc-reference-host daemon through its
relay (what sshd runs as the netconf subsystem), printing every message both
ways. Used by run-example.sh.

Starts the daemon on a UNIX socket. Session 1, as the user running this
script, whom the rules allow: copy running to startup, delete startup,
close-session. Then the rules file is changed to allow copying alone and the
daemon rereads it (SIGHUP). Session 2: delete startup, answered with
access-denied. Finally the daemon is stopped with SIGTERM.

The session's user is never named anywhere: the daemon takes it from the
kernel (the uid of the relay's process).

Exits non-zero when a reply is not the expected one.
"""

import argparse
import os
import pwd
import re
import select
import signal
import subprocess
import sys
import time

BASE_NS = "urn:ietf:params:xml:ns:netconf:base:1.0"
EOM = b"]]>]]>"
TIMEOUT = 30.0


class Session:
    def __init__(self, argv):
        print("$ " + " ".join(argv))
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.buffer = b""
        self.chunked = False

    def _fill(self, deadline):
        ready, _, _ = select.select([self.process.stdout], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            raise RuntimeError("no reply within %.0f s" % TIMEOUT)
        data = os.read(self.process.stdout.fileno(), 65536)
        if not data:
            raise RuntimeError("the program closed its output")
        self.buffer += data

    def receive(self):
        deadline = time.monotonic() + TIMEOUT
        if not self.chunked:
            while EOM not in self.buffer:
                self._fill(deadline)
            message, self.buffer = self.buffer.split(EOM, 1)
        else:
            message = b""
            while True:
                while not re.match(rb"\n#(#|[1-9][0-9]*)\n", self.buffer):
                    self._fill(deadline)
                header = re.match(rb"\n#(#|[1-9][0-9]*)\n", self.buffer)
                self.buffer = self.buffer[header.end():]
                if header.group(1) == b"#":
                    break
                size = int(header.group(1))
                while len(self.buffer) < size:
                    self._fill(deadline)
                message += self.buffer[:size]
                self.buffer = self.buffer[size:]
        text = message.decode()
        print("<<< server\n" + text.rstrip() + "\n")
        return text

    def send(self, text):
        print(">>> client\n" + text + "\n")
        data = text.encode()
        if self.chunked:
            data = b"\n#%d\n" % len(data) + data + b"\n##\n"
        else:
            data += EOM
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def hello(self):
        server = self.receive()
        # Hellos always use end-of-message framing; both sides offer
        # base:1.1, so chunked framing follows.
        self.send('<hello xmlns="%s"><capabilities>'
                  "<capability>urn:ietf:params:netconf:base:1.0</capability>"
                  "<capability>urn:ietf:params:netconf:base:1.1</capability>"
                  "</capabilities></hello>" % BASE_NS)
        self.chunked = "urn:ietf:params:netconf:base:1.1" in server

    def request(self, message_id, operation, expect):
        self.send('<rpc message-id="%s" xmlns="%s">%s</rpc>' % (message_id, BASE_NS, operation))
        reply = self.receive()
        if expect not in reply:
            raise RuntimeError("expected %s in the reply to message %s" % (expect, message_id))

    def finish(self):
        self.process.stdin.close()
        code = self.process.wait(TIMEOUT)
        print("(exit status %d)\n" % code)
        return code


def listing(directory):
    return ", ".join(sorted(os.listdir(directory))) or "(empty)"


def wait_for(predicate, what):
    deadline = time.monotonic() + TIMEOUT
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--socket", required=True)
    parser.add_argument("--datastore-dir", required=True)
    parser.add_argument("--rules", required=True)
    parser.add_argument("--log-file", required=True)
    parser.add_argument("--audit-file", required=True)
    args = parser.parse_args()
    user = pwd.getpwuid(os.geteuid()).pw_name
    copy = ("<copy-config><target><startup/></target><source><running/></source>"
            "</copy-config>")
    delete = "<delete-config><target><startup/></target></delete-config>"
    relay = [args.program, "--relay", "--socket", args.socket]

    print("== The daemon ==")
    daemon_argv = [args.program, "--daemon", "--socket", args.socket,
                   "--datastore-dir", args.datastore_dir, "--rules", args.rules,
                   "--log-file", args.log_file, "--audit-file", args.audit_file,
                   "--log-level", "6"]
    print("$ " + " ".join(daemon_argv) + " &")
    daemon = subprocess.Popen(daemon_argv, stdin=subprocess.DEVNULL)
    try:
        wait_for(lambda: os.path.exists(args.socket) or daemon.poll() is not None,
                 "the daemon's socket")
        if daemon.poll() is not None:
            print("the daemon did not start (exit status %d)" % daemon.returncode)
            return 1
        print("listening on %s (pid %d)\n" % (args.socket, daemon.pid))

        print("== Session 1: user %s (the relay's uid), allowed by the rules ==" % user)
        print("datastore: " + listing(args.datastore_dir))
        session = Session(relay)
        session.hello()
        session.request("101", copy, "<ok/>")
        print("datastore: " + listing(args.datastore_dir) + "\n")
        session.request("102", delete, "<ok/>")
        print("datastore: " + listing(args.datastore_dir) + "\n")
        session.request("103", "<close-session/>", "<ok/>")
        if session.finish() != 0:
            return 1

        print("== New rules: %s may copy, not delete; the daemon rereads them (SIGHUP) =="
              % user)
        with open(args.rules, "w") as f:
            f.write("# requester  actions it may run\n"
                    "%s :netconf:regexp:copy-config   # no delete-config any more\n" % user)
        print(read(args.rules))
        daemon.send_signal(signal.SIGHUP)
        wait_for(lambda: "access rules reread" in read(args.audit_file), "the rules to be reread")

        print("== Session 2: user %s, delete-config now refused ==" % user)
        session = Session(relay)
        session.hello()
        session.request("201", copy, "<ok/>")
        session.request("202", delete, "<error-tag>access-denied</error-tag>")
        print("datastore: " + listing(args.datastore_dir) + "\n")
        if session.finish() != 0:
            return 1
    finally:
        if daemon.poll() is None:
            print("== Stopping the daemon (SIGTERM) ==")
            daemon.send_signal(signal.SIGTERM)
            code = daemon.wait(TIMEOUT)
            print("(exit status %d; socket removed: %s)\n"
                  % (code, "yes" if not os.path.exists(args.socket) else "no"))
    return 0 if daemon.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
