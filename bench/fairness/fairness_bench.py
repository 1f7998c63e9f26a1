#!/usr/bin/env python3
"""How one hostile user's load delays the others (not a test: nothing here
fails a build; the table says which shapes meet the target).

For each shape, a daemon is started afresh with the command line of the
shipped unit (deploy/nc-reference-host.service: its limits; socket, datastore,
rules and logs in a temporary folder), the socket's group and the users made
for the run. An honest user does a small copy-config every 200 ms on one
long-lived session through the relay (latency: from the write of a request
to its reply), and a third user connects afresh every second through the
relay (hello, one copy-config, close-session: served or not, within
--fresh-deadline seconds), while the hostile user does one of:

  baseline     nothing
  stall        one session sends most of a message of the largest size
               accepted (15.5 MiB of 16), then a byte every 2 s
  stall8       8 sessions do the same
  unread       4 sessions pipeline requests (1 MiB of white space around a
               get-schema, whose reply is 27 KB) and never read a reply (a new
               session once one is dropped)
  costly8      8 sessions each send the costliest message accepted (as many
               <a/> as the size limit lets in), again as soon as it is answered
  hello-hoard  2 users hold 8 connections mid-hello each (the 16 the daemon
               allows in all), a new one when one ends
  idle-full    10 users hold 8 idle sessions each, a new one when one ends

The sizes follow the daemon's --max-message-size in use (its log, its
--help, or the unit's command line). Per shape it reports the honest user's
p50, p99 and longest latency (a request still unanswered when the shape
ends counts with the time it has waited, marked '>'), requests answered in
the window, fresh connections served of attempted, the daemon's peak
resident memory (VmHWM) against the memory budget + 13 MiB, and whether
nothing was lost (every honest request answered <ok/> once the hostile load
stopped, the datastore files as they were, the daemon stopped with 0).

Target: honest p99 under 250 ms and none over 2 s, every fresh connection
served, peak within the budget + 13 MiB, nothing lost.

Needs root (it makes the users and the group, and removes them at the end).

Usage: fairness_bench.py [--program PATH] [--seconds N] [--shapes a,b,...]
                         [--json FILE] [--daemon-arg=--option ...]
The program also comes from NCX_FAIRNESS_PROGRAM; the seconds from
NCX_FAIRNESS_SECONDS.
"""

import argparse
import json
import math
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import fairness_load as load  # noqa: E402

MIB = 1024 * 1024
SHAPES = ["baseline", "stall", "stall8", "unread", "costly8", "hello-hoard", "idle-full"]
HOSTILE = ["h%d" % i for i in range(10)]
RUNNING = '<config xmlns="urn:example:config"><hostname>node-1</hostname></config>\n'
COPY = ":netconf:regexp:copy-config"
DELETE = ":netconf:regexp:delete-config"
# The target.
P99_LIMIT = 0.250
MAX_LIMIT = 2.0
PEAK_MARGIN = 13 * MIB


def unit_arguments(unit_path):
    """The daemon's options from the unit's ExecStart (after the program)."""
    with open(unit_path) as f:
        text = f.read().replace("\\\n", " ")
    lines = [line for line in text.splitlines() if line.startswith("ExecStart=")]
    if len(lines) != 1:
        raise SystemExit("%s: expected one ExecStart line" % unit_path)
    return shlex.split(lines[0][len("ExecStart="):])[1:]


