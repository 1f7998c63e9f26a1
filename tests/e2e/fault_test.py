#!/usr/bin/env python3
"""Single file-system faults in every call of a save, injected with strace.

nc-reference-host serves one session over pipes under strace. A first run
of each operation (copy running to startup, copy startup to running, delete
startup) traces it and names the calls of the request that touch the
datastore directory, each by its system call and its count in its thread.
Then, for each such call and each error it can return (and a return of 0 for
the calls that copy), one run makes that one call fail (strace -e
inject=CALL:error=ERRNO:when=N) and checks:
  - <ok/> only when the target is exactly the new content (a delete: no
    startup), and never after a failed fsync of the file or the directory;
  - an error leaves the target as it was, except the one that says the
    change is made but not assured to survive a restart (a failed sync of
    the directory after the rename or unlink);
  - no temporary is left;
  - the next request of the same session is served;
  - the audit record of the request is synced (fdatasync) before the rename
    or the unlink that makes the change, and a failed sync of it fails the
    request with nothing changed (its fdatasync is in the table too); so
    does a failed or short write of the record itself (ENOSPC, EDQUOT, EIO,
    and a write that takes only the first bytes), and the error names the
    audit file; after <ok/> the audit file holds the record whole;
  - a copy whose source ends early (a read that returns 0) fails with the
    text that says so, never with an errno left over from an earlier call;
  - the host holds as many descriptors after the two requests as before.
The copies also run with copy_file_range refused (sendfile) and with both
refused (read and write), so that the calls of those ways are faulted too.

Exits 77 (skipped) when strace is missing or cannot trace here.

Usage: fault_test.py --program PATH [--verbose]
"""

import argparse
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netconf_pipe as nc  # noqa: E402

SKIPPED = 77
WAIT_SECONDS = 30.0
NOT_DURABLE = "not assured to survive a restart"

# The calls a save may make and the errors each can return; "zero" is a
# return of 0 (a copy that ends early, a write that writes nothing).
ERRORS = {
    "openat": ["EIO", "EINTR", "ENOSPC", "EDQUOT", "EROFS"],
    "open": ["EIO", "EINTR", "ENOSPC", "EDQUOT", "EROFS"],
    "newfstatat": ["EIO", "EINTR"],
    "fstat": ["EIO", "EINTR"],
    "statx": ["EIO", "EINTR"],
    "fcntl": ["EINTR"],
    "close": ["EIO", "EINTR"],
    "flock": ["ENOLCK", "EINTR", "EIO"],
    "fchmod": ["EIO", "EROFS"],
    "fchown": ["EIO", "EROFS"],
    "copy_file_range": ["EIO", "ENOSPC", "EDQUOT", "EXDEV", "EINTR", "zero"],
    "sendfile": ["EIO", "ENOSPC", "EDQUOT", "EINTR", "zero"],
    "read": ["EIO", "EINTR", "zero"],
    "write": ["EIO", "ENOSPC", "EDQUOT", "EINTR", "zero"],
    "fsync": ["EIO", "ENOSPC", "EDQUOT", "EINTR"],
    "fdatasync": ["EIO", "ENOSPC", "EDQUOT", "EINTR"],
    "rename": ["EIO", "ENOSPC", "EDQUOT", "EXDEV", "EROFS"],
    "renameat": ["EIO", "ENOSPC", "EDQUOT", "EXDEV", "EROFS"],
    "renameat2": ["EIO", "ENOSPC", "EDQUOT", "EXDEV", "EROFS"],
    "unlink": ["EIO", "EROFS", "EINTR"],
    "unlinkat": ["EIO", "EROFS", "EINTR"],
}
# The write of the request's audit record: "short" takes the first bytes
# only (strace answers for the kernel; the record's write goes on from
# there).
AUDIT_WRITE_ERRORS = ["ENOSPC", "EDQUOT", "EIO", "EINTR", "short"]
SHORT_WRITE = 12
TRACED = ",".join(sorted(ERRORS) + ["mkdir"])
AUDIT_RECORD = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info audit \S+: .*: Invoke ")
ENDED_EARLY = re.compile(r"the source ended \d+ bytes before its size")
CHANGES = ("rename", "renameat", "renameat2", "unlink", "unlinkat")

