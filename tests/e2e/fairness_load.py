"""Load that one user puts on the daemon while others are served, as real
processes: every client is a relay (what sshd runs as the netconf subsystem)
started as an OS user made for the run, driven over its standard input and
output from a thread of this process. Used by fairness_test.py (small limits,
functional assertions) and by bench/fairness/fairness_bench.py (the shipped
limits, latencies and peaks).

The behaviours of the hostile user:
  Stall      sessions that send most of a big <rpc>, then a byte now and then
  Unread     a session that pipelines requests and never reads a reply; when
             it is dropped, the next one does the same
  Costly     sessions that each send the costliest message still accepted,
             again as soon as its reply is in
  HelloHoard connections that never send their hello (a new one when one ends)
  IdleHold   established sessions that send nothing (a new one when one ends)
The other users:
  Honest     one long-lived session with a small copy-config every period,
             each request's latency from write to reply
  Fresh      a new session every period: hello, one request, close-session

Every wait has a time limit; stop() kills every relay it started.
"""

import os
import pwd
import re
import select
import stat
import subprocess
import threading
import time

import netconf_pipe as nc
from sshd_harness import let_others_reach

COPY_TO_STARTUP = nc.copy_config("running", "startup")
GET_MODULE = ('<get-schema xmlns="urn:ietf:params:xml:ns:yang:ietf-netconf-monitoring">'
              "<identifier>ietf-netconf</identifier></get-schema>")
CLOSE = "<close-session/>"
REFUSED_BY_DAEMON = "the NETCONF daemon refused the session: "


def stall_prefix(size):
    """The first `size` bytes of an <rpc> that never ends."""
    head = nc.rpc("stall", COPY_TO_STARTUP.replace("<running/>", "<running><a>")).split("<a>")[0]
    head += "<a>"
    return head.encode() + b"x" * max(0, size - len(head))


