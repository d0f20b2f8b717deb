#!/usr/bin/python3
"""kovrin-fleet-sd as a process: a fleet's hosts to the file_sd JSON the agent reads (each
node's without itself, written whole by a rename), and every bad line named with its exit
status. The agent reads what it writes in tests/testbed/fleet_mesh.sh."""

import json
import os
import subprocess
import tempfile
import unittest

FLEET_SD = os.environ.get("KOVRIN_FLEET_SD", "kovrin-fleet-sd")


def fleet_sd(*args, stdin=None):
    return subprocess.run([FLEET_SD, *args], input=stdin, capture_output=True, text=True,
                          timeout=30)


class FleetSd(unittest.TestCase):
    def test_groups_of_every_other_host_with_their_labels(self):
        hosts = "n1 rack=r1\n# a comment\n\nn2 rack=r2 dc=east  # after a host\n2001:db8::3\n"
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "fleet.json")
            result = fleet_sd("-", "--leave-out", "n1", "--output", out, "--interval", "0.25",
                              stdin=hosts)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(out) as f:
                groups = json.load(f)
            self.assertEqual(os.listdir(d), ["fleet.json"], "nothing left beside it")
        self.assertEqual(groups, [
            {"targets": ["n2:862"], "labels": {"dc": "east", "rack": "r2",
                                               "__kovrin_mode": "stamp",
                                               "__kovrin_interval": "0.25"}},
            {"targets": ["[2001:db8::3]:862"], "labels": {"__kovrin_mode": "stamp",
                                                          "__kovrin_interval": "0.25"}},
        ])
        result = fleet_sd("-", "--mode", "echo", stdin="n1\n")
        self.assertEqual(json.loads(result.stdout)[0]["targets"], ["n1:7"])

    def test_bad_lines_exit_1_naming_the_line(self):
        cases = (
            ("n1\nn1 rack=r1\n", "<stdin>:2: 'n1' is listed already, at line 1"),
            ("n1 source=x\n", "<stdin>:1: 'source' is a label of the agent's own"),
            ("n1 __kovrin_mode=echo\n", "<stdin>:1: a label is NAME=VALUE"),
            ("n1 rack-id=r1\n", "<stdin>:1: a label is NAME=VALUE"),
            ("rack=r1 n1\n", "<stdin>:1: a line starts with its host"),
        )
        for text, message in cases:
            with self.subTest(text=text):
                result = fleet_sd("-", stdin=text)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
        result = fleet_sd("/nonexistent/hosts")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(fleet_sd("-", "--port", "0", stdin="n1\n").returncode, 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
