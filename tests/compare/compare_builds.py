#!/usr/bin/python3
"""Runs kovrin-ping of two builds in every mode against the same reflectors and compares what
they print: text line by line and JSON record by record, key by key, with the numbers masked.

    compare_builds.py PREVIOUS_BUILD NEW_BUILD

Each build directory holds programs/kovrin-ping (and the new one programs/kovrin-echo/kovrin-echo,
which serves both). A line of the previous build that the new one no longer prints, a JSON key
it no longer writes, a value whose kind changed (number, string, true/false, null, object) or an
exit status that changed is a difference; lines and keys the new build adds are listed as
additions. Exit status 0 when there is no difference, 1 when there is, 2 for bad arguments or a
reflector that would not start.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile

NUMBER = re.compile(r"-?\d+(\.\d+)?(e[-+]?\d+)?")
# What differs from run to run whatever the build: the time of day (-D), thread and port counts.
TIME = re.compile(r"\[\d+\.\d+\]")


# A rate's unit follows its size (bit/s, kbit/s, Mbit/s).
RATE = re.compile(r"\b[kMG]?bit/s")


def mask(text):
    return RATE.sub("bit/s", NUMBER.sub("#", TIME.sub("[T]", text)))


def kind(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    if value is None:
        return "null"
    return type(value).__name__


def shape(value, prefix=""):
    """Every key of a JSON value with the kind of its value, nested keys as a.b."""
    keys = {}
    if isinstance(value, dict):
        for key, item in value.items():
            keys[prefix + key] = kind(item)
            keys.update(shape(item, prefix + key + "."))
    return keys


def start_reflector(echo, mode):
    args = [echo, "--json", "-p", "0", "-t", "1", "--limit", "0"]
    if mode != "echo":
        args += ["--mode", mode]
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, text=True)
    line = process.stdout.readline()
    try:
        port = json.loads(line)["port"]
    except (ValueError, KeyError):
        process.kill()
        process.wait()
        raise SystemExit(f"compare_builds: {echo} --mode {mode} gave no ready line: {line!r}")
    return process, port


def cases(echo_port, stamp_port, closed_port, targets):
    host = "127.0.0.1"
    fast = ["-i", "0.02", "-W", "0.5"]
    run = ["-c", "3", *fast, host, str(echo_port)]
    stamp = ["--stamp", "-c", "3", *fast, host, str(stamp_port)]
    agent = ["-c", "3", *fast, "--targets", targets]
    return [
        # name, arguments, whether line order holds across runs
        ("run", run, True),
        ("run -q", ["-q", *run], True),
        ("run -qc bundled", ["-qc", "3", *fast, host, str(echo_port)], True),
        ("run -D -v", ["-D", "-v", *run], True),
        ("run --json", ["--json", *run], True),
        ("run --json-lines", ["--json-lines", *run], True),
        ("run --report-every", ["--report-every", "0.03", *run], True),
        ("run --report-every --json-lines", ["--json-lines", "--report-every", "0.03", *run],
         True),
        ("run --threads 2", ["--threads", "2", "--json", *run], True),
        ("run --rate", ["--rate", "50", "-c", "3", host, str(echo_port)], True),
        ("run -Q -t --df", ["-Q", "EF", "-t", "9", "--df", *run], True),
        ("run port unreachable", ["-c", "2", "-i", "0.02", "-W", "0.2", host, str(closed_port)],
         True),
        ("run port unreachable --json", ["--json", "-c", "2", "-i", "0.02", "-W", "0.2", host,
                                         str(closed_port)], True),
        ("stamp", stamp, True),
        ("stamp --json", ["--json", *stamp], True),
        ("stamp --json-lines", ["--json-lines", *stamp], True),
        ("agent", agent, False),
        ("agent -q", ["-q", *agent], False),
        ("agent --json", ["--json", *agent], False),
        ("agent --json-lines", ["--json-lines", *agent], False),
        ("agent hosts", ["-c", "2", *fast, host, f"{host}:{echo_port}", f"{host}:{echo_port}"],
         False),
        ("version", ["--version"], True),
        ("bad option", ["--bogus", host], True),
        ("bad count", ["-c", "x", host], True),
        ("agent refuses", ["--rate", "5", host, host], True),
    ]


def run(ping, args):
    done = subprocess.run([ping, *args], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


def records(text):
    found = []
    for line in text.splitlines():
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict):
            found.append(value)
    return found


def compare_json(old, new, report):
    """Records of each type, in order: every key of the previous build's with its kind."""
    def by_type(recs):
        groups = {}
        for r in recs:
            groups.setdefault((r.get("type"), r.get("mode")), []).append(shape(r))
        return groups
    old_groups, new_groups = by_type(old), by_type(new)
    for record_type, old_list in old_groups.items():
        new_list = new_groups.get(record_type, [])
        if len(new_list) != len(old_list):
            report.difference(f"{len(old_list)} records of type {record_type} before, "
                              f"{len(new_list)} now")
        # Keys of any record of the type: a key written for some records (a reply's rtt_ms,
        # not a time-out's) is compared over all of them.
        old_keys = {k: v for shape_ in old_list for k, v in shape_.items()}
        new_keys = {k: v for shape_ in new_list for k, v in shape_.items()}
        for key, value_kind in sorted(old_keys.items()):
            if key not in new_keys:
                report.difference(f"type {record_type}: key {key} is gone")
            elif new_keys[key] != value_kind and "null" not in (value_kind, new_keys[key]):
                report.difference(f"type {record_type}: key {key} was {value_kind}, now "
                                  f"{new_keys[key]}")
        for key in sorted(set(new_keys) - set(old_keys)):
            report.addition(f"type {record_type}: key {key}")
    for record_type in sorted(set(new_groups) - set(old_groups), key=str):
        report.addition(f"records of type {record_type}")


