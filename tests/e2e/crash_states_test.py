#!/usr/bin/env python3
"""Crash states of the data store's requests under a weak persistence
model, the way ALICE (Pillai et al., OSDI 2014) explores them.

Each request (copy running to startup and back, delete of startup) runs
once in nc-reference-host under strace. Its trace becomes a list of
persistence operations on the datastore folder and the audit file: create
(a name linked to a new file), write of a range (write, pwrite,
copy_file_range, sendfile), truncate, rename, unlink, fsync of a file and
fsync of a folder, and the reply. A crash after any operation leaves a
state on the disk:
  - what a completed fsync covers is there: the writes to that file issued
    before it, or the names in that folder changed before it;
  - of the rest, any operations may be lost, in any order: each is kept in
    order up to a point (a prefix), or dropped alone, or kept alone; a
    write is split into 4 KiB pieces, which are lost or kept the same way
    (an append may be kept in part; a lost piece inside the file reads as
    zeros). The audit file holds earlier records up to just before a 4 KiB
    boundary, so that the request's record is written in two pieces, and
    one may be kept without the other.
Each state is built in a scratch folder from the state before the request
and checked: the target is the old or the new content, whole (after a
delete: the old or none); the source is untouched; after the reply says
<ok/>, the new state; when the change is there, the request's audit record
is there too, whole.

Needs strace; exits 77 (a skip) without it.

Usage: crash_states_test.py --program PATH
"""

import argparse
import os
import re
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netconf_pipe as nc  # noqa: E402
import save_requests  # noqa: E402

SKIP = 77
PIECE = 4096
# The request's record begins this many bytes before a piece's end (the
# earlier records in the audit file are sized for it).
RECORD_BEFORE_END = 64
O_CREAT, O_TRUNC, O_APPEND, O_DIRECTORY = 0o100, 0o1000, 0o2000, 0o200000


# -- reading a trace of strace -f -y -xx -X raw --------------------------------

class Arg:
    """One argument or result: text as printed, the bytes of a string, the
    number, and the path strace -y names for a descriptor."""

    def __init__(self, text="", data=None, path=None):
        self.text = text.strip()
        self.data = data
        self.path = path
        self.truncated = False
        self.strings = []    # every string within it (an iovec has several)

    def number(self):
        return int(self.text, 0) if self.text not in ("NULL", "") else 0


def decode_hex(text):
    return bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", text))


def split_arguments(text):
    """Splits "a, "b", {c, d}" at its top-level commas; strings and paths
    (hex escaped throughout with -xx) become bytes."""
    args, current, depth, i = [], Arg(), 0, 0
    raw = ""
    while i < len(text):
        c = text[i]
        if c == '"':
            end = text.index('"', i + 1)
            current.data = decode_hex(text[i + 1:end])
            current.strings.append(current.data)
            raw += text[i:end + 1]
            i = end + 1
            if text.startswith("...", i):
                current.truncated = True
                i += 3
            continue
        if c == "<" and depth == 0:
            end = text.index(">", i)
            current.path = decode_hex(text[i + 1:end]).decode(errors="replace")
            i = end + 1
            continue
        if c in "[{(":
            depth += 1
        elif c in "]})":
            depth -= 1
        if c == "," and depth == 0:
            current.text = raw
            args.append(current)
            current, raw = Arg(), ""
        else:
            raw += c
        i += 1
    current.text = raw
    if raw.strip() or current.data is not None:
        args.append(current)
    for arg in args:
        arg.text = arg.text.strip()
    return args


CALL_RE = re.compile(r"^\d+ +([a-z0-9_]+)\((.*)\) += (-?\d+|0x[0-9a-f]+)(<[^>]*>)?")


def parse_trace(path):
    """(name, arguments, result, path of the result) of each finished call."""
    calls = []
    with open(path) as f:
        for line in f:
            if "<unfinished" in line or "resumed>" in line:
                raise AssertionError("interleaved calls in the trace: %s" % line.strip())
            match = CALL_RE.match(line)
            if match:
                result_path = decode_hex(match.group(4)).decode() if match.group(4) else None
                calls.append((match.group(1), split_arguments(match.group(2)),
                              int(match.group(3), 0), result_path))
    return calls


# -- persistence operations ------------------------------------------------------

