#!/usr/bin/python3
"""kovrin-plot as a process: the picture it draws from a recorded run (its format and pixel
size), several targets as panels and as pages, names that cannot break an SVG, and the exit
status and message for bad input and input past its bounds."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from python_needs import need  # noqa: E402

need(modules={"matplotlib": "python3-matplotlib"})

PLOT = os.environ.get("KOVRIN_PLOT", "kovrin-plot")
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
RUN = os.path.join(DATA, "kovrin-ping-lossy-run.jsonl")
# An agent's log: an echo target and a STAMP target, 40 requests each, with their summaries.
AGENT_LOG = os.path.join(DATA, "kovrin-ping-agent-log.jsonl")


def plot(*args, stdin=None):
    return subprocess.run([PLOT, *args], input=stdin, capture_output=True, text=True,
                          timeout=60)


def reply(target, seq=1, unix_time=1798000000.5, rtt_ms=0.2):
    return json.dumps({"type": "reply", "target": target, "port": 7, "seq": seq,
                       "unix_time": unix_time, "rtt_ms": rtt_ms}) + "\n"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", head[16:24])


class Drawing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def out(self, name):
        return os.path.join(self.dir.name, name)

    def test_png_of_a_recorded_run_has_the_asked_size(self):
        for args, size in (([], (1200, 400)), (["--width", "800", "--panel-height", "300"],
                                                (800, 300))):
            with self.subTest(args=args):
                path = self.out("run.png")
                result = plot(RUN, "-o", path, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(png_size(path), size)

    def test_svg_by_extension(self):
        path = self.out("run.svg")
        result = plot(RUN, "-o", path, "--title", "lossy path")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<svg", text)
        self.assertIn('width="864pt" height="288pt"', text)  # 1200 x 400 pixels at 100 dpi

    def test_recorded_agent_log_of_echo_and_stamp_targets(self):
        path = self.out("agent.png")
        result = plot(AGENT_LOG, "-o", path, "--panel-height", "200")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(png_size(path), (1200, 400))

    def test_events_dealt_to_targets_give_one_panel_each(self):
        # An agent's events carry their target; the recorded run's events are dealt to two.
        lines = []
        with open(RUN, encoding="utf-8") as f:
            for i, line in enumerate(f):
                event = json.loads(line)
                if event["type"] == "summary":
                    continue
                event["target"] = "a.example" if i % 2 else "b.example"
                event["port"] = 7
                lines.append(json.dumps(event))
        path = self.out("agent.png")
        result = plot("-o", path, "--panel-height", "250", stdin="\n".join(lines) + "\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(png_size(path), (1200, 500))

    def test_more_targets_than_a_page_holds_make_pages(self):
        text = "".join(reply(f"h{t}.example", seq) for t in range(5) for seq in range(3))
        path = self.out("agent.png")
        result = plot("-o", path, "--per-page", "2", "--panel-height", "200", stdin=text)
        self.assertEqual(result.returncode, 0, result.stderr)
        pages = [self.out(f"agent-{page}.png") for page in (1, 2, 3)]
        self.assertEqual(result.stdout.splitlines(), pages)
        self.assertEqual([png_size(page) for page in pages], [(1200, 400), (1200, 400),
                                                              (1200, 200)])
        self.assertFalse(os.path.exists(path))

    def test_names_that_an_svg_cannot_hold_are_shown_as_escapes(self):
        # ESC, a C1 control, a lone surrogate, a non-character, matplotlib's mathematics and
        # XML's own characters: the picture stays well-formed XML and is drawn.
        names = ("a\x1bb", "c\x9bd", "\ud800e", "\ufffe", "$\\frac{$", "<&>--")
        path = self.out("names.svg")
        result = plot("-o", path, "--title", "bell\x07", stdin="".join(map(reply, names)))
        self.assertEqual(result.returncode, 0, result.stderr)
        ElementTree.parse(path)  # raises when the SVG is not well-formed
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("a\\x1bb port 7", text)
        self.assertIn("bell\\x07", text)


class BadInput(unittest.TestCase):
    def test_bad_input_is_named_and_exits_1(self):
        reply = '{"type":"reply","seq":1,"unix_time":1798000000.5,"rtt_ms":0.2}\n'
        cases = (
            ("not JSON", reply + "{oops\n", "<stdin>:2: not JSON"),
            ("no type", reply + '{"seq":2}\n', "<stdin>:2: not a kovrin-ping JSON object"),
            ("array", "[1,2]\n", "<stdin>:1: not a kovrin-ping JSON object"),
            ("no round trip", '{"type":"reply","seq":1,"unix_time":1.5}\n',
             "<stdin>:1: field 'rtt_ms' is missing or not a number"),
            ("text time", '{"type":"timeout","seq":1,"unix_time":"noon"}\n',
             "<stdin>:1: field 'unix_time' is missing or not a number"),
            ("nothing to draw", '{"type":"summary","host":"h","port":1}\n',
             "no replies or losses to draw"),
            ("empty", "", "no replies or losses to draw"),
        )
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x.png")
            for name, text, message in cases:
                with self.subTest(name):
                    result = plot("-o", path, stdin=text)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(message, result.stderr)
                    self.assertTrue(result.stderr.startswith("kovrin-plot: "), result.stderr)
                    self.assertFalse(os.path.exists(path))

    def test_input_past_its_bounds_is_named_and_exits_1(self):
        with tempfile.TemporaryDirectory() as d:
            def named(text):
                path = os.path.join(d, f"in{len(os.listdir(d))}.jsonl")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                return path

            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)
            long_line = named(reply("h") + "x" * (64 * 1024 + 1) + "\n")
            deep = named(reply("h") + "[" * 30000 + "]" * 30000 + "\n")
            milliseconds = named(reply("h", unix_time=1798000000500))
            hour = named(reply("h", rtt_ms=4e6))
            many = named("".join(reply(f"h{t}") for t in range(3)))
            cases = (
                ("a device", ["/dev/zero"], None, "/dev/zero: not a regular file"),
                ("a FIFO nobody writes", [fifo], None, f"{fifo}: not a regular file"),
                ("a device as standard input", [], "/dev/zero",
                 "<stdin>:1: the line is longer than 65536 bytes"),
                ("a long line", [long_line], None,
                 f"{long_line}:2: the line is longer than 65536 bytes"),
                ("deep nesting", [deep], None, f"{deep}:2: not JSON (nested too deeply)"),
                ("milliseconds", [milliseconds], None,
                 f"{milliseconds}:1: field 'unix_time' is not seconds since 1970"),
                ("an hour's round trip", [hour], None,
                 f"{hour}:1: a round trip of more than an hour"),
                ("more targets than the pages hold", [many, "--per-page", "2", "--max-pages",
                                                      "1"], None,
                 f"{many}:3: more than 2 targets"),
            )
            out = os.path.join(d, "x.png")
            for name, args, stdin, message in cases:
                with self.subTest(name):
                    if stdin is None:
                        result = plot("-o", out, *args)
                    else:
                        with open(stdin, "rb") as source:
                            result = subprocess.run([PLOT, "-o", out, *args], stdin=source,
                                                    capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(f"kovrin-plot: {message}", result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
                    self.assertFalse(os.path.exists(out))

    def test_unreadable_input_and_unwritable_output_exit_1(self):
        result = plot("/nonexistent/run.jsonl", "-o", "/tmp/never.png")
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot read /nonexistent/run.jsonl", result.stderr)
        result = plot(RUN, "-o", "/nonexistent/dir/x.png")
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot write /nonexistent/dir/x.png", result.stderr)

    def test_usage_errors_exit_2(self):
        for args in (["-o", "x.gif", RUN], [RUN], ["-o", "x.png", "--width", "10", RUN],
                     ["-o", "x.png", "--interval", "nan", RUN], ["--no-such-flag"],
                     ["-o", "x.png", "--per-page", "0", RUN],
                     ["-o", "x.png", "--per-page", "100", "--panel-height", "5000", RUN]):
            with self.subTest(args=args):
                result = plot(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage: kovrin-plot", result.stderr)

    def test_version_and_help(self):
        result = plot("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^kovrin-plot \d+\.\d+")
        result = plot("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("Exit status", result.stdout)


def mesh_log(source, pairs):
    """An agent's --json-lines log: for each (target, replies, losses, rtt_ms) its events."""
    lines = []
    for target, replies, losses, rtt in pairs:
        for i in range(replies):
            lines.append({"type": "reply", "target": target, "seq": i, "unix_time": 1.0 + i,
                          "rtt_ms": rtt, "rack": "r" + target[-1]})
        for i in range(losses):
            lines.append({"type": "timeout", "target": target, "seq": replies + i,
                          "unix_time": 100.0 + i})
        lines.append({"type": "summary", "target": target, "port": 862})
    return "".join(json.dumps(line) + "\n" for line in lines)