# Ways of copying: the kernel's copy; sendfile (copy_file_range refused);
# read and write (both refused). The calls faulted in each way.
WAYS = {
    "copy_file_range": ([], None),
    "sendfile": (["copy_file_range:error=EXDEV"], {"sendfile"}),
    "read/write": (["copy_file_range:error=EXDEV", "sendfile:error=EINVAL"], {"read", "write"}),
}

DELETE = "<delete-config><target><startup/></target></delete-config>"
LINE = re.compile(r"^(\d+) +(\w+)\((.*)$")
FD_PATH = re.compile(r"^\d+<([^>]*)>")


class Failure(Exception):
    pass


def can_trace():
    if shutil.which("strace") is None:
        return "strace is not installed (scripts/install-deps.sh installs it)"
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "inject=getpid:error=EIO",
                            "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "strace cannot trace or inject here: " + probe.stderr.strip()[-300:]
    return None


class Bench:
    """The work directory, the host's argv and the operation's contents."""

    def __init__(self, program, work):
        self.work = work
        self.ds = os.path.join(work, "ds")
        os.mkdir(self.ds)
        self.rules = os.path.join(work, "rules")
        with open(self.rules, "w") as f:
            f.write("tester :netconf:regexp:copy-config :netconf:regexp:delete-config\n")
        self.audit = os.path.join(work, "audit.log")
        self.log = os.path.join(work, "host.log")
        self.trace = os.path.join(work, "trace")
        self.host = [program, "--datastore-dir", self.ds, "--rules", self.rules,
                     "--user", "tester", "--audit-file", self.audit, "--log-file", self.log]
        # A few 64 KiB blocks, so that reading and writing take several calls.
        self.running = os.urandom(200 * 1024 + 17)
        self.startup = os.urandom(150 * 1024 + 5)

    def path(self, name):
        return os.path.join(self.ds, name)

    def reset(self):
        open(self.log, "w").close()
        open(self.audit, "w").close()
        for name in os.listdir(self.ds):
            os.unlink(self.path(name))
        for name, data in (("running.xml", self.running), ("startup.xml", self.startup)):
            with open(self.path(name), "wb") as f:
                f.write(data)

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def stderr(self):
        with open(os.path.join(self.work, "stderr"), errors="replace") as f:
            return f.read()[-2000:]

    def temporaries(self):
        return [n for n in os.listdir(self.ds) if ".tmp-" in n]

    def audit_records(self):
        with open(self.audit, errors="replace") as f:
            return [line for line in f.read().splitlines() if "Invoke " in line]

    @staticmethod
    def descriptors(client):
        """How many descriptors the host (strace's child) holds."""
        tracer = client.process.pid
        with open("/proc/%d/task/%d/children" % (tracer, tracer)) as f:
            host = int(f.read().split()[0])
        return len(os.listdir("/proc/%d/fd" % host))

    def session(self, operation, strace_args, target="startup.xml"):
        """One session under strace: the operation, then the same once more
        without a fault. Returns both replies, and the target and the
        temporaries as the first left them, the audit records after it and
        the host's descriptors before the first request and after both."""
        open(os.path.join(self.work, "stderr"), "w").close()
        argv = ["strace", "-f", "-qq", "-y", "-s", "256", "-o", self.trace,
                "-e", "signal=none"] + strace_args + ["--"] + self.host
        client = nc.PipeClient(argv, stderr_path=os.path.join(self.work, "stderr"),
                               timeout=WAIT_SECONDS)
        try:
            client.hello([nc.BASE10])
            fds = [self.descriptors(client)]
            first = client.request(1, operation)
            state = (self.read(target), self.temporaries(), self.audit_records())
            replies = [first, client.request(2, operation)]
            fds.append(self.descriptors(client))
            state += (fds,)
            if client.close() != 0:
                raise Failure("the host did not end cleanly")
            return replies, state
        finally:
            client.kill()