class Op:
    """kind: link (name to inode), write (inode, offset, data), truncate
    (inode, size), rename (old, new), unlink (name), fsync (inode), dirsync
    (folder), reply (ok or not)."""

    def __init__(self, kind, **fields):
        self.kind = kind
        self.__dict__.update(fields)

    def pieces(self):
        """The 4 KiB pieces of a write, as (offset, data)."""
        if self.kind != "write":
            return [None]
        cuts = sorted({self.offset, self.offset + len(self.data)} |
                      set(range((self.offset // PIECE + 1) * PIECE,
                                self.offset + len(self.data), PIECE)))
        return [(a, self.data[a - self.offset:b - self.offset]) for a, b in zip(cuts, cuts[1:])]

    def describe(self):
        if self.kind == "write":
            return "write of %d bytes at %d to inode %d" % (len(self.data), self.offset, self.inode)
        fields = {k: v for k, v in self.__dict__.items() if k not in ("kind",)}
        return "%s %s" % (self.kind, fields)


class Tracker:
    """Follows the trace as the files saw it: names to inodes, their
    content, descriptors and their offsets; records the persistence
    operations on the files under root."""

    def __init__(self, root, initial):
        self.root = root
        self.names = {}      # path -> inode
        self.content = {}    # inode -> bytes (as every reader saw them)
        self.fds = {}        # fd -> [inode or folder path, offset, append]
        self.ops = []
        for path, data in initial.items():
            self.names[path] = len(self.content)
            self.content[len(self.content)] = data

    def mine(self, path):
        return path is not None and (path == self.root or path.startswith(self.root + "/"))

    def resolve(self, dirfd, name):
        if name.startswith("/"):
            return os.path.normpath(name)
        return os.path.normpath(os.path.join(dirfd.path or "", name))

    def write(self, inode, offset, data):
        if not data:
            return
        old = self.content[inode]
        if offset > len(old):
            old += bytes(offset - len(old))
        self.content[inode] = old[:offset] + data + old[offset + len(data):]
        self.ops.append(Op("write", inode=inode, offset=offset, data=data))

    def read_at(self, fd, count):
        entry = self.fds.get(fd)
        if entry is None:
            raise AssertionError("a copy from descriptor %d not followed" % fd)
        data = self.content[entry[0]][entry[1]:entry[1] + count]
        entry[1] += len(data)
        return data

    def written(self, fd, data, offset=None):
        entry = self.fds.get(fd)
        if entry is None:
            return
        inode = entry[0]
        if offset is None:
            offset = len(self.content[inode]) if entry[2] else entry[1]
            entry[1] = offset + len(data)
        self.write(inode, offset, data)

    def follow(self, name, args, result, result_path):
        if result < 0:
            return
        handler = getattr(self, "on_" + name, None)
        if handler is not None:
            handler(args, result, result_path)

    def on_openat(self, args, result, result_path):
        path = self.resolve(args[0], args[1].data.decode())
        flags = args[2].number()
        if not self.mine(path):
            return
        if flags & O_DIRECTORY or path == self.root:
            self.fds[result] = [path, 0, False]
            return
        if path not in self.names:
            if not flags & O_CREAT:
                raise AssertionError("%s opened, not known" % path)
            inode = len(self.content)
            self.content[inode] = b""
            self.names[path] = inode
            self.ops.append(Op("link", name=path, inode=inode))
        inode = self.names[path]
        if flags & O_TRUNC and self.content[inode]:
            self.content[inode] = b""
            self.ops.append(Op("truncate", inode=inode, size=0))
        self.fds[result] = [inode, 0, bool(flags & O_APPEND)]

    def on_close(self, args, result, result_path):
        self.fds.pop(args[0].number(), None)

    def on_write(self, args, result, result_path):
        fd = args[0].number()
        if fd in self.fds and args[1].truncated:
            raise AssertionError("a write to a file longer than strace -s shows")
        if fd in self.fds:
            self.written(fd, args[1].data[:result])
        elif b"<rpc-reply" in (args[1].data or b""):
            self.ops.append(Op("reply", ok=b"<ok/>" in args[1].data))

    on_sendto = on_write

    def on_writev(self, args, result, result_path):
        """A reply written in pieces (its framing around it); the data
        store itself never writes a file with writev."""
        if args[0].number() in self.fds:
            raise AssertionError("a writev to a datastore file is not followed")
        if any(b"<rpc-reply" in piece for piece in args[1].strings):
            self.ops.append(Op("reply", ok=any(b"<ok/>" in piece for piece in args[1].strings)))

    on_sendmsg = on_writev

    def on_pwrite64(self, args, result, result_path):
        self.written(args[0].number(), args[1].data[:result], args[3].number())

    def on_read(self, args, result, result_path):
        entry = self.fds.get(args[0].number())
        if entry is not None:
            entry[1] += result

    def on_lseek(self, args, result, result_path):
        entry = self.fds.get(args[0].number())
        if entry is not None:
            entry[1] = result

    def on_copy_file_range(self, args, result, result_path):
        if args[1].text != "NULL" or args[3].text != "NULL":
            raise AssertionError("copy_file_range with offsets is not followed")
        self.written(args[2].number(), self.read_at(args[0].number(), result))

    def on_sendfile(self, args, result, result_path):
        if args[2].text != "NULL":
            raise AssertionError("sendfile with an offset is not followed")
        self.written(args[0].number(), self.read_at(args[1].number(), result))

    def on_ftruncate(self, args, result, result_path):
        entry = self.fds.get(args[0].number())
        if entry is not None:
            size = args[1].number()
            data = self.content[entry[0]]
            self.content[entry[0]] = data[:size] + bytes(max(0, size - len(data)))
            self.ops.append(Op("truncate", inode=entry[0], size=size))

    def on_fsync(self, args, result, result_path):
        entry = self.fds.get(args[0].number())
        if entry is None:
            return
        if isinstance(entry[0], str):
            self.ops.append(Op("dirsync", folder=entry[0]))
        else:
            self.ops.append(Op("fsync", inode=entry[0]))

    on_fdatasync = on_fsync

    def renamed(self, old, new):
        if not (self.mine(old) or self.mine(new)):
            return
        inode = self.names.pop(old)
        self.names[new] = inode
        self.ops.append(Op("rename", old=old, new=new, inode=inode))

    def on_rename(self, args, result, result_path):
        cwd = Arg(path=os.getcwd())
        self.renamed(self.resolve(cwd, args[0].data.decode()), self.resolve(cwd, args[1].data.decode()))

    def on_renameat(self, args, result, result_path):
        self.renamed(self.resolve(args[0], args[1].data.decode()),
                     self.resolve(args[2], args[3].data.decode()))

    on_renameat2 = on_renameat

    def unlinked(self, path):
        if self.mine(path) and path in self.names:
            del self.names[path]
            self.ops.append(Op("unlink", name=path))

    def on_unlink(self, args, result, result_path):
        self.unlinked(self.resolve(Arg(path=os.getcwd()), args[0].data.decode()))

    def on_unlinkat(self, args, result, result_path):
        self.unlinked(self.resolve(args[0], args[1].data.decode()))


# -- crash states ----------------------------------------------------------------

def folder_of(op):
    return os.path.dirname(op.name if op.kind in ("link", "unlink") else op.new)


def covered(ops, cut):
    """The operations up to cut that a completed fsync makes durable."""
    durable = set()
    for s in range(cut + 1):
        sync = ops[s]
        for i in range(s):
            op = ops[i]
            if sync.kind == "fsync" and op.kind in ("write", "truncate") and op.inode == sync.inode:
                durable.add(i)
            if sync.kind == "dirsync" and op.kind in ("link", "unlink", "rename") and (
                    folder_of(op) == sync.folder or
                    (op.kind == "rename" and os.path.dirname(op.old) == sync.folder)):
                durable.add(i)
    return durable


def choices(ops, cut):
    """The crash states after ops[cut]: each a dict from operation index to
    the pieces kept (None: whole)."""
    durable = covered(ops, cut)
    free = [i for i in range(cut + 1)
            if i not in durable and ops[i].kind in ("link", "unlink", "rename", "write", "truncate")]
    base = {i: None for i in durable}
    states = []
    for j in range(len(free) + 1):  # in order, up to a point; a write in part
        kept = {**base, **{i: None for i in free[:j]}}
        states.append(kept)
        if j < len(free):
            pieces = ops[free[j]].pieces()
            for p in range(1, len(pieces)):
                states.append({**kept, free[j]: set(range(p))})
    for i in free:  # one lost, or one kept, whole or a piece of it
        everything = {**base, **{f: None for f in free}}
        del everything[i]
        states.append(everything)
        states.append({**base, i: None})
        pieces = ops[i].pieces()
        if len(pieces) > 1:
            for p in range(len(pieces)):
                states.append({**everything, i: set(range(len(pieces))) - {p}})
                states.append({**base, i: {p}})
    return states


def apply_state(initial, ops, kept):
    """The files (path to bytes) after a crash that kept those operations;
    initial maps the paths there before the request to their content, the
    files of inodes 0, 1, ... in its order."""
    names = {path: inode for inode, path in enumerate(initial)}
    content = {inode: bytearray(initial[path]) for path, inode in names.items()}
    for i, op in enumerate(ops):
        if i not in kept:
            continue
        if op.kind == "link":
            names[op.name] = op.inode
        elif op.kind == "unlink":
            names.pop(op.name, None)
        elif op.kind == "rename":
            names.pop(op.old, None)
            names[op.new] = op.inode
        elif op.kind == "truncate":
            data = content.setdefault(op.inode, bytearray())
            del data[op.size:]
            data.extend(bytes(op.size - len(data)))
        elif op.kind == "write":
            data = content.setdefault(op.inode, bytearray())
            for p, (offset, chunk) in enumerate(op.pieces()):
                if kept[i] is None or p in kept[i]:
                    data.extend(bytes(max(0, offset - len(data))))
                    data[offset:offset + len(chunk)] = chunk
    return {path: bytes(content.get(inode, b"")) for path, inode in names.items()}


# -- the requests ----------------------------------------------------------------

class Scenario(save_requests.Scenario):
    def initial(self, root, earlier):
        """The files before the request: both datastores and an audit file
        made long before (its name is durable) with earlier bytes of
        records."""
        ds = os.path.join(root, "ds")
        files = {os.path.join(ds, "running.xml"): b"<config/>",
                 os.path.join(ds, "startup.xml"): b"<config/>",
                 os.path.join(root, "audit.log"): b"x" * (earlier - 1) + b"\n"}
        if self.source is not None:
            files[os.path.join(ds, self.source)] = self.source_data
        files[os.path.join(ds, self.target)] = self.old
        return files


def scenarios():
    return save_requests.scenarios([10240, 65536], [10240], make=Scenario)


def trace_request(program, scenario, work, earlier=PIECE - RECORD_BEFORE_END):
    """Runs the request under strace; returns the root, the files before
    it, the trace's persistence operations, the request's audit record (its
    line) and where it begins in the audit file. The session writes records of
    its own first: when the request's record does not cross a piece's end,
    the request runs again with the earlier records sized for it."""
    root = os.path.realpath(tempfile.mkdtemp(dir=work))
    os.mkdir(os.path.join(root, "ds"))
    initial = scenario.initial(root, earlier)
    for path, data in initial.items():
        with open(path, "wb") as f:
            f.write(data)
    rules = os.path.join(work, "rules")
    with open(rules, "w") as f:
        f.write("tester :netconf:regexp:copy-config\ntester :netconf:regexp:delete-config\n")
    trace = os.path.join(work, "trace.txt")
    argv = ["strace", "-f", "-y", "-xx", "-s", "16777216", "-X", "raw", "-o", trace,
            program, "--datastore-dir", os.path.join(root, "ds"), "--rules", rules,
            "--user", "tester", "--audit-file", os.path.join(root, "audit.log")]
    client = nc.PipeClient(argv, stderr_path=os.path.join(work, "stderr.log"), timeout=30)
    try:
        client.hello([nc.BASE10])
        reply = client.request("1", scenario.operation)
        client.close()
    finally:
        client.kill()
    if "<ok/>" not in reply:
        raise AssertionError("%s: the request failed: %s" % (scenario.name, reply))
    tracker = Tracker(root, initial)
    for call in parse_trace(trace):
        tracker.follow(*call)
    kinds = [op.kind for op in tracker.ops]
    if "reply" not in kinds or not ({"rename", "unlink"} & set(kinds)):
        raise AssertionError("%s: the trace shows no change or no reply: %s" % (scenario.name, kinds))
    audit = tracker.content[tracker.names[os.path.join(root, "audit.log")]]
    records = [line + b"\n" for line in audit.split(b"\n") if b"Invoke " in line]
    if len(records) != 1:
        raise AssertionError("%s: not one record of the request: %s" % (scenario.name, records))
    start = audit.find(records[0])
    # Some bytes on either side, however the session's own records vary.
    if not start < PIECE - 16 < PIECE + 16 < start + len(records[0]):
        if earlier != PIECE - RECORD_BEFORE_END:
            raise AssertionError("%s: the record does not cross a piece's end" % scenario.name)
        shutil.rmtree(root, ignore_errors=True)
        return trace_request(program, scenario, work, earlier - (start - earlier) % PIECE)
    return root, initial, tracker.ops, records[0], start


def violations_of(files, scenario, root, replied_ok, record):
    ds = os.path.join(root, "ds")
    target = files.get(os.path.join(ds, scenario.target))
    problems = []
    if scenario.source is None:
        changed = target is None
        if not changed and target != scenario.old:
            problems.append("startup is torn (%d bytes)" % len(target))
    else:
        changed = target == scenario.new
        if target is None:
            problems.append("%s is missing" % scenario.target)
        elif not changed and target != scenario.old:
            problems.append("%s is torn (%d bytes)" % (scenario.target, len(target)))
        if files.get(os.path.join(ds, scenario.source)) != scenario.source_data:
            problems.append("the source changed")
    if replied_ok and not changed:
        problems.append("<ok/> was sent, the change is not there")
    if changed and record not in files.get(os.path.join(root, "audit.log"), b""):
        problems.append("the change is there, its audit record is not (whole)")
    return problems


def materialized(files, root, scratch):
    """Writes the state into the scratch folder and reads it back."""
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(os.path.join(scratch, "ds"))
    for path, data in files.items():
        with open(os.path.join(scratch, os.path.relpath(path, root)), "wb") as f:
            f.write(data)
    found = {}
    for folder, _, names in os.walk(scratch):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.join(root, os.path.relpath(os.path.join(folder, name), scratch))] = f.read()
    return found


