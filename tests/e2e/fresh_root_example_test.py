#!/usr/bin/env python3
"""The README's first command where a new user meets it: a fresh Debian 12
root (mmdebstrap --variant=minbase, nothing of the project's packages in
it), the repository put in as a clean clone of the commit under test, and
`bash scripts/run-example.sh` run there as root from the top folder, as
the README says. The command must install what its build needs by itself,
build, copy running to startup and have the rules refuse the delete.

Usage: fresh_root_example_test.py --source REPOSITORY
Exit 77 (skipped) where the root cannot be made or run (fresh_root.why_not).
"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fresh_root  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    why = fresh_root.why_not()
    if why:
        print("skipped: " + why)
        return 77
    head = subprocess.run(["git", "-C", args.source, "rev-parse", "HEAD"], capture_output=True,
                          text=True)
    if head.returncode != 0:
        print("skipped: %s is not a git checkout, so there is no clean clone to make: %s"
              % (args.source, head.stderr.strip()))
        return 77
    commit = head.stdout.strip()
    dirty = subprocess.run(["git", "-C", args.source, "status", "--porcelain",
                            "--untracked-files=no"], capture_output=True, text=True).stdout
    if dirty:
        print("note: the working tree has changes that are not committed; the test runs commit "
              + commit)

    started = time.monotonic()
    tar = fresh_root.tarball("minbase")
    root = fresh_root.unpack(tar, "nc-fresh-example-")
    try:
        # A clean clone of the commit, as a new user has it.
        top = os.path.join(root, "root", "nc-extension-copydeleteconfig")
        subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", "--no-checkout",
                        os.path.abspath(args.source), top], check=True, timeout=600)
        subprocess.run(["git", "-C", top, "checkout", "--quiet", "--detach", commit], check=True,
                       timeout=600)
        subprocess.run(["rm", "-rf", os.path.join(top, ".git")], check=True)
        log = os.path.join(root, "root", "run-example.log")
        with open(log, "wb") as out:
            result = fresh_root.run(root, ["bash", "scripts/run-example.sh"],
                                    chdir="/root/nc-extension-copydeleteconfig", output=out)
        with open(log, errors="replace") as f:
            output = f.read()
        seconds = time.monotonic() - started
        problems = []
        if result.returncode != 0:
            problems.append("run-example.sh exited %d" % result.returncode)
        installing = re.search(r"^== Installing: (.*)$", output, re.M)
        if not installing or "libyuma-base" not in installing.group(1).split():
            problems.append("it did not install what its build needs (libyuma-base among them)")
        copy = re.search(r'<rpc message-id="101".*?datastore: (.*?)\n', output, re.S)
        if not copy or "startup.xml" not in copy.group(1) or \
                not re.search(r"<rpc-reply[^>]*message-id=\"101\"[^>]*>\s*<ok/>", output):
            problems.append("the copy of running to startup did not get <ok/> and a startup.xml")
        if not re.search(r"<rpc-reply[^>]*message-id=\"202\".*?<error-tag>access-denied"
                         r"</error-tag>", output, re.S):
            problems.append("the delete-config after the rules change was not refused "
                            "(access-denied)")
        if "request refused" not in output.split("== Audit records", 1)[-1]:
            problems.append("the audit records do not show the refusal")
        if problems:
            print(output[-12000:])
            for problem in problems:
                print("FAILED: " + problem, file=sys.stderr)
            return 1
        print("\n".join(line for line in output.splitlines()
                        if line.startswith("== ") or "<ok/>" in line or "access-denied" in line))
        print("a fresh Debian 12 root ran the README's first command in %.0f s (commit %s)"
              % (seconds, commit[:12]))
        return 0
    finally:
        fresh_root.remove(root)


if __name__ == "__main__":
    sys.exit(main())