def request_calls(bench, trace_path):
    """The calls of the first request that name the datastore directory,
    and the sync of the audit file, each as (call, its count in its thread,
    the path it is counted on or None, the line), and whether the request's
    audit record was synced before the rename or unlink that makes the
    change."""
    counts = {}
    by_path = {}
    calls = []
    audit_synced = False
    in_request = False
    with open(trace_path) as f:
        for raw in f:
            match = LINE.match(raw)
            if match is None:
                continue
            tid, name, rest = match.groups()
            counts[(tid, name)] = counts.get((tid, name), 0) + 1
            fd_path = FD_PATH.match(rest)
            fd_path = fd_path.group(1) if fd_path else None
            by_path[(tid, name, fd_path)] = by_path.get((tid, name, fd_path), 0) + 1
            if name == "write" and "Invoke " in rest and bench.audit in rest:
                if calls:
                    break  # the second request's record
                in_request = True
                calls.append(("audit write", by_path[(tid, name, fd_path)], fd_path, raw.strip()))
            elif in_request and name == "fdatasync" and bench.audit in rest:
                audit_synced = not any(call[0] in CHANGES for call in calls)
                calls.append((name, by_path[(tid, name, fd_path)], fd_path, raw.strip()))
            elif in_request and name == "write" and "pipe:" in rest and calls:
                break  # the reply
            elif in_request and (bench.ds + "/" in rest or bench.ds + ">" in rest
                                 or '"%s"' % bench.ds in rest):
                # How many reads come before is not fixed (the session reads
                # its input as it arrives): a read is counted on its file.
                if name == "read":
                    calls.append((name, by_path[(tid, name, fd_path)], fd_path, raw.strip()))
                else:
                    calls.append((name, counts[(tid, name)], None, raw.strip()))
    if not calls:
        raise Failure("no call of the request found in the trace")
    return calls, audit_synced


def injected_line(trace_path, name):
    """The line of the call that the fault was injected into."""
    with open(trace_path) as f:
        for raw in f:
            match = LINE.match(raw)
            if match and match.group(2) == name and "(INJECTED)" in raw:
                return raw.strip()
    return None


def host_log(bench):
    with open(bench.log, errors="replace") as f:
        return f.read()


def check_case(case, replies, state, expect_new, expect_old):
    """The assertions of one faulted run; returns the outcome's name."""
    call, error = case["call"], case["error"]
    reply, second = replies
    target, left, records, fds = state
    ok = "<ok/>" in reply
    if left:
        raise Failure("temporaries left: %s" % left)
    # strace fails a close without making it, where the kernel would have
    # closed the descriptor all the same: that one stays open. Fewer after
    # is no leak: a sanitizer's runtime closes descriptors of its own.
    if fds[1] - fds[0] > (1 if call == "close" else 0):
        raise Failure("the host held %d descriptors before the requests, %d after" % tuple(fds))
    if "<ok/>" not in second:
        raise Failure("the next request was not served: " + second[:400])
    if ok:
        if target != expect_new:
            raise Failure("<ok/> but the target is not the new content")
        if len(records) != 1 or not AUDIT_RECORD.match(records[0]):
            raise Failure("<ok/> but the audit file lacks the whole record: %s" % records)
        if call in ("fsync", "fdatasync") and error != "zero" or (
                call == "audit write" and error != "EINTR"):
            raise Failure("<ok/> after a failed fsync")
        if case["opens_directory"]:
            raise Failure("<ok/> though the directory could not be opened for its sync")
        return "ok, new"
    if "<rpc-error" not in reply:
        raise Failure("neither <ok/> nor an rpc-error: " + reply[:400])
    if NOT_DURABLE in reply:
        # The directory's sync, or the look at the directory that tells a
        # sync of a file system already shut down from a real one.
        if call not in ("fsync", "fstat", "newfstatat", "statx") or target != expect_new:
            raise Failure("not-durable error outside a failed directory sync after the change")
        return "error: not durable, new"
    if target != expect_old:
        raise Failure("an error but the target changed")
    return "error, old"


def operations(bench):
    copy = nc.copy_config
    return [
        ("copy running to startup", copy("running", "startup"), "startup.xml",
         lambda: bench.running, lambda: bench.startup, True),
        ("copy startup to running", copy("startup", "running"), "running.xml",
         lambda: bench.startup, lambda: bench.running, True),
        ("delete startup", DELETE, "startup.xml", lambda: None, lambda: bench.startup, False),
    ]