def states(ops, initial, scenario, root, scratch, record):
    """Explores the crash states of ops; returns (states explored, distinct
    states, violations)."""
    seen = set()
    found = []
    explored = 0
    for cut in range(-1, len(ops)):
        replied_ok = any(op.kind == "reply" and op.ok for op in ops[:cut + 1])
        for kept in choices(ops, cut):
            explored += 1
            files = apply_state(initial, ops, kept)
            key = (replied_ok, tuple(sorted(files.items())))
            if key in seen:
                continue
            seen.add(key)
            problems = violations_of(materialized(files, root, scratch), scenario, root,
                                     replied_ok, record)
            if problems:
                lost = [ops[i].describe() for i in range(cut + 1)
                        if i not in kept and ops[i].kind not in ("fsync", "dirsync", "reply")]
                text = "%s: crash after %s, lost: %s: %s" % (
                    scenario.name, ops[cut].describe() if cut >= 0 else "nothing",
                    "; ".join(lost) or "nothing", "; ".join(problems))
                found.append(text.replace(root + "/", ""))
    return explored, len(seen), found


def torn_record_states(ops, initial, root, head, record):
    """How many crash states after the last of ops keep the record's first
    piece (head) without the whole record."""
    path = os.path.join(root, "audit.log")
    torn = 0
    for kept in choices(ops, len(ops) - 1):
        audit = apply_state(initial, ops, kept).get(path, b"")
        torn += head in audit and record not in audit
    return torn


