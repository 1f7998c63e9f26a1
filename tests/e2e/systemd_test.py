#!/usr/bin/env python3
"""The daemon's systemd units and the checks an operator runs on them:
the units pass `systemd-analyze verify`, the service's exposure
(`systemd-analyze security --offline=yes`) is at most 0.4 without
PrivateUsers=, the socket unit's path is the daemon's, and `--check-rules`
(the unit's ExecReload) reports every faulty line of a rules file.

Usage: systemd_test.py --program PATH

The systemd-analyze cases skip when the tool (package systemd) is missing;
they need no systemd running.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy")
SERVICE = "nc-reference-host.service"
SOCKET = "nc-reference-host.socket"
INSTALLED = "/usr/bin/nc-reference-host"


def unit_settings(name):
    """(key, value) of every setting of a unit file, continuation lines joined."""
    with open(os.path.join(DEPLOY, name)) as f:
        text = f.read().replace("\\\n", " ")
    settings = []
    for line in text.splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            settings.append((key.strip(), value.strip()))
    return settings


def values(name, key):
    return [value for k, value in unit_settings(name) if k == key]


class Work(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="refhost-systemd-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def write(self, name, text, mode="w"):
        path = os.path.join(self.work, name)
        with open(path, mode) as f:
            f.write(text)
        return path

    def units_with_this_program(self):
        """Copies of the units that run the program of this build."""
        for name in (SERVICE, SOCKET):
            with open(os.path.join(DEPLOY, name)) as f:
                text = f.read()
            self.write(name, text.replace(INSTALLED, os.path.abspath(ARGS.program)))
        return [os.path.join(self.work, name) for name in (SOCKET, SERVICE)]

    def analyze(self, *arguments):
        tool = shutil.which("systemd-analyze")
        if tool is None:
            self.skipTest("systemd-analyze (package systemd) is not installed")
        return subprocess.run([tool] + list(arguments), capture_output=True, text=True,
                              timeout=120, cwd=self.work)


class Units(Work):
    def test_the_units_verify(self):
        socket_unit, service_unit = self.units_with_this_program()
        result = self.analyze("verify", socket_unit, service_unit)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("nc-reference-host", result.stdout + result.stderr)

    def test_exposure_is_at_most_0_4(self):
        _, service_unit = self.units_with_this_program()
        result = self.analyze("security", "--offline=yes", "--threshold=10", service_unit)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        level = re.search(r"Overall exposure level for \S+: (\d+\.\d)", result.stdout)
        self.assertIsNotNone(level, result.stdout)
        self.assertLessEqual(float(level.group(1)), 0.4, result.stdout)

    def test_the_sandbox_keeps_what_the_daemon_needs(self):
        settings = dict(unit_settings(SERVICE))
        # Peer uids must stay the real ones: they name the session's user.
        self.assertNotIn("PrivateUsers", settings)
        self.assertEqual(settings["Type"], "notify")
        self.assertEqual(settings["RestrictAddressFamilies"], "AF_UNIX")
        self.assertEqual(values(SERVICE, "Requires"), [SOCKET])
        self.assertIn(SOCKET, settings["After"].split())
        # The socket unit makes the socket that ExecStart names.
        exec_start = settings["ExecStart"].split()
        self.assertEqual(values(SOCKET, "ListenStream"),
                         [exec_start[exec_start.index("--socket") + 1]])
        self.assertEqual(values(SOCKET, "SocketMode"), ["0660"])
        self.assertEqual(values(SOCKET, "SocketGroup"),
                         [exec_start[exec_start.index("--socket-group") + 1]])
        # The limits the unit writes out are the program's own defaults, as
        # --help shows them: one source of defaults.
        usage = subprocess.run([ARGS.program, "--help"], capture_output=True, text=True,
                               timeout=60).stdout
        limits = {option: value for option, value in zip(exec_start, exec_start[1:])
                  if option.startswith("--") and ("timeout" in option or "max-" in option or
                                                  option in ("--min-rate", "--memory-budget"))}
        self.assertGreaterEqual(len(limits), 9, exec_start)
        for option, value in limits.items():
            with self.subTest(option=option):
                described = re.search(r"(?m)^  " + re.escape(option) +
                                      r"\b[^(]*?\(default ([^,;)]+)", usage)
                self.assertIsNotNone(described, usage)
                self.assertEqual(described.group(1), value)
        # A reload checks the rules before it signals.
        reload = values(SERVICE, "ExecReload")
        self.assertEqual(reload, [INSTALLED + " --check-rules " +
                                  exec_start[exec_start.index("--rules") + 1],
                                  "/bin/kill -HUP $MAINPID"])


class CheckRules(Work):
    def check(self, path):
        return subprocess.run([ARGS.program, "--check-rules", path], capture_output=True,
                              text=True, timeout=60)

    def test_usable_rules_pass_silently(self):
        path = self.write("rules", "# nobody yet\n\nalice :netconf:regexp:copy-config\n")
        result = self.check(path)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_every_faulty_line_is_reported(self):
        path = self.write("rules", "alice :a\nbob \x01:b\n# fine\ncarol " + "c" * 5000 +
                          "\ndave\x7f\n")
        result = self.check(path)
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 3, result.stderr)
        self.assertTrue(lines[0].startswith(path + ":2: "), lines[0])
        self.assertIn("control character", lines[0])
        self.assertTrue(lines[1].startswith(path + ":4: "), lines[1])
        self.assertIn("longer than", lines[1])
        self.assertTrue(lines[2].startswith(path + ":5: "), lines[2])
        self.assertEqual(result.stdout, "")

    def test_a_file_that_cannot_be_read_is_a_fault(self):
        missing = os.path.join(self.work, "missing")
        result = self.check(missing)
        self.assertEqual(result.returncode, 1)
        self.assertIn(missing, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