def run_operation(bench, op, verbose, failures):
    """Every fault of the operation's table; a row for each, and a line in
    failures for each that breaks a rule."""
    title, request, target, new, old, is_copy = op
    rows = []
    for way, (preset, faulted) in WAYS.items():
        if not is_copy and way != "copy_file_range":
            continue
        label = title + (" (%s)" % way if is_copy else "")
        pre = [a for p in preset for a in ("-e", "inject=" + p)]
        bench.reset()
        try:
            bench.session(request, ["-e", "trace=" + TRACED] + pre, target)
        except (nc.ProtocolError, EOFError) as e:
            raise Failure("%s, the run that names the calls: %s; standard error:\n%s"
                          % (label, e, bench.stderr()))
        calls, audit_synced = request_calls(bench, bench.trace)
        if not audit_synced:
            failures.append("%s: the audit record was not synced before the change" % label)
        for name, when, only_path, line in calls:
            if faulted is not None and name not in faulted:
                continue
            audit = name == "audit write" or bench.audit in line
            syscall, errors = ("write", AUDIT_WRITE_ERRORS) if name == "audit write" else (
                name, ERRORS.get(name))
            if errors is None:
                raise Failure("%s: call %s not in the table: %s" % (title, name, line))
            for error in errors:
                spec = {"zero": "retval=0", "short": "retval=%d" % SHORT_WRITE}.get(
                    error, "error=" + error)
                inject = ["-e", "inject=%s:%s:when=%d" % (syscall, spec, when)]
                if only_path:
                    inject += ["-P", only_path]
                case = {"call": name, "error": error, "target": target,
                        "opens_directory": name in ("open", "openat")
                        and '"%s"' % bench.ds in line}
                where = "%s: %s #%d %s" % (label, name, when, error)
                bench.reset()
                traced = ",".join({syscall} | {p.split(":")[0] for p in preset})
                try:
                    replies, state = bench.session(
                        request, ["-e", "trace=" + traced] + pre + inject, target)
                except (nc.ProtocolError, EOFError) as e:
                    raise Failure("%s: %s; standard error:\n%s" % (where, e, bench.stderr()))
                hit = injected_line(bench.trace, syscall)
                if hit is None or (bench.ds not in hit and bench.audit not in hit):
                    raise Failure("%s: the fault landed elsewhere: %s" % (where, hit))
                try:
                    outcome = check_case(case, replies, state, new(), old())
                    if outcome.startswith("error: not durable") and not re.search(
                            re.escape(bench.path(target)) + r" is changed, but syncing .*: "
                            + os.strerror(getattr(errno, error)), host_log(bench)):
                        raise Failure("the log does not name the file and the error")
                    if audit and outcome == "error, old" and error != "EINTR" and (
                            "audit records (audit file %s)" % bench.audit not in host_log(bench)):
                        raise Failure("the log does not name the audit file")
                    if error == "zero" and name in ("read", "sendfile", "copy_file_range") and (
                            outcome == "error, old" and not ENDED_EARLY.search(host_log(bench))):
                        raise Failure("a source that ended early, told otherwise: %s"
                                      % host_log(bench)[-600:])
                except Failure as e:
                    outcome = "FAILED: %s" % e
                    failures.append("%s [%s]: %s" % (where, hit, e))
                rows.append((where, outcome))
                if verbose:
                    print("%-70s %s" % (where, outcome), flush=True)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    nc.leak_check_off_under_ptrace()
    reason = can_trace()
    if reason:
        print("skipped: " + reason)
        return SKIPPED
    work = tempfile.mkdtemp(prefix="refhost-fault-")
    try:
        bench = Bench(args.program, work)
        rows = []
        failures = []
        for op in operations(bench):
            rows += run_operation(bench, op, args.verbose, failures)
        tally = {}
        for _, outcome in rows:
            outcome = outcome.split(":")[0] if outcome.startswith("FAILED") else outcome
            tally[outcome] = tally.get(outcome, 0) + 1
        print("%d faults injected: %s" % (len(rows), ", ".join(
            "%s %d" % item for item in sorted(tally.items()))))
        for line in failures:
            print("FAILED: " + line)
        return 1 if failures else 0
    except (Failure, nc.ProtocolError, EOFError) as e:
        print("FAILED: %s" % e)
        with open(os.path.join(work, "host.log"), errors="replace") as f:
            print("host log (end):\n" + f.read()[-3000:])
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