def compare_text(old, new, ordered, where, report):
    old_lines = [mask(l) for l in old.splitlines() if not l.startswith("{")]
    new_lines = [mask(l) for l in new.splitlines() if not l.startswith("{")]
    if not ordered:
        old_lines, new_lines = sorted(old_lines), sorted(new_lines)
    remaining = list(new_lines)
    for line in old_lines:
        if line in remaining:
            remaining.remove(line)
        else:
            report.difference(f"{where}: line gone: {line!r}")
    for line in remaining:
        report.addition(f"{where}: line {line!r}")
    if ordered:
        kept = [l for l in new_lines if l in old_lines]
        if kept != [l for l in old_lines if l in new_lines]:
            report.difference(f"{where}: lines in another order")


class Report:
    def __init__(self):
        self.case = ""
        self.differences = 0

    def difference(self, text):
        self.differences += 1
        print(f"DIFFERENCE [{self.case}] {text}")

    def addition(self, text):
        print(f"added      [{self.case}] {text}")


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    old_ping, new_ping = (os.path.join(d, "programs", "kovrin-ping") for d in sys.argv[1:])
    echo = os.path.join(sys.argv[2], "programs", "kovrin-echo", "kovrin-echo")
    for path in (old_ping, new_ping, echo):
        if not os.access(path, os.X_OK):
            print(f"compare_builds: no program at {path}", file=sys.stderr)
            return 2
    reflectors = []
    try:
        echo_process, echo_port = start_reflector(echo, "echo")
        reflectors.append(echo_process)
        stamp_process, stamp_port = start_reflector(echo, "stamp")
        reflectors.append(stamp_process)
        # A port nobody listens on: one bound and closed again.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            closed_port = s.getsockname()[1]
        with tempfile.NamedTemporaryFile("w", suffix=".targets", delete=False) as f:
            f.write(f"127.0.0.1 {echo_port}\n127.0.0.1 {stamp_port} --stamp\n")
            targets = f.name
        report = Report()
        for name, args, ordered in cases(echo_port, stamp_port, closed_port, targets):
            report.case = name
            old = run(old_ping, args)
            new = run(new_ping, args)
            if old[0] != new[0]:
                report.difference(f"exit status {old[0]} before, {new[0]} now")
            compare_text(old[1], new[1], ordered, "stdout", report)
            compare_text(old[2], new[2], ordered, "stderr", report)
            compare_json(records(old[1]) + records(old[2]), records(new[1]) + records(new[2]),
                         report)
        os.unlink(targets)
    finally:
        for process in reflectors:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    print(f"compare_builds: {report.differences} differences")
    return 1 if report.differences else 0


if __name__ == "__main__":
    sys.exit(main())
