#!/usr/bin/python3
"""The agent and kovrin-echo scraped by a real Prometheus server on loopback.

kovrin-ping probes two kovrin-echo reflectors, one of them behind a relay that drops every
fifth request, and a kovrin-echo STAMP session-reflector, all from one targets file; Prometheus (scrape interval 1 s, storage in a scratch folder, on a free port)
scrapes the agent and the reflectors. After a few scrapes the test asks Prometheus' query API
for the received counters, the loss and histogram_quantile(0.5, ...) of the round trip, and
checks them against what the agent, the relay and the reflectors report themselves. promtool
checks both programs' exposition. Every process is ended by its PID."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from python_needs import need  # noqa: E402

need(programs={"prometheus": "prometheus", "promtool": "prometheus"})

PING = os.environ.get("KOVRIN_PING", "kovrin-ping")
ECHO = os.environ.get("KOVRIN_ECHO", "kovrin-echo")
PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
DROP_EVERY = 5


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read().decode()


class Relay(threading.Thread):
    """A lossy UDP relay: forwards to the reflector and back, dropping every fifth request."""

    def __init__(self, upstream):
        super().__init__(daemon=True)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.connect(("127.0.0.1", upstream))
        self.port = self.front.getsockname()[1]
        self.requests = self.dropped = 0
        self.stop = False
        self.client = None

    def run(self):
        import select
        while not self.stop:
            ready, _, _ = select.select([self.front, self.back], [], [], 0.2)
            for s in ready:
                if s is self.front:
                    data, self.client = self.front.recvfrom(65536)
                    self.requests += 1
                    if self.requests % DROP_EVERY == 0:
                        self.dropped += 1
                        continue
                    self.back.send(data)
                elif self.client is not None:
                    self.front.sendto(self.back.recv(65536), self.client)


class Processes:
    """Started programs, ended by their PIDs."""

    def __init__(self):
        self.started = []

    def start(self, args, **kwargs):
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             **kwargs)
        self.started.append(p)
        return p

    def end_all(self):
        for p in self.started:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
                p.wait(timeout=10)


def reflector(processes, metrics_port=None, options=()):
    args = [ECHO, "-t", "1", "-b", "127.0.0.1", *options]
    if metrics_port is not None:
        args += ["--metrics-listen", f"127.0.0.1:{metrics_port}"]
    p = processes.start(args + ["0"])
    line = p.stdout.readline()
    match = re.search(r"port=(\d+)", line)
    if not match:
        return p, None
    return p, int(match.group(1))


class RealPrometheus(unittest.TestCase):
    def setUp(self):
        self.processes = Processes()
        self.scratch = tempfile.mkdtemp(prefix="kovrin-prometheus-")

    def tearDown(self):
        self.processes.end_all()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def query(self, expression):
        url = f"http://127.0.0.1:{self.web_port}/api/v1/query?" + \
              urllib.parse.urlencode({"query": expression})
        answer = json.loads(http_get(url))
        self.assertEqual(answer["status"], "success", answer)
        return {tuple(sorted(r["metric"].items())): float(r["value"][1])
                for r in answer["data"]["result"]}

    def promtool_says(self, text):
        result = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                                capture_output=True, timeout=30)
        return result.returncode, result.stdout + result.stderr

    def test_scraped_figures_match_the_programs_own(self):
        echo_metrics = free_tcp_port()
        direct, direct_port = reflector(self.processes, echo_metrics)
        behind, behind_port = reflector(self.processes)
        self.assertIsNotNone(direct_port)
        self.assertIsNotNone(behind_port)
        relay = Relay(behind_port)
        relay.start()
        # And a STAMP session-reflector, a target of the same agent.
        stamp, stamp_port = reflector(self.processes, options=("--mode", "stamp", "--stateful"))
        self.assertIsNotNone(stamp_port)

        agent_metrics = free_tcp_port()
        targets_file = os.path.join(self.scratch, "targets")
        with open(targets_file, "w") as f:
            f.write(f"127.0.0.1 {direct_port}\n127.0.0.1 {relay.port}\n"
                    f"127.0.0.1 {stamp_port} --stamp\n")
        agent = self.processes.start(
            [PING, "--json", "-c", "0", "-i", "0.05", "-W", "0.5", "--metrics-listen",
             f"127.0.0.1:{agent_metrics}", "--targets", targets_file])

        self.web_port = free_tcp_port()
        targets = [f"127.0.0.1:{agent_metrics}", f"127.0.0.1:{echo_metrics}"]
        config = os.path.join(self.scratch, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: kovrin\n    static_configs:\n"
                    f"      - targets: {json.dumps(targets)}\n")
        self.processes.start(
            [PROMETHEUS, f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(self.scratch, 'data')}",
             f"--web.listen-address=127.0.0.1:{self.web_port}", "--log.level=warn"])

        # Until every target has been scraped up a few times, at most 30 s.
        deadline = time.monotonic() + 30
        scrapes = {}
        while time.monotonic() < deadline:
            try:
                scrapes = self.query("count_over_time(up[1m]) and up == 1")
            except (OSError, ValueError):
                scrapes = {}
            if len(scrapes) == len(targets) and min(scrapes.values()) >= 4:
                break
            time.sleep(0.5)
        self.assertEqual(len(scrapes), len(targets), "not every target was scraped")
        self.assertGreaterEqual(min(scrapes.values()), 4)

        # Each program says what its build is: the version it prints, the features in it.
        for program, name in ((PING, "kovrin_ping_build_info"), (ECHO, "kovrin_echo_build_info")):
            version = subprocess.run([program, "--version"], capture_output=True, text=True,
                                     timeout=10).stdout.split()[-1]
            info = self.query(name)
            self.assertEqual(len(info), 1, info)
            labels, value = next(iter(info.items()))
            self.assertEqual(value, 1)
            labels = dict(labels)
            self.assertEqual((labels["version"], labels["hmac"], labels["metrics"]),
                             (version, "true", "true"), labels)

        received = self.query("kovrin_ping_replies_received_total")
        lost = self.query("kovrin_ping_requests_lost_total")
        sent = self.query("kovrin_ping_requests_sent_total")
        median = self.query(
            "histogram_quantile(0.5, sum by (le, port) (kovrin_ping_round_trip_seconds_bucket))")
        reflector_median = self.query(
            "histogram_quantile(0.5, sum by (le) (kovrin_ping_stamp_reflector_seconds_bucket))")
        one_way = self.query("kovrin_ping_stamp_one_way_seconds_count")
        inconsistent = self.query("kovrin_ping_stamp_replies_inconsistent_total")
        resets = self.query("kovrin_ping_stamp_reflector_resets_total")

        def by_port(series, port):
            for labels, value in series.items():
                if dict(labels).get("port") == str(port):
                    return value
            self.fail(f"no series for port {port}: {series}")

        # The agent's own figures, once it is stopped; the last scrape came before.
        os.kill(agent.pid, signal.SIGTERM)
        out, err = agent.communicate(timeout=10)
        self.assertEqual(agent.returncode, 0, err)
        summaries = {s["port"]: s for s in map(json.loads, out.splitlines())
                     if s["type"] == "summary"}
        relay.stop = True

        for port in (direct_port, relay.port, stamp_port):
            s = summaries[port]
            scraped_sent = by_port(sent, port)
            # At most a few scrape intervals behind the end, never ahead of it.
            self.assertLessEqual(scraped_sent, s["sent"])
            self.assertGreaterEqual(scraped_sent, s["sent"] - 3 / 0.05)
            self.assertLessEqual(by_port(received, port), s["received"])
            self.assertGreater(by_port(received, port), 0)
            # The median of the scraped histogram against the agent's own p50 (exact to
            # 0.4 %): the histogram's buckets are at most 25 % wide, and the figures are some
            # seconds apart.
            self.assertLess(abs(by_port(median, port) * 1e3 - s["rtt_ms"]["p50"]),
                            0.5 * s["rtt_ms"]["p50"] + 0.05, (median, s["rtt_ms"]))
        self.assertEqual(by_port(lost, direct_port), 0)
        self.assertEqual(by_port(lost, stamp_port), 0)
        # The STAMP target's own figures: the reflector's time, and both one-way delays.
        self.assertEqual(len(reflector_median), 1, reflector_median)
        self.assertGreater(next(iter(reflector_median.values())), 0)
        self.assertEqual(sorted(dict(k)["direction"] for k in one_way), ["back", "out"])
        # kovrin-echo's times are right and its count never went back.
        self.assertEqual(by_port(inconsistent, stamp_port), 0)
        self.assertEqual(by_port(resets, stamp_port), 0)
        self.assertGreater(by_port(lost, relay.port), 0)
        # The relay dropped every fifth request: the loss Prometheus saw is that share.
        share = by_port(lost, relay.port) / by_port(sent, relay.port)
        self.assertAlmostEqual(share, 1 / DROP_EVERY, delta=0.05)
        # Requests the relay dropped in the last time-out before the stop were still in flight.
        self.assertLessEqual(summaries[relay.port]["lost"], relay.dropped)
        self.assertGreaterEqual(summaries[relay.port]["lost"], relay.dropped - 3)

        # The reflector's own counters, scraped, against its totals line once it is stopped.
        text = http_get(f"http://127.0.0.1:{echo_metrics}/metrics")
        self.assertEqual(self.promtool_says(text), (0, ""))
        echoed = self.query("sum(kovrin_echo_datagrams_received_total)")
        self.assertTrue(echoed)
        scraped_in = next(iter(echoed.values()))
        os.kill(direct.pid, signal.SIGTERM)
        totals, _ = direct.communicate(timeout=10)
        match = re.search(r"totals in=(\d+)", totals)
        self.assertIsNotNone(match, totals)
        self.assertLessEqual(scraped_in, int(match.group(1)))
        # The agent sent to it once every 50 ms until it stopped, and the scrape came at most a
        # few seconds before the stop.
        self.assertGreaterEqual(scraped_in, summaries[direct_port]["sent"] - 3 / 0.05)
        self.assertGreaterEqual(int(match.group(1)), summaries[direct_port]["sent"])

    def test_promtool_finds_nothing_in_the_agents_exposition(self):
        direct, direct_port = reflector(self.processes)
        self.assertIsNotNone(direct_port)
        port = free_tcp_port()
        self.processes.start([PING, "-q", "-c", "0", "-i", "0.05", "--metrics-listen",
                              f"127.0.0.1:{port}", f"127.0.0.1:{direct_port}", "127.0.0.1:9"])
        text = ""
        for _ in range(50):
            try:
                text = http_get(f"http://127.0.0.1:{port}/metrics")
                if "kovrin_ping_round_trip_seconds_bucket" in text:
                    break
            except OSError:
                pass
            time.sleep(0.1)
        self.assertIn("kovrin_ping_replies_received_total", text)
        self.assertEqual(self.promtool_says(text), (0, ""))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