def explore(program, scenario, work):
    root, initial, ops, record, start = trace_request(program, scenario, work)
    scratch = os.path.join(work, "scratch")
    explored, distinct, found = states(ops, initial, scenario, root, scratch, record)
    # The same trace without its syncs must show torn or lost targets, and
    # the change without its record's second piece, or the exploration is
    # blind.
    unsynced = [op for op in ops if op.kind not in ("fsync", "dirsync")]
    _, _, weak = states(unsynced, initial, scenario, root, scratch, record)
    weak = [v for v in weak if "audit record" not in v]
    torn_records = torn_record_states(unsynced, initial, root, record[:PIECE - start], record)
    print("%s: %d operations (%s), %d crash states (%d distinct), %d violate; "
          "without the syncs %d states would lose or tear the target, %d tear the record"
          % (scenario.name, len(ops), ", ".join(op.kind for op in ops), explored, distinct,
             len(found), len(weak), torn_records))
    if not weak or not torn_records:
        raise AssertionError("%s: without its syncs no crash state tears the target (%d) or "
                             "the audit record (%d): the model is blind"
                             % (scenario.name, len(weak), torn_records))
    shutil.rmtree(root, ignore_errors=True)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    nc.leak_check_off_under_ptrace()
    if shutil.which("strace") is None:
        print("SKIP: strace is missing (scripts/install-deps.sh installs it)")
        return SKIP
    signal.alarm(300)  # the whole test; the handler-less alarm ends it loudly
    work = tempfile.mkdtemp(prefix="refhost-crash-states-")
    try:
        found = []
        for scenario in scenarios():
            found += explore(os.path.abspath(args.program), scenario, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for violation in found:
        print("VIOLATION " + violation)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