def help_default(program, option):
    """The default that `program --help` gives for an option, or None."""
    try:
        text = subprocess.run([program, "--help"], capture_output=True, text=True,
                              timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    # The option's own lines: up to the next option.
    found = re.search(r"^\s*" + re.escape(option) + r"\b(.*?)(?=^\s*--|\Z)", text, re.S | re.M)
    if not found:
        return None
    value = re.search(r"\(default\s+([0-9]+[KMG]?)\b", found.group(1))
    return load.parse_size(value.group(1)) if value else None


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    # Nearest rank: the smallest value with at least `fraction` of them at or below it.
    index = min(len(ordered) - 1, max(0, math.ceil(fraction * len(ordered)) - 1))
    return ordered[index]


class Run:
    def __init__(self, args, users):
        self.args = args
        self.users = users
        self.unit_args = unit_arguments(args.unit)

    def daemon_argv(self, work):
        ours = {"--socket": os.path.join(work, "netconf.sock"),
                "--socket-group": self.users.group,
                "--datastore-dir": os.path.join(work, "ds"),
                "--rules": os.path.join(work, "rules"),
                "--audit-file": os.path.join(work, "audit")}
        argv = [self.args.program]
        words = list(self.unit_args)
        index = 0
        while index < len(words):
            word = words[index]
            if word == "--log-target":     # the journal: a file here
                index += 2
                continue
            argv.append(word)
            if word in ours and index + 1 < len(words):
                argv.append(ours[word])
                index += 2
                continue
            index += 1
        argv += ["--log-file", os.path.join(work, "log")]
        return argv + list(self.args.daemon_arg)

    def shape(self, name):
        work = tempfile.mkdtemp(prefix="nc-fairness-")
        os.chmod(work, 0o755)
        daemon = None
        loads = []
        result = {"shape": name}
        try:
            datastore = os.path.join(work, "ds")
            os.mkdir(datastore, 0o700)
            running = os.path.join(datastore, "running.xml")
            with open(running, "w") as f:
                f.write(RUNNING)
            with open(os.path.join(work, "rules"), "w") as f:
                for user in ("honest", "fresh"):
                    f.write("%s %s %s\n" % (self.users.login(user), COPY, DELETE))
            argv = self.daemon_argv(work)
            sock = os.path.join(work, "netconf.sock")
            log_path = os.path.join(work, "log")
            with open(os.path.join(work, "daemon.err"), "wb") as err:
                daemon = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=err,
                                          stderr=err)
            deadline = time.monotonic() + 30
            while not os.path.exists(sock):
                if daemon.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the daemon did not start: %s" %
                                       read(os.path.join(work, "daemon.err"))[-2000:])
                time.sleep(0.05)
            limits = self.limits(log_path, argv)
            result.update(limits)

            base = (self.args.program, sock, self.users, work)
            honest = load.Honest(*base, user="honest")
            loads.append(honest)
            if not honest.ready.wait(30):
                raise RuntimeError("the honest user's session did not open")
            fresh = load.Fresh(*base, user="fresh", deadline=self.args.fresh_deadline)
            loads.append(fresh)
            fresh.start()
            started = time.monotonic()
            hostile = self.hostile(name, base, limits)
            if hostile is not None:
                loads.append(hostile)
            time.sleep(max(0.0, started + self.args.seconds - time.monotonic()))
            window_end = time.monotonic()
            fresh.stop_attempts()
            honest.stop_sending()
            peak_in_window = load.status_kib(daemon.pid, "VmHWM")
            hostile_note = self.describe(name, hostile)
            if hostile is not None:
                hostile.stop()
            # What the hostile load held back comes now, or is lost.
            grace = time.monotonic() + self.args.grace
            while honest.outstanding() and time.monotonic() < grace:
                time.sleep(0.05)
            fresh.wait_done(self.args.fresh_deadline + 5)
            time.sleep(0.2)
            honest.join(max(1.0, grace - time.monotonic()))
            peak = load.status_kib(daemon.pid, "VmHWM")
            honest.stop()
            fresh.stop()

            daemon.send_signal(signal.SIGTERM)
            try:
                exit_code = daemon.wait(60)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
                exit_code = "no exit within 60 s"
            result.update(self.figures(honest, fresh, window_end))
            result["hostile"] = hostile_note
            result["peak_in_window_mib"] = round((peak_in_window or 0) / 1024, 1)
            result["peak_mib"] = round((peak or peak_in_window or 0) / 1024, 1)
            result["daemon_exit"] = exit_code
            lost = []
            if result["honest_lost"]:
                lost.append("%d honest requests not answered <ok/>" % result["honest_lost"])
            if honest.closed_ok is False:
                lost.append("honest close-session not answered")
            if read(running) != RUNNING:
                lost.append("running.xml changed")
            startup = os.path.join(datastore, "startup.xml")
            if os.path.exists(startup) and read(startup) != RUNNING:
                lost.append("startup.xml is not the copy of running.xml")
            others = sorted(set(os.listdir(datastore)) - {"running.xml", "startup.xml"})
            if others:
                lost.append("left in the datastore: %s" % " ".join(others))
            if exit_code != 0:
                lost.append("daemon exit %s" % exit_code)
            errors = honest.errors + fresh.errors + (hostile.errors if hostile else [])
            if honest.errors:
                lost.append("honest client: %s" % honest.errors[0])
            result["lost"] = lost
            result["client_errors"] = errors[:5]
            result.update(self.verdict(result))
        except Exception:  # noqa: BLE001 - one shape's failure is reported, the rest run
            result["error"] = traceback.format_exc(limit=3)
            result["pass"] = False
        finally:
            for item in loads:
                try:
                    item.stop(10)
                except Exception:  # noqa: BLE001
                    pass
            if daemon is not None and daemon.poll() is None:
                daemon.kill()
                daemon.wait()
            if self.args.keep:
                result["work"] = work
            else:
                shutil.rmtree(work, ignore_errors=True)
        return result

    def limits(self, log_path, argv):
        """The message size and budget in use: the daemon's own log when it
        says them, else the command line, else the program's --help."""
        time.sleep(0.2)
        log = read(log_path)
        size = budget = None
        for option in ("--max-message-size", "--memory-budget"):
            if option in argv[:-1]:
                value = load.parse_size(argv[argv.index(option) + 1])
                if option == "--max-message-size":
                    size = value
                else:
                    budget = value
        found = re.search(r"memory budget (\d+) bytes", log)
        if found:
            budget = int(found.group(1))
        lowered = re.search(r"holds one message of up to (\d+) bytes", log)
        if lowered:
            size = int(lowered.group(1))
        if size is None:
            size = help_default(self.args.program, "--max-message-size") or 16 * MIB
        if budget is None:
            budget = help_default(self.args.program, "--memory-budget") or 96 * MIB
        return {"max_message_size": size, "memory_budget": budget}

    def hostile(self, name, base, limits):
        size = limits["max_message_size"]
        stall_size = size - size // 32      # 15.5 MiB of 16
        if name == "baseline":
            return None
        chunked = self.args.stall_framing == "chunked"
        if name == "stall":
            return load.Stall(*base, user="h0", sessions=1, size=stall_size, chunked=chunked)
        if name == "stall8":
            return load.Stall(*base, user="h0", sessions=8, size=stall_size, chunked=chunked)
        if name == "unread":
            # Four sessions, each with the reply to a request of 1/16 of the
            # size limit unread (1 MiB of 16).
            return load.Unread(*base, user="h0", sessions=4, size=size // 16)
        if name == "costly8":
            message, count = load.costliest_message(size)
            self.costly_elements = count
            return load.Costly(*base, user="h0", sessions=8, message=message)
        if name == "hello-hoard":
            return load.HelloHoard(*base, users=["h0", "h1"], per_user=8)
        if name == "idle-full":
            return load.IdleHold(*base, users=HOSTILE, per_user=8)
        raise SystemExit("unknown shape %r (shapes: %s)" % (name, ", ".join(SHAPES)))

    def describe(self, name, hostile):
        if hostile is None:
            return ""
        if isinstance(hostile, load.Stall):
            return "%d sessions opened, %d sent all %d bytes" % (
                hostile.opened, hostile.sent_all, len(hostile.prefix))
        if isinstance(hostile, load.Unread):
            return "%d sessions opened, %.1f MiB of requests written" % (
                hostile.sessions, hostile.written / MIB)
        if isinstance(hostile, load.Costly):
            return "%d <a/> a message, replies %s" % (
                getattr(self, "costly_elements", 0),
                " ".join("%s:%d" % item for item in sorted(hostile.tags().items())) or "none")
        if isinstance(hostile, load.Holding):
            reasons = "; ".join("%s x%d" % item for item in sorted(hostile.reasons.items()))
            return "%d accepted, %d refused%s, %d ended by the daemon" % (
                hostile.accepted, hostile.refused, " (%s)" % reasons if reasons else "",
                hostile.ended)
        return ""

    def figures(self, honest, fresh, window_end):
        latencies = []
        censored = False
        answered = lost = 0
        for sent, replied, ok in honest.requests:
            if replied is None:
                latencies.append(window_end - sent if sent < window_end else 0.0)
                censored = censored or sent < window_end
                lost += 1
                continue
            latencies.append(replied - sent)
            if replied <= window_end:
                answered += 1
            if not ok:
                lost += 1
        outcomes = {}
        for outcome, _ in fresh.outcomes:
            key = re.sub(r"\d+", "N", outcome) if outcome.startswith("refused") else outcome
            outcomes[key] = outcomes.get(key, 0) + 1
        return {
            "honest_sent": len(honest.requests),
            "honest_answered": answered,
            "honest_lost": lost,
            "honest_p50_ms": ms(percentile(latencies, 0.50)),
            "honest_p99_ms": ms(percentile(latencies, 0.99)),
            "honest_max_ms": ms(max(latencies) if latencies else None),
            "honest_over_2s": sum(1 for value in latencies if value > MAX_LIMIT),
            "honest_unanswered_in_window": censored,
            "fresh_attempted": len(fresh.outcomes),
            "fresh_served": fresh.served(),
            "fresh_outcomes": outcomes,
        }

    def verdict(self, result):
        reasons = []
        p99 = result["honest_p99_ms"]
        if p99 is None or p99 >= P99_LIMIT * 1000:
            reasons.append("p99")
        if result["honest_over_2s"]:
            reasons.append("over 2 s")
        if result["fresh_served"] != result["fresh_attempted"]:
            reasons.append("fresh")
        if result["peak_mib"] * MIB > result["memory_budget"] + PEAK_MARGIN:
            reasons.append("peak")
        if result["lost"]:
            reasons.append("lost")
        return {"pass": not reasons, "failed_on": reasons}


def ms(seconds):
    return None if seconds is None else round(seconds * 1000, 1)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def table(results, seconds):
    head = ("shape", "p50 ms", "p99 ms", "max ms", "answered", "fresh served", "peak MiB",
            "budget+13", "lost", "target")
    rows = []
    for r in results:
        if "error" in r:
            rows.append((r["shape"], "-", "-", "-", "-", "-", "-", "-", "-", "ERROR"))
            continue
        mark = ">" if r["honest_unanswered_in_window"] else ""
        rows.append((r["shape"],
                     fmt(r["honest_p50_ms"]), mark + fmt(r["honest_p99_ms"]),
                     mark + fmt(r["honest_max_ms"]),
                     "%d of %d" % (r["honest_answered"], r["honest_sent"]),
                     "%d of %d" % (r["fresh_served"], r["fresh_attempted"]),
                     "%.1f" % r["peak_mib"],
                     "%.0f" % ((r["memory_budget"] + PEAK_MARGIN) / MIB),
                     "no" if not r["lost"] else "YES",
                     "pass" if r["pass"] else "FAIL (%s)" % ", ".join(r["failed_on"])))
    widths = [max(len(str(row[i])) for row in rows + [head]) for i in range(len(head))]
    lines = ["%d s per shape; honest latency from write to reply; '>' a request still "
             "unanswered when the shape ended (counted with its wait so far)" % seconds]
    for row in [head] + rows:
        lines.append("  ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(row)))
    lines.append("")
    for r in results:
        if "error" in r:
            lines.append("%s: %s" % (r["shape"], r["error"].strip().splitlines()[-1]))
            continue
        notes = []
        if r["hostile"]:
            notes.append("hostile: " + r["hostile"])
        if r["fresh_served"] != r["fresh_attempted"]:
            notes.append("fresh: " + ", ".join("%s x%d" % item for item in
                                               sorted(r["fresh_outcomes"].items())))
        if r["lost"]:
            notes.append("lost: " + "; ".join(r["lost"]))
        if notes:
            lines.append("%s: %s" % (r["shape"], " | ".join(notes)))
    return "\n".join(lines)


def fmt(value):
    return "-" if value is None else ("%.1f" % value if value < 100 else "%.0f" % value)


def interrupted(number, _frame):
    raise KeyboardInterrupt("signal %d" % number)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.environ.get(
        "NCX_FAIRNESS_PROGRAM", os.path.join(TOP, "build", "bin", "nc-reference-host")))
    parser.add_argument("--seconds", type=float,
                        default=float(os.environ.get("NCX_FAIRNESS_SECONDS", "20")))
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--json", help="write the results there as well")
    parser.add_argument("--unit", default=os.path.join(TOP, "deploy",
                                                       "nc-reference-host.service"))
    parser.add_argument("--daemon-arg", action="append", default=[],
                        help="one more daemon option or value (repeat; e.g. "
                             "--daemon-arg=--max-message-size --daemon-arg=1M)")
    parser.add_argument("--fresh-deadline", type=float, default=10.0,
                        help="seconds a fresh connection has for hello, request and close")
    parser.add_argument("--grace", type=float, default=30.0,
                        help="seconds the honest user's last request may still take once the "
                             "hostile load stopped, before it counts as lost")
    parser.add_argument("--stall-framing", choices=("chunked", "eom"), default="chunked",
                        help="framing of the stalled messages: base:1.1 chunks (64 KiB each) "
                             "or base:1.0's end-of-message mark")
    parser.add_argument("--keep", action="store_true", help="keep the work folders")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("fairness_bench: needs root (it makes OS users and a group); skipped",
              file=sys.stderr)
        return 77
    args.program = os.path.abspath(args.program)
    if not os.access(args.program, os.X_OK):
        print("fairness_bench: no program at %s" % args.program, file=sys.stderr)
        return 2
    shapes = [s for s in args.shapes.split(",") if s]
    for name in shapes:
        if name not in SHAPES:
            parser.error("unknown shape %r (shapes: %s)" % (name, ", ".join(SHAPES)))

    users = load.OsUsers("ncf", ["honest", "fresh"] + HOSTILE, args.program)
    # SIGTERM and SIGHUP end the run through the same clean-up as ^C.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    results = []
    try:
        run = Run(args, users)
        for name in shapes:
            print("fairness_bench: %s (%g s) ..." % (name, args.seconds), file=sys.stderr,
                  flush=True)
            results.append(run.shape(name))
    finally:
        users.remove()
    print("fairness_bench: %s" % args.program)
    print(table(results, args.seconds))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"program": args.program, "seconds": args.seconds,
                       "target": {"p99_ms": P99_LIMIT * 1000, "max_ms": MAX_LIMIT * 1000,
                                  "peak": "memory budget + 13 MiB"},
                       "shapes": results}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