class Matrix(unittest.TestCase):
    """--matrix from agents' logs: each log's file name is its source, loss and the quantile
    per pair, pairs never measured left out (not zero), rows and columns by the label."""

    def test_pairs_from_agents_logs_with_missing_pairs_left_empty(self):
        with tempfile.TemporaryDirectory() as d:
            logs = {"h1": [("h2", 8, 2, 1.0), ("h3", 10, 0, 3.0)],
                    "h2": [("h1", 10, 0, 2.0)],
                    "h3": [("h1", 0, 4, 0.0), ("h2", 10, 0, 5.0)]}
            paths = []
            for source, pairs in logs.items():
                paths.append(os.path.join(d, source + ".jsonl"))
                with open(paths[-1], "w") as f:
                    f.write(mesh_log(source, pairs))
            picture, table = os.path.join(d, "m.png"), os.path.join(d, "m.csv")
            result = plot("--matrix", *paths, "-o", picture, "--csv", table, "--sort-by",
                          "rack", "--quantile", "0.9", "--width", "900")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(png_size(picture)[0], 900)
            with open(table) as f:
                rows = f.read().splitlines()
        self.assertEqual(rows, [
            "source,target,loss,rtt_p90_ms",
            "h1,h2,0.2,1", "h1,h3,0,3",
            "h2,h1,0,2",
            "h3,h1,1,", "h3,h2,0,5",  # all lost: a loss, but no round trip
        ])

    def test_bad_matrix_input_and_command_lines(self):
        with tempfile.TemporaryDirectory() as d:
            picture = os.path.join(d, "m.png")
            result = plot("--matrix", "-o", picture, stdin='{"type":"summary"}\n')
            self.assertEqual(result.returncode, 1)
            self.assertIn("kovrin-plot: no pair to draw", result.stderr)
            result = plot("--matrix", "--prometheus", "http://127.0.0.1:1", "-o", picture)
            self.assertEqual(result.returncode, 1)
            self.assertIn("http://127.0.0.1:1: cannot query", result.stderr)
            for args in (["--prometheus", "ftp://x"], ["--quantile", "1"],
                         ["--window", "1 minute"], ["--sort-by", "rack-id"],
                         ["--prometheus", "http://x", "log.jsonl"]):
                with self.subTest(args=args):
                    result = plot("--matrix", "-o", picture, *args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("usage: kovrin-plot --matrix", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
