#!/usr/bin/env python3
"""Runs the examples of the README and the manual pages, and compares what they print with
what the page shows.

  doc_examples.py --build BUILD_DIR [--features NAME,...] FILE...

An example is marked where it is written: in Markdown by an HTML comment just before its code
block, in a manual page by a roff comment just before its .nf block:

    <!-- example kind="session" servers="FennowServerTest 18001" ports="18001" -->
    .\\" example kind="script" ports="9000"

Kinds:
  session  lines that begin with "$ " are commands; the lines after each, up to the next
           command, are what it prints on standard output.
  output   the block is what command="..." prints: a server, started, given then="..."
           (commands run meanwhile), stopped by SIGTERM; its exit status must be 0. With
           starting="TEXT" the output shown begins at the first line that begins so; with
           first="N" it is the first N lines only.
  script   the block is a shell script; it must exit 0. Jobs it leaves are ended by their PID.
  servers  each line is a server: started, seen ready, stopped by SIGTERM, exit status 0.
  recipe   one step of a recipe that runs over several blocks in order, in one folder:
           step="run" (a shell script, exit 0), step="server" (left running until the
           recipe's end, ready when it prints ready="..."), step="query" (a shell script
           run until its output holds until="..." (texts joined by " && ": all of them)).
  skip     not run: reason="..." says why.

Attributes of every kind: setup="..." (a shell command run first, in the example's folder),
servers="cmd; cmd" started first (and ended after), status="N" (the exit status a server
stopped by SIGTERM gives, 0 unless said; -15 for one that ends by the signal), ports="N M"
(each such port, in the commands and in the output shown, is replaced by a free one of the
system's choice), subst="from=>to; ..." (text replaced in the commands, for a bounded run or a
file of the test's), mask="REGEX" (removed from both sides before comparing), order="any"
(the lines compared as a set), wrapped="yes" (a shown line that begins with a space goes on
the line before: a page that wraps long lines), needs="program|python:module" (skipped with
its name when missing; "feature:NAME" for a part of the build, named by --features).

A Markdown page's links to files of the tree must lead to a file, and to a heading of it where
they name one (#anchor, as the heading's text makes it).

Comparison, line by line: every number is masked; "..." in a line shown stands for any text;
a line that is a JSON object is compared by its keys, at every depth, failing on a key missing
either way, and by its strings (one that elides some with "..." as text). Nothing here looks up a name: the examples use numeric
addresses only.
"""

import argparse
import html
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PROGRAMS = {
    # A server's ready texts (any of them), on standard output or standard error.
    "FennowServerTest": ("waiting for a connection",),
    "kovrin-echo": ("listening port=", '"event":"listening"'),
    "kovrin-udpserver": ("listening on UDP port",),
    "kovrin-ping": ("metrics at",),
    "prometheus": ("Server is ready to receive web requests",),
}
# What a feature of the build needs, for the message of an example skipped without it.
FEATURES = {
    "metrics": "needs prometheus-cpp (Debian: prometheus-cpp-dev): this build has no metrics "
               "endpoint",
}
COMMAND_SECONDS = 60
READY_SECONDS = 20
NUMBER = re.compile(r"-?\d+(?:\.\d+)?")


class Failure(Exception):
    pass


class Skip(Exception):
    pass


# ---- Finding the examples


def attributes(text):
    # Markdown comments write a quote inside a value as &quot;.
    return {k: html.unescape(v) for k, v in re.findall(r'(\w+)="([^"]*)"', text)}


def markdown_examples(text):
    """(line number, attributes, block text) for each marked code block."""
    lines = text.split("\n")
    found = []
    for i, line in enumerate(lines):
        m = re.match(r"\s*<!-- example\b(.*?)-->\s*$", line)
        if not m:
            continue
        j = i + 1
        while j < len(lines) and lines[j].strip() == "":
            j += 1
        if j == len(lines):
            raise Failure(f"line {i + 1}: a marker with no code block after it")
        indent = len(lines[j]) - len(lines[j].lstrip())
        block = []
        while j < len(lines) and (lines[j].strip() == "" or
                                  len(lines[j]) - len(lines[j].lstrip()) >= indent):
            block.append(lines[j][indent:])
            j += 1
        while block and block[-1].strip() == "":
            block.pop()
        found.append((i + 1, attributes(m.group(1)), "\n".join(block)))
    return found


def unmarked_sessions(text):
    """Line numbers of code blocks that show a command's output ("$ ") without a marker."""
    lines = text.split("\n")
    missing = []
    for i, line in enumerate(lines):
        if not re.match(r"\s{4,}\$ ", line):
            continue
        if i > 0 and re.match(r"\s{4,}", lines[i - 1]) and lines[i - 1].strip():
            continue  # not the block's first line
        k = i - 1
        while k >= 0 and lines[k].strip() == "":
            k -= 1
        if k < 0 or "<!-- example" not in lines[k]:
            missing.append(i + 1)
    return missing


def roff_text(line):
    line = line.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'")
    return re.sub(r"\\f[BIRP]", "", line)


def man_examples(text):
    lines = text.split("\n")
    found = []
    for i, line in enumerate(lines):
        m = re.match(r'\.\\" example\b(.*)$', line)
        if not m:
            continue
        j = i + 1
        while j < len(lines) and lines[j].strip() != ".nf":
            j += 1
        block = []
        j += 1
        while j < len(lines) and lines[j].strip() != ".fi":
            if not lines[j].startswith("."):
                block.append(roff_text(lines[j]))
            j += 1
        found.append((i + 1, attributes(m.group(1)), "\n".join(block)))
    return found


def anchor(heading):
    """The anchor a Markdown heading gets: lower case, punctuation dropped, spaces as '-'."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def broken_links(path, text):
    """The links of a Markdown page to files of the tree that lead nowhere."""
    broken = []
    here = os.path.dirname(os.path.abspath(path))
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue  # a URL
        file_part, _, name = target.partition("#")
        linked = os.path.normpath(os.path.join(here, file_part)) if file_part else \
            os.path.abspath(path)
        if not os.path.exists(linked):
            broken.append(f"{target}: no such file")
            continue
        if name and linked.endswith(".md"):
            headings = re.findall(r"^#+ (.*)$", open(linked, encoding="utf-8").read(), re.M)
            if name not in {anchor(h) for h in headings}:
                broken.append(f"{target}: no such heading")
    return broken


# ---- Comparing


def masked(line, masks):
    for mask in masks:
        line = re.sub(mask, "", line)
    return NUMBER.sub("#", line).rstrip()


def json_shape(value, path, strings):
    """The keys at every depth, and the strings with their paths (numbers masked)."""
    keys = set()
    if isinstance(value, dict):
        for k, v in value.items():
            keys.add(path + k)
            sub_keys, _ = json_shape(v, path + k + ".", strings)
            keys |= sub_keys
    elif isinstance(value, str):
        strings[path.rstrip(".")] = NUMBER.sub("#", value)
    return keys, strings


def compare_json(shown, printed):
    try:
        a, b = json.loads(shown), json.loads(printed)
    except ValueError as e:
        return f"not JSON: {e}"
    keys_a, strings_a = json_shape(a, "", {})
    keys_b, strings_b = json_shape(b, "", {})
    problems = []
    if keys_b - keys_a:
        problems.append("keys printed but not shown: " + ", ".join(sorted(keys_b - keys_a)))
    if keys_a - keys_b:
        problems.append("keys shown but not printed: " + ", ".join(sorted(keys_a - keys_b)))
    for k in sorted(set(strings_a) & set(strings_b)):
        if strings_a[k] != strings_b[k]:
            problems.append(f"{k}: shown {strings_a[k]!r}, printed {strings_b[k]!r}")
    return "; ".join(problems)


def unwrapped(lines):
    joined = []
    for line in lines:
        if joined and line[:1].isspace():
            glue = "" if joined[-1].startswith("{") else " "
            joined[-1] += glue + line.strip()
        else:
            joined.append(line)
    return joined


def line_matches(shown, printed, masks):
    if shown.startswith("{") and printed.startswith("{") and "..." not in shown:
        return compare_json(shown, printed) == ""
    pattern = ".*".join(re.escape(part) for part in masked(shown, masks).split("..."))
    return re.fullmatch(pattern, masked(printed, masks)) is not None


def compare(shown, printed, masks, any_order, wrapped=False):
    shown_lines = shown.split("\n")
    if wrapped:
        shown_lines = unwrapped(shown_lines)
    printed_lines = printed.rstrip("\n").split("\n") if printed.strip() else []
    if any_order:
        left = list(printed_lines)
        for s in shown_lines:
            hit = next((p for p in left if line_matches(s, p, masks)), None)
            if hit is None:
                raise Failure(f"shown line not printed: {s!r}\nprinted:\n{printed}")
            left.remove(hit)
        if left:
            raise Failure(f"printed lines not shown: {left!r}")
        return
    for n, (s, p) in enumerate(zip(shown_lines, printed_lines), 1):
        if not line_matches(s, p, masks):
            detail = compare_json(s, p) if s.startswith("{") and p.startswith("{") and \
                "..." not in s else ""
            raise Failure(f"line {n} differs{': ' + detail if detail else ''}\n"
                          f"  shown:   {s}\n  printed: {p}")
    if len(shown_lines) != len(printed_lines):
        raise Failure(f"{len(shown_lines)} lines shown, {len(printed_lines)} printed:\n{printed}")


# ---- Running


def free_port():
    """A port free for UDP and TCP alike (the examples' metrics ports are TCP)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                    t.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise Failure("no free port")


class Example:
    def __init__(self, where, attrs, block, build, folder):
        self.where, self.attrs, self.block = where, attrs, block
        self.folder = folder
        self.env = dict(os.environ)
        dirs = [os.path.join(build, "programs"), os.path.join(build, "programs", "kovrin-echo"),
                os.path.join(build, "programs", "kovrin-plot")]
        self.env["PATH"] = os.pathsep.join(dirs + [self.env.get("PATH", "")])
        self.build = build
        self.ports = {p: str(free_port()) for p in attrs.get("ports", "").split()}
        self.subst = [tuple(pair.split("=>", 1)) for pair in attrs.get("subst", "").split(";")
                      if "=>" in pair]
        self.servers = []

    def text(self, text, shown=False):
        """text with the example's ports (and in commands its substitutions) put in."""
        for old, new in self.ports.items():
            text = re.sub(rf"(?<![\d.]){old}(?!\d)", new, text)
        if not shown:
            text = text.replace("./build/", self.build.rstrip("/") + "/")
            for old, new in self.subst:
                text = text.replace(old.strip(), new.strip())
        return text

    def start(self, command, ready=None):
        name = os.path.basename(shlex.split(command)[0])
        ready = (ready,) if ready is not None else PROGRAMS.get(name, ())
        out = open(os.path.join(self.folder, f"server{len(self.servers)}.out"), "w+")
        err = open(os.path.join(self.folder, f"server{len(self.servers)}.err"), "w+")
        process = subprocess.Popen(["/bin/bash", "-c", "exec " + command], cwd=self.folder,
                                   env=self.env, stdout=out, stderr=err,
                                   start_new_session=True)
        self.servers.append((process, out, err, command))
        deadline = time.monotonic() + READY_SECONDS
        while ready:
            out.seek(0)
            err.seek(0)
            seen = out.read() + err.read()
            if any(text in seen for text in ready):
                break
            if process.poll() is not None:
                raise Failure(f"{command!r} exited ({process.returncode}) before it was ready:"
                              f" {self.read(err)}")
            if time.monotonic() > deadline:
                raise Failure(f"{command!r} not ready within {READY_SECONDS} s")
            time.sleep(0.05)
        return process, out, err

    @staticmethod
    def read(stream):
        stream.seek(0)
        return stream.read()

    def stop(self, entry, sig=signal.SIGTERM):
        process, out, err, command = entry
        if process.poll() is None:
            os.killpg(process.pid, sig)  # its own group, made for it: its children too
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        return process.returncode

    def stop_all(self):
        for entry in reversed(self.servers):
            self.stop(entry)
        self.servers = []

    def run(self, command, check=True):
        result = subprocess.run(["/bin/bash", "-c", command], cwd=self.folder, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=COMMAND_SECONDS, start_new_session=True)
        if check and result.returncode != 0:
            raise Failure(f"{command!r} exited {result.returncode}:\n{result.stdout}"
                          f"{result.stderr}")
        return result

    def script(self, script):
        # Jobs the script leaves running are ended by their PIDs as it ends.
        wrapped = ("set -e\n" + script + "\nstatus=$?\nkill $(jobs -p) 2>/dev/null || true\n"
                   "wait 2>/dev/null || true\nexit $status\n")
        return self.run(wrapped)


def check_needs(attrs, features):
    for need in attrs.get("needs", "").split():
        if need.startswith("feature:"):
            feature = need.split(":", 1)[1]
            if feature not in features:
                raise Skip(FEATURES.get(feature, f"this build has no {feature}"))
        elif need.startswith("python:"):
            module = need.split(":", 1)[1]
            if subprocess.run([sys.executable, "-c", f"import {module}"],
                              capture_output=True).returncode != 0:
                raise Skip(f"python3 module {module} is missing")
        elif shutil.which(need) is None:
            raise Skip(f"{need} is missing")


def run_example(ex):
    a = ex.attrs
    kind = a.get("kind", "session")
    masks = [m for m in [a.get("mask")] if m]
    any_order = a.get("order") == "any"
    status_wanted = int(a.get("status", "0"))
    if "setup" in a:
        ex.run(ex.text(a["setup"]))
    for server in filter(None, (s.strip() for s in a.get("servers", "").split(";"))):
        ex.start(ex.text(server))
    if kind == "session":
        commands, shown = [], []
        for line in ex.block.split("\n"):
            if line.startswith("$ "):
                commands.append(line[2:])
                shown.append([])
            elif commands:
                shown[-1].append(line)
        if not commands:
            raise Failure("a session with no command")
        for command, lines in zip(commands, shown):
            result = ex.run(ex.text(command), check=False)
            if result.returncode != 0:
                raise Failure(f"{command!r} exited {result.returncode}: {result.stderr}")
            compare(ex.text("\n".join(lines), shown=True), result.stdout, masks, any_order)
    elif kind == "output":
        entry = ex.start(ex.text(a["command"]), a.get("ready"))
        for command in filter(None, (c.strip() for c in a.get("then", "").split(";"))):
            ex.run(ex.text(command))
        status = ex.stop(ex.servers.pop())
        printed = ex.read(entry[1])
        if "starting" in a:
            at = printed.find("\n" + a["starting"])
            printed = printed[at + 1:] if at >= 0 else printed
        if "first" in a:
            printed = "".join(printed.splitlines(True)[:int(a["first"])])
        if status != status_wanted:
            raise Failure(f"{a['command']!r} exited {status}: {ex.read(entry[2])}")
        compare(ex.text(ex.block, shown=True), printed, masks, any_order,
                a.get("wrapped") == "yes")
    elif kind == "script":
        ex.script(ex.text(ex.block))
    elif kind == "servers":
        for line in filter(None, (l.split("#")[0].strip() for l in ex.block.split("\n"))):
            ex.start(ex.text(line))
            status = ex.stop(ex.servers.pop())
            if status != status_wanted:
                raise Failure(f"{line!r} exited {status} when stopped")
    else:
        raise Failure(f"unknown kind {kind!r}")


class Recipe:
    """The steps of one recipe, run in order in one folder; its servers run to its end."""

    def __init__(self):
        self.example = None

    def step(self, where, attrs, block, build, folder):
        if self.example is None:
            self.example = Example(where, attrs, block, build, folder)
            self.example.ports = {p: str(free_port()) for p in attrs.get("ports", "").split()}
        ex = self.example
        ex.where, ex.attrs, ex.block = where, attrs, block
        step = attrs.get("step", "run")
        if step == "run":
            ex.script(ex.text(block))
        elif step == "server":
            ex.start(ex.text(block.strip()), attrs.get("ready"))
        elif step == "query":
            deadline = time.monotonic() + float(attrs.get("seconds", "60"))
            while True:
                result = ex.run(ex.text(block), check=False)
                wanted = attrs["until"].split(" && ")
                if result.returncode == 0 and all(w in result.stdout for w in wanted):
                    break
                if time.monotonic() > deadline:
                    raise Failure(f"no {attrs['until']!r} in its output within the time: "
                                  f"{result.stdout}{result.stderr}")
                time.sleep(1)
        else:
            raise Failure(f"unknown step {step!r}")

    def end(self):
        if self.example is not None:
            self.example.stop_all()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--features", default="",
                        help="the parts of the build that are on (metrics: --metrics-listen)")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    failures = skipped = ran = 0
    for path in args.files:
        text = open(path, encoding="utf-8").read()
        if path.endswith(".md"):
            examples = markdown_examples(text)
            for line in unmarked_sessions(text):
                print(f"FAIL {path}:{line}: a command's output is shown with no example marker")
                failures += 1
            for link in broken_links(path, text):
                print(f"FAIL {path}: link {link}")
                failures += 1
        else:
            examples = man_examples(text)
        recipe = Recipe()
        recipe_skipped = None
        with tempfile.TemporaryDirectory(prefix="kovrin-examples-") as folder:
            try:
                for line, attrs, block in examples:
                    where = f"{path}:{line}"
                    kind = attrs.get("kind", "session")
                    if kind == "skip":
                        print(f"skip {where}: {attrs.get('reason', 'not run')}")
                        skipped += 1
                        continue
                    if kind == "recipe" and recipe_skipped:
                        print(f"skip {where}: {recipe_skipped}")
                        skipped += 1
                        continue
                    try:
                        check_needs(attrs, set(filter(None, args.features.split(","))))
                        if kind == "recipe":
                            recipe.step(where, attrs, block, build, folder)
                        else:
                            ex = Example(where, attrs, block, build, folder)
                            try:
                                run_example(ex)
                            finally:
                                ex.stop_all()
                        print(f"ok   {where}")
                        ran += 1
                    except Skip as e:
                        print(f"skip {where}: {e}")
                        skipped += 1
                        if kind == "recipe":
                            recipe_skipped = str(e)
                    except (Failure, subprocess.TimeoutExpired, KeyError) as e:
                        print(f"FAIL {where}: {e}")
                        failures += 1
                        if kind == "recipe":
                            recipe_skipped = "an earlier step failed"
            finally:
                recipe.end()
    print(f"{ran} examples ran, {skipped} skipped, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
