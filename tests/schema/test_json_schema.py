#!/usr/bin/python3
"""The programs' JSON records checked against their installed JSON Schemas by jsonschema.

kovrin-echo runs in each mode with --json; kovrin-ping runs against it in each of its modes
(an echo run, a STAMP run, an agent with echo and STAMP targets; --json and --json-lines,
with --report-every) and against a silent port and a closed one, so that replies, time-outs,
port-unreachable reports, intervals and summaries all appear. Every line each program
prints is validated against that program's schema, and every record kind the schema names
must have been seen. Every process is ended by its PID; every run is bounded in time.
Skipped (exit 77) without python3-jsonschema."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

try:
    import jsonschema
except ImportError:  # the package that the check needs
    print("skipped: python3-jsonschema is not installed (Debian: python3-jsonschema)")
    sys.exit(77)

PING = os.environ.get("KOVRIN_PING", "kovrin-ping")
ECHO = os.environ.get("KOVRIN_ECHO", "kovrin-echo")
SCHEMAS = os.environ.get("KOVRIN_SCHEMAS",
                         os.path.join(os.path.dirname(__file__), "..", "..", "programs", "schema"))
RUN_SECONDS = 20  # the longest any one run may take


def load_schema(name):
    with open(os.path.join(SCHEMAS, name), encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return schema


def kinds_of(schema, key):
    """The record kinds a schema names: the const of key in each of its oneOf branches."""
    return {branch["properties"][key]["const"] for branch in schema["$defs"].values()
            if key in branch.get("properties", {})}


class Reflector:
    """kovrin-echo on a port the system chooses, its --json lines kept."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            [ECHO, "-4", "-t", "1", "-p", "0", "--json", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = [self.process.stdout.readline()]
        ready = json.loads(self.lines[0])
        self.port = ready["port"]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        out, _ = self.process.communicate(timeout=RUN_SECONDS)
        self.process.stdout.close()
        self.process.stderr.close()
        self.lines += out.splitlines()
        return [line for line in self.lines if line.strip()]


def silent_port():
    """A bound UDP socket that never reads: requests to it are neither answered nor refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def closed_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def ping(*args):
    run = subprocess.run([PING, *args], capture_output=True, text=True, timeout=RUN_SECONDS,
                         check=False)
    return [line for line in run.stdout.splitlines() if line.strip()]


class JsonSchemas(unittest.TestCase):
    def check(self, schema, lines, key, seen, where):
        validator = jsonschema.Draft202012Validator(schema)
        for line in lines:
            record = json.loads(line)
            if not validator.is_valid(record):
                # The reasons from the definitions of the record's own kind, not the oneOf's.
                reasons = []
                for name, branch in schema["$defs"].items():
                    if branch["properties"][key]["const"] != record.get(key):
                        continue
                    for e in jsonschema.Draft202012Validator(branch).iter_errors(record):
                        reasons.append(f"{name} {list(e.path)}: {e.message[:200]}")
                self.fail(f"{where}: {line[:300]}\n" + "\n".join(reasons[:8]))
            seen.add(record[key])

    def test_kovrin_echo_records(self):
        schema = load_schema("kovrin-echo.schema.json")
        seen = set()
        for mode in ("echo", "fennow", "stamp"):
            reflector = Reflector("--mode", mode)
            ping("-c", "2", "-i", "0.05", "-q", *(["--stamp"] if mode == "stamp" else []),
                 "127.0.0.1", str(reflector.port))
            self.check(schema, reflector.stop(), "event", seen, "kovrin-echo --mode " + mode)
        self.assertEqual(seen, kinds_of(schema, "event"))

    def test_kovrin_ping_records(self):
        schema = load_schema("kovrin-ping.schema.json")
        seen = set()
        echo = Reflector()
        stamp = Reflector("--mode", "stamp")
        quiet = silent_port()
        silent = quiet.getsockname()[1]
        closed = closed_port()
        fast = ["-c", "3", "-i", "0.05", "-W", "0.3"]
        runs = {
            "echo --json": [*fast, "--json", "127.0.0.1", str(echo.port)],
            "echo --json-lines": [*fast, "--json-lines", "--report-every", "0.05",
                                  "127.0.0.1", str(echo.port)],
            "echo, silent port": [*fast, "--json-lines", "127.0.0.1", str(silent)],
            "echo, closed port": [*fast, "--json-lines", "127.0.0.1", str(closed)],
            "echo to a STAMP reflector": [*fast, "--json-lines", "-v", "127.0.0.1",
                                          str(stamp.port)],
            "stamp --json": ["--stamp", *fast, "--json", "127.0.0.1", str(stamp.port)],
            "stamp --json-lines": ["--stamp", *fast, "--json-lines", "127.0.0.1",
                                   str(stamp.port)],
            "stamp, silent port": ["--stamp", *fast, "--json-lines", "127.0.0.1", str(silent)],
            "stamp, closed port": ["--stamp", *fast, "--json-lines", "127.0.0.1", str(closed)],
        }
        for where, args in runs.items():
            self.check(schema, ping(*args), "type", seen, "kovrin-ping " + where)
        with tempfile.NamedTemporaryFile("w", suffix=".targets", delete=False) as targets:
            targets.write(f"127.0.0.1 {echo.port}\n"
                          f"127.0.0.1 {stamp.port} --stamp\n"
                          f"127.0.0.1 {silent}\n"
                          f"127.0.0.1 {closed}\n"
                          # a target in error: its key file is not there
                          "127.0.0.1 9 --stamp --key-file /nonexistent/kovrin-schema-key\n")
        try:
            for output in ("--json", "--json-lines"):
                self.check(schema, ping("-c", "3", "-i", "0.05", "-W", "0.3", output,
                                        "--targets", targets.name),
                           "type", seen, "kovrin-ping agent " + output)
        finally:
            os.unlink(targets.name)
            quiet.close()
            echo.stop()
            stamp.stop()
        # A send failure and a corrupted reply need a broken path, a STAMP reply whose times
        # cannot be right and a reflector's reset a forging reflector (test_stamp_interop
        # checks those against this schema); the rest must all appear.
        # Output that could not take every line (output_summary) needs a reader that stalls.
        rare = {"send_failure", "corrupted", "duplicate", "late", "inconsistent",
                "reflector_reset", "output_summary"}
        self.assertEqual(kinds_of(schema, "type") - rare, seen - rare)
        self.assertLessEqual(seen, kinds_of(schema, "type"))


if __name__ == "__main__":
    unittest.main()
