"""A minimal NETCONF client over the standard input and output of a child
process, for driving nc-reference-host without SSH: hello exchange, both
framings (RFC 6242), raw messages. Every read has a timeout."""

import os
import re
import select
import subprocess
import time

BASE_NS = "urn:ietf:params:xml:ns:netconf:base:1.0"
BASE10 = "urn:ietf:params:netconf:base:1.0"
BASE11 = "urn:ietf:params:netconf:base:1.1"
EOM = b"]]>]]>"


class ProtocolError(Exception):
    pass


def client_hello(capabilities):
    caps = "".join("<capability>%s</capability>" % c for c in capabilities)
    return ('<?xml version="1.0" encoding="UTF-8"?><hello xmlns="%s"><capabilities>%s'
            "</capabilities></hello>" % (BASE_NS, caps))


def rpc(message_id, operation):
    return '<rpc message-id="%s" xmlns="%s">%s</rpc>' % (message_id, BASE_NS, operation)


def copy_config(source, target):
    return ("<copy-config><target><%s/></target><source><%s/></source></copy-config>"
            % (target, source))


def error_tag(reply):
    found = re.search(r"<error-tag>([^<]*)</error-tag>", reply)
    return found.group(1) if found else None


def frame(message, chunked):
    data = message.encode()
    if not chunked:
        return data + EOM
    return b"\n#%d\n" % len(data) + data + b"\n##\n"


def leak_check_off_under_ptrace():
    """LeakSanitizer cannot run under ptrace and fails the exit of a traced
    program; the suite's other runs of the program check its leaks."""
    options = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (options + ":" if options else "") + "detect_leaks=0"


class PipeClient:
    """Runs argv with pipes; stderr goes to stderr_path (or is discarded).
    Further keyword arguments go to subprocess.Popen (e.g. user, group)."""

    def __init__(self, argv, stderr_path=None, timeout=30.0, **popen):
        self.timeout = timeout
        self.chunked = False
        self._buffer = b""
        err = open(stderr_path, "ab") if stderr_path else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=err, **popen)
        finally:
            if stderr_path:
                err.close()

    # -- bytes -----------------------------------------------------------
    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise ProtocolError("no answer within %.0f s" % self.timeout)
        ready, _, _ = select.select([self.process.stdout], [], [], remaining)
        if not ready:
            raise ProtocolError("no answer within %.0f s" % self.timeout)
        data = os.read(self.process.stdout.fileno(), 65536)
        if not data:
            raise EOFError("the server closed its output")
        self._buffer += data

    def write(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def send(self, message):
        self.write(frame(message, self.chunked))

    def receive(self):
        deadline = time.monotonic() + self.timeout
        if not self.chunked:
            while EOM not in self._buffer:
                self._fill(deadline)
            message, self._buffer = self._buffer.split(EOM, 1)
            return message.decode()
        message = b""
        while True:
            while not re.match(rb"\n#(#|[1-9][0-9]*)\n", self._buffer):
                if len(self._buffer) > 16 and not self._buffer.startswith(b"\n#"):
                    raise ProtocolError("bad chunk header %r" % self._buffer[:16])
                self._fill(deadline)
            header = re.match(rb"\n#(#|[1-9][0-9]*)\n", self._buffer)
            self._buffer = self._buffer[header.end():]
            if header.group(1) == b"#":
                return message.decode()
            size = int(header.group(1))
            while len(self._buffer) < size:
                self._fill(deadline)
            message += self._buffer[:size]
            self._buffer = self._buffer[size:]

    # -- protocol --------------------------------------------------------
    def hello(self, capabilities=(BASE10, BASE11)):
        """Reads the server's hello, sends ours, switches framing as
        negotiated; returns the server's hello."""
        server = self.receive()
        self.write(frame(client_hello(capabilities), False))
        self.chunked = BASE11 in capabilities and BASE11 in server
        return server

    def request(self, message_id, operation):
        self.send(rpc(message_id, operation))
        return self.receive()

    def close(self, timeout=10.0):
        """Closes our side and waits for the exit; returns the exit code."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise ProtocolError("the server did not exit within %.0f s" % timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass
