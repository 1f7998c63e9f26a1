#!/usr/bin/env python3
"""Example NETCONF sessions against nc-reference-host over its standard input
and output, printing every message both ways. Used by run-example.sh.

Session 1, as a user whom the rules allow: copy running to startup, delete
startup, close-session. Session 2, as a user whom the rules refuse: copy
running to startup, answered with access-denied.

Exits non-zero when a reply is not the expected one.
"""

import argparse
import os
import re
import select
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--datastore-dir", required=True)
    parser.add_argument("--rules", required=True)
    parser.add_argument("--log-file", required=True)
    parser.add_argument("--audit-file", required=True)
    parser.add_argument("--allowed-user", default="operator")
    parser.add_argument("--refused-user", default="guest")
    args = parser.parse_args()
    common = [args.program, "--datastore-dir", args.datastore_dir, "--rules", args.rules,
              "--log-file", args.log_file, "--audit-file", args.audit_file, "--log-level", "6"]
    copy = ("<copy-config><target><startup/></target><source><running/></source>"
            "</copy-config>")

    print("== Session 1: user %s ==" % args.allowed_user)
    print("datastore: " + listing(args.datastore_dir))
    session = Session(common + ["--user", args.allowed_user])
    session.hello()
    session.request("101", copy, "<ok/>")
    print("datastore: " + listing(args.datastore_dir) + "\n")
    session.request("102", "<delete-config><target><startup/></target></delete-config>", "<ok/>")
    print("datastore: " + listing(args.datastore_dir) + "\n")
    session.request("103", "<close-session/>", "<ok/>")
    if session.finish() != 0:
        return 1

    print("== Session 2: user %s, whom the rules refuse ==" % args.refused_user)
    session = Session(common + ["--user", args.refused_user])
    session.hello()
    session.request("201", copy, "<error-tag>access-denied</error-tag>")
    print("datastore: " + listing(args.datastore_dir) + "\n")
    if session.finish() != 0:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