def costliest_message(max_message_size):
    """An <rpc> of as many empty elements <a/> inside <running> as fit in
    max_message_size bytes (with its end-of-message mark): the most elements,
    and so the most parse work, that the size limit lets through."""
    envelope = nc.rpc("costly", COPY_TO_STARTUP.replace("<running/>", "<running></running>"))
    room = max_message_size - len(envelope) - len(nc.EOM) - 64
    count = max(0, room // 4)
    text = envelope.replace("<running></running>", "<running>" + "<a/>" * count + "</running>")
    return text.encode() + nc.EOM, count


def parse_size(text):
    """'16M', '512K', '65536' -> bytes."""
    found = re.fullmatch(r"\s*(\d+)\s*([KMG]?)\s*", text)
    if not found:
        raise ValueError("not a size: %r" % text)
    return int(found.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[found.group(2)]


def status_kib(pid, field):
    """A field of /proc/PID/status in KiB (VmHWM, VmRSS), or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


# -- OS users -----------------------------------------------------------------

class OsUsers:
    """A group (the socket's) and users made for the run, members of it;
    remove() deletes them. Names get a tag so that parallel runs differ."""

    def __init__(self, prefix, names, program):
        tag = "%d" % (os.getpid() % 100000)
        self.group = prefix + "g" + tag
        self.names = {}
        self._made_group = False
        self._made = []
        self._restore = None
        try:
            subprocess.run(["groupadd", self.group], check=True, timeout=60,
                           stdout=subprocess.DEVNULL)
            self._made_group = True
            for name in names:
                login = prefix + name + tag
                subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-G",
                                self.group, login], check=True, timeout=60,
                               stdout=subprocess.DEVNULL)
                self._made.append(login)
                self.names[name] = login
            self._restore = let_others_reach(program)
        except BaseException:
            self.remove()
            raise

    def login(self, name):
        return self.names[name]

    def popen(self, name):
        """Keyword arguments of subprocess.Popen that run a process as the user."""
        entry = pwd.getpwnam(self.names[name])
        return {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": [self.group]}

    def remove(self):
        if self._restore is not None:
            self._restore()
            self._restore = None
        for login in self._made:
            # userdel refuses (8) while a process of the user still runs: a
            # relay killed a moment ago may not have ended yet.
            for _ in range(20):
                done = subprocess.run(["userdel", login], timeout=60, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
                if done.returncode != 8:
                    break
                time.sleep(0.25)
        self._made = []
        if self._made_group:
            subprocess.run(["groupdel", self.group], timeout=60, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self._made_group = False


# -- one relay ----------------------------------------------------------------

class Relay(nc.PipeClient):
    """The relay as an OS user, on the daemon's socket (base:1.0 framing, so
    that a read cut off by its time limit can be resumed)."""

    def __init__(self, program, socket_path, popen, stderr_path, timeout=30.0, extra=()):
        self.stderr_path = stderr_path
        super().__init__([program, "--relay", "--socket", socket_path] + list(extra),
                         stderr_path=stderr_path, timeout=timeout, **popen)

    def hello10(self):
        return self.hello(capabilities=(nc.BASE10,))

    def receive_within(self, seconds):
        saved = self.timeout
        self.timeout = max(0.001, seconds)
        try:
            return self.receive()
        finally:
            self.timeout = saved

    def has_output(self, seconds):
        """True once the relay has written something (the daemon's hello),
        within `seconds`; raises EOFError when it ended without a byte."""
        if self._buffer:
            return True
        ready, _, _ = select.select([self.process.stdout], [], [], seconds)
        if not ready:
            return False
        data = os.read(self.process.stdout.fileno(), 65536)
        if not data:
            raise EOFError("the relay ended")
        self._buffer += data
        return True

    def refusal(self):
        """The daemon's reason when it refused this relay's session, or None."""
        try:
            with open(self.stderr_path, errors="replace") as f:
                text = f.read()
        except OSError:
            return None
        found = re.search(re.escape(REFUSED_BY_DAEMON) + r"(.*)", text)
        return found.group(1).strip() if found else None

    def end(self):
        """Kills the relay (stops a thread blocked on it)."""
        if self.process.poll() is None:
            try:
                self.process.kill()
            except OSError:
                pass


class Load:
    """Threads that drive relays, stopped together."""

    def __init__(self, program, socket_path, users, work):
        self.program = program
        self.socket = socket_path
        self.users = users
        self.work = work
        self.stopping = threading.Event()
        self._threads = []
        self._relays = []
        self._lock = threading.Lock()
        self._relays_started = 0
        self.errors = []

    def relay(self, user, timeout=30.0, extra=(), stderr_path=None):
        with self._lock:
            self._relays_started += 1
            number = self._relays_started
        path = stderr_path or os.path.join(self.work, "relay-%s-%d.err"
                                           % (type(self).__name__.lower(), number))
        client = Relay(self.program, self.socket, self.users.popen(user), path, timeout, extra)
        with self._lock:
            self._relays.append(client)
            if self.stopping.is_set():
                client.end()
        return client

    def forget(self, client):
        client.kill()
        with self._lock:
            if client in self._relays:
                self._relays.remove(client)

    def spawn(self, target, *args):
        thread = threading.Thread(target=self._guard, args=(target,) + args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _guard(self, target, *args):
        try:
            target(*args)
        except Exception as e:  # noqa: BLE001 - a client that fails is counted, not fatal
            if not self.stopping.is_set():
                self.note_error(repr(e))

    def note_error(self, text):
        with self._lock:
            self.errors.append(text)

    def stop(self, timeout=30.0):
        self.stopping.set()
        with self._lock:
            relays = list(self._relays)
        for client in relays:
            client.end()
        deadline = time.monotonic() + timeout
        for thread in self._threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        for client in relays:
            client.kill()

    def join(self, timeout):
        """Waits for the threads to end by themselves."""
        deadline = time.monotonic() + timeout
        for thread in self._threads:
            thread.join(max(0.0, deadline - time.monotonic()))

    def pause(self, seconds):
        """Sleeps unless stopped; True when stopped."""
        return self.stopping.wait(seconds)


# -- the hostile user -----------------------------------------------------------

class Stall(Load):
    """`sessions` sessions of `user` each send the first `size` bytes of an
    <rpc>, then one byte every `trickle` seconds. With `chunked` (base:1.1,
    as current clients speak) the bytes go in chunks of 64 KiB, the byte
    after them in chunks of one, and the end of the chunks never comes."""

    def __init__(self, *base, user, sessions, size, trickle=2.0, chunked=True):
        super().__init__(*base)
        self.prefix = stall_prefix(size)
        self.chunked = chunked
        self.sent_all = 0
        self.opened = 0
        self.refused = []
        for _ in range(sessions):
            self.spawn(self._one, user, trickle)

    def _one(self, user, trickle):
        client = self.relay(user)
        try:
            if self.chunked:
                client.hello()
            else:
                client.hello10()
        except (EOFError, nc.ProtocolError):
            self.refused.append(client.refusal())
            return
        with self._lock:
            self.opened += 1
        piece = 64 * 1024
        for offset in range(0, len(self.prefix), piece):
            data = self.prefix[offset:offset + piece]
            client.write(b"\n#%d\n" % len(data) + data if client.chunked else data)
        with self._lock:
            self.sent_all += 1
        while not self.pause(trickle):
            client.write(b"\n#1\nx" if client.chunked else b"x")


class Unread(Load):
    """`sessions` sessions of `user` each pipeline requests of about `size`
    bytes (get-schema of a module, whose reply is some 27 KB, padded with
    white space) and read no reply; a session that is dropped is replaced
    by a new one doing the same."""

    def __init__(self, *base, user, sessions=1, size=0):
        super().__init__(*base)
        self.sessions = 0
        self.written = 0
        self.last_progress = time.monotonic()
        padding = " " * max(0, size - 300)
        self.message = nc.frame(nc.rpc("unread", padding + GET_MODULE), False)
        for _ in range(sessions):
            self.spawn(self._run, user)

    def _run(self, user):
        while not self.stopping.is_set():
            client = self.relay(user)
            try:
                client.hello10()
                with self._lock:
                    self.sessions += 1
                while not self.stopping.is_set():
                    client.write(self.message)
                    with self._lock:
                        self.written += len(self.message)
                    self.last_progress = time.monotonic()
            except (EOFError, nc.ProtocolError, OSError):
                pass
            self.forget(client)
            self.pause(1.0)

    def blocked_for(self):
        """Seconds since the last batch went out (the daemon stopped reading)."""
        return time.monotonic() - self.last_progress


class Costly(Load):
    """`sessions` sessions of `user`: each sends `message` (framed bytes),
    waits for the reply, and sends it again. Every reply is recorded with
    the time it came in."""

    def __init__(self, *base, user, sessions, message):
        super().__init__(*base)
        self.message = message
        self.replies = []        # (monotonic time, error-tag or "ok")
        self.opened = 0
        for _ in range(sessions):
            self.spawn(self._one, user)

    def _one(self, user):
        client = self.relay(user, timeout=600)
        client.hello10()
        self.opened += 1
        while not self.stopping.is_set():
            client.write(self.message)
            reply = client.receive()
            with self._lock:
                self.replies.append((time.monotonic(), nc.error_tag(reply) or
                                     ("ok" if "<ok/>" in reply else "other")))

    def tags(self):
        counts = {}
        for _, tag in list(self.replies):
            counts[tag] = counts.get(tag, 0) + 1
        return counts

    def replies_between(self, start, end):
        return sum(1 for when, _ in list(self.replies) if start < when < end)


class Holding(Load):
    """Slots that each keep one connection of a user; the connection's
    hello is sent (`established`) or never sent. When a connection ends, the
    slot opens another after `backoff` seconds, unless `again` is False."""

    def __init__(self, *base, users, per_user, established, again=True, backoff=0.25,
                 refused_backoff=1.0):
        super().__init__(*base)
        self.established = established
        self.again = again
        self.backoff = backoff
        self.refused_backoff = refused_backoff
        self.accepted = 0       # connections that got the daemon's hello
        self.refused = 0        # connections the daemon refused
        self.ended = 0          # connections ended by the daemon after being accepted
        self.reasons = {}
        self.settled = 0        # slots whose first connection was accepted or refused
        self.slots = len(users) * per_user
        for user in users:
            for _ in range(per_user):
                self.spawn(self._slot, user)

    def _count(self, field, reason=None):
        with self._lock:
            setattr(self, field, getattr(self, field) + 1)
            if reason:
                self.reasons[reason] = self.reasons.get(reason, 0) + 1

    def _slot(self, user):
        first = True
        while not self.stopping.is_set():
            client = self.relay(user, timeout=30)
            accepted = False
            try:
                deadline = time.monotonic() + 30
                while not client.has_output(0.2):
                    if self.stopping.is_set() or time.monotonic() > deadline:
                        raise nc.ProtocolError("no hello")
                if self.established:
                    client.hello10()
                else:
                    client.receive()
                accepted = True
                self._count("accepted")
            except (EOFError, nc.ProtocolError, OSError):
                client.end()
                client.process.wait(10)
                self._count("refused", client.refusal() or "ended without a reason")
            if first:
                self._count("settled")
                first = False
            if accepted:
                while client.process.poll() is None:
                    if self.pause(0.2):
                        break
                if not self.stopping.is_set():
                    self._count("ended")
            self.forget(client)
            if not self.again:
                while not self.pause(0.5):
                    pass
                return
            self.pause(self.backoff if accepted else self.refused_backoff)

    def wait_settled(self, timeout):
        deadline = time.monotonic() + timeout
        while self.settled < self.slots and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.settled >= self.slots


class HelloHoard(Holding):
    def __init__(self, *base, users, per_user, again=True):
        super().__init__(*base, users=users, per_user=per_user, established=False, again=again)


class IdleHold(Holding):
    def __init__(self, *base, users, per_user, again=True):
        super().__init__(*base, users=users, per_user=per_user, established=True, again=again)


# -- the users who should be served -------------------------------------------

class Honest(Load):
    """One long-lived session of `user`: a copy-config every `period` seconds
    (or as soon as the previous reply is in, when it came late). Each request
    is recorded as [sent, replied or None, reply ok]."""

    def __init__(self, *base, user, period=0.2, operation=COPY_TO_STARTUP):
        super().__init__(*base)
        self.period = period
        self.operation = operation
        self.requests = []
        self.sending = threading.Event()
        self.sending.set()
        self.ready = threading.Event()
        self.closed_ok = None
        self.spawn(self._run, user)

    def _run(self, user):
        client = self.relay(user, timeout=60)
        client.hello10()
        self.ready.set()
        next_at = time.monotonic()
        number = 0
        while self.sending.is_set() and not self.stopping.is_set():
            now = time.monotonic()
            if now < next_at:
                self.stopping.wait(min(next_at - now, 0.05))
                continue
            next_at = max(next_at + self.period, now)
            number += 1
            record = [time.monotonic(), None, False]
            with self._lock:
                self.requests.append(record)
            client.send(nc.rpc(str(number), self.operation))
            while not self.stopping.is_set():
                try:
                    reply = client.receive_within(0.25)
                except nc.ProtocolError:
                    continue
                record[1] = time.monotonic()
                record[2] = "<ok/>" in reply and 'message-id="%d"' % number in reply
                break
        if not self.stopping.is_set():
            client.send(nc.rpc("close", CLOSE))
            try:
                self.closed_ok = "<ok/>" in client.receive_within(30)
            except (EOFError, nc.ProtocolError):
                self.closed_ok = False

    def stop_sending(self):
        self.sending.clear()

    def outstanding(self):
        return any(record[1] is None for record in list(self.requests))


class Fresh(Load):
    """From start(): a new session of `user` every `period` seconds: hello,
    one copy-config, close-session, each attempt within `deadline` seconds.
    Outcomes: "served", or why not ("refused: REASON", "timed out", ...)."""

    def __init__(self, *base, user, period=1.0, deadline=10.0):
        super().__init__(*base)
        self.user = user
        self.period = period
        self.deadline = deadline
        self.outcomes = []
        self.attempting = threading.Event()

    def start(self):
        self.attempting.set()
        self.spawn(self._schedule)

    def stop_attempts(self):
        self.attempting.clear()

    def _schedule(self):
        started = time.monotonic()
        number = 0
        while self.attempting.is_set() and not self.stopping.is_set():
            self.spawn(self._attempt)
            number += 1
            delay = started + number * self.period - time.monotonic()
            if delay > 0:
                self.stopping.wait(delay)

    def _attempt(self):
        self.attempt()

    def attempt(self):
        """One new session now; returns its outcome."""
        with self._lock:
            record = ["pending", 0.0]
            self.outcomes.append(record)
        begun = time.monotonic()
        deadline = begun + self.deadline
        client = self.relay(self.user, timeout=self.deadline)
        try:
            client.timeout = max(0.001, deadline - time.monotonic())
            client.hello10()
            client.timeout = max(0.001, deadline - time.monotonic())
            reply = client.request("1", COPY_TO_STARTUP)
            if "<ok/>" not in reply:
                raise nc.ProtocolError("request answered %s" % (nc.error_tag(reply) or reply[:80]))
            client.timeout = max(0.001, deadline - time.monotonic())
            if "<ok/>" not in client.request("2", CLOSE):
                raise nc.ProtocolError("close-session not ok")
            code = client.close(timeout=max(0.5, deadline - time.monotonic()))
            record[0] = "served" if code == 0 else "relay exit %d" % code
        except (EOFError, nc.ProtocolError, OSError) as e:
            client.end()
            client.process.wait(10)
            reason = client.refusal()
            if reason:
                record[0] = "refused: " + reason
            elif isinstance(e, nc.ProtocolError) and "no answer" in str(e):
                record[0] = "timed out"
            else:
                record[0] = "failed: " + str(e)
        record[1] = time.monotonic() - begun
        self.forget(client)
        return record[0]

    def wait_done(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(record[0] != "pending" for record in list(self.outcomes)):
                return True
            time.sleep(0.05)
        return False

    def served(self):
        return sum(1 for record in self.outcomes if record[0] == "served")
