#!/usr/bin/python3
"""STAMP against implementations written elsewhere: kovrin-ping --stamp against a reflector
built on scapy's STAMP classes (scapy_reflector.py), kovrin-echo --mode stamp answering
sender packets that scapy builds (every reply decoded by scapy), and the packets of both kinds
decoded by Wireshark's TWAMP-Test dissector (tshark). Both programs run as processes on the
loopback; each is ended by its PID.

Environment: KOVRIN_PING and KOVRIN_ECHO, the programs' paths."""

import fcntl
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from python_needs import need  # noqa: E402

need(modules={"scapy.contrib.stamp": "python3-scapy"}, programs={"tshark": "tshark"})

from scapy.contrib.stamp import (ErrorEstimate, STAMPSessionReflectorTestUnauthenticated,
                                 STAMPSessionSenderTestUnauthenticated, STAMPTestTLV)

HERE = os.path.dirname(os.path.abspath(__file__))
PING = os.environ.get("KOVRIN_PING", "kovrin-ping")
ECHO = os.environ.get("KOVRIN_ECHO", "kovrin-echo")
REFLECTOR = os.path.join(HERE, "scapy_reflector.py")
NTP_OFFSET = 2208988800
# Whether the programs compute STAMP's HMAC (a build with OpenSSL's libcrypto).
HAVE_HMAC = os.environ.get("KOVRIN_HAVE_OPENSSL", "1") == "1"


TSHARK_FIELDS = ("seq_number", "timestamp", "error_estimate", "receive_timestamp",
                 "sender_seq_number", "sender_ttl")


def tshark_decode(packets, port):
    """The TWAMP-Test fields tshark reads from each of packets ((from_port, to_port, bytes) on
    the loopback), written to a pcap file for it."""
    from scapy.all import IP, UDP, Raw, wrpcap
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "stamp.pcap")
        wrpcap(path, [IP(src="127.0.0.1", dst="127.0.0.1") / UDP(sport=a, dport=b) / Raw(data)
                      for a, b, data in packets])
        args = ["tshark", "-r", path, "-d", "udp.port==%d,twamp.test" % port, "-T", "fields",
                "-E", "separator=|"]
        for name in TSHARK_FIELDS:
            args += ["-e", "twamp.test." + name]
        result = subprocess.run(args, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError("tshark: " + result.stderr)
    return [dict(zip(TSHARK_FIELDS, line.split("|"))) for line in result.stdout.splitlines()]


def tshark_time(ntp64):
    """An NTP timestamp as tshark prints an absolute time: 'Dec 25, 2026 18:12:49.123456789 UTC'."""
    import datetime
    seconds = (ntp64 >> 32) - NTP_OFFSET
    nanoseconds = ((ntp64 & 0xFFFFFFFF) * 1000000000) >> 32
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return "%s %2d, %d %s.%09d UTC" % (t.strftime("%b"), t.day, t.year, t.strftime("%H:%M:%S"),
                                       nanoseconds)


def scapy_reply(raw):
    """A reflector's base packet as scapy reads it. Its TLV list is read here by the bytes:
    scapy 2.5's list takes its length from a parent packet it does not have yet while it
    dissects, and fails on any packet longer than the base."""
    return STAMPSessionReflectorTestUnauthenticated(raw[:44])


class Process:
    """A program with its standard output read line by line; ended by its PID."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, text=True)

    def line(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            text = self.proc.stdout.readline()
            if text:
                return text.strip()
            if self.proc.poll() is not None:
                break
        raise AssertionError("no output from %s: %s" % (self.proc.args, self.proc.stderr.read()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            out, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, out, err


def reflector(*args):
    r = Process(["/usr/bin/python3", REFLECTOR, "--port", "0", "--idle", "30", *args])
    port = int(r.line().split("=")[1])
    return r, port


def ping_json(port, *args, host="127.0.0.1"):
    result = subprocess.run([PING, "--stamp", "--json-lines", "-i", "0.05", "-W", "0.5",
                             *args, host, str(port)],
                            capture_output=True, text=True, timeout=60)
    events = [json.loads(line) for line in result.stdout.splitlines()]
    return result, events[:-1], events[-1]


def assert_schema(testcase, records):
    """Each of kovrin-ping's records valid by its installed JSON Schema (where jsonschema is)."""
    try:
        import jsonschema
    except ImportError:
        return
    with open(os.path.join(HERE, "..", "..", "programs", "schema", "kovrin-ping.schema.json"),
              encoding="utf-8") as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    for record in records:
        testcase.assertTrue(validator.is_valid(record), record)


def ping_against(reflector_args, *args):
    """kovrin-ping --stamp's run (as ping_json) against a scapy reflector started with
    reflector_args and ended after it."""
    r, port = reflector(*reflector_args)
    try:
        return ping_json(port, *args)
    finally:
        r.stop()


class PingAgainstScapyReflector(unittest.TestCase):
    def test_figures_are_what_the_reflector_put_in(self):
        r, port = reflector("--hold", "20")
        try:
            result, replies, summary = ping_json(port, "-c", "5")
        finally:
            _, out, _ = r.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        # The first request goes twice (its copy tells the reflector's kind): the reply to the
        # first copy is the one measured.
        put = {}
        for p in map(json.loads, out.splitlines()):
            put.setdefault(p["sender_seq"], p)
        self.assertEqual(summary["sent"], 5)
        self.assertEqual(summary["received"], 5)
        self.assertEqual([e["seq"] for e in replies], [0, 1, 2, 3, 4])
        for e in replies:
            with self.subTest(seq=e["seq"]):
                p = put[e["seq"]]
                self.assertEqual(e["ssid"], summary["ssid"])
                self.assertNotEqual(e["ssid"], 0)
                self.assertEqual(e["reflector_seq"], e["seq"])
                # T3 - T2 as the reflector took them (its timestamps keep ~1 us of the fraction).
                self.assertAlmostEqual(e["reflector_ms"], p["hold_ms"], delta=0.01)
                self.assertGreaterEqual(e["reflector_ms"], 20)
                self.assertGreaterEqual(e["rtt_ms"], 0)
                self.assertLess(e["rtt_ms"], 20, "the reflector's hold is not in it")
                self.assertAlmostEqual(e["out_ms"] + e["back_ms"], e["rtt_ms"], delta=0.01)
                self.assertEqual(e["sender_ttl"], 64)
                self.assertEqual(e["bytes"], 44)
                self.assertFalse(e["reflector_synchronized"])
                self.assertAlmostEqual(e["reflector_error_s"], 50 * 2.0 ** (22 - 32))
        self.assertFalse(summary["one_way_synchronized"], "the reflector's S bit is clear")
        self.assertEqual(summary["sender_ttl"], {"min": 64, "max": 64})

    def test_loss_is_told_apart_by_direction_with_a_stateful_reflector(self):
        result, replies, summary = ping_against(
            ("--stateful", "--drop-out", "1,2", "--drop-back", "4"), "-c", "8")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(summary["received"], 5)
        self.assertEqual(summary["lost"], 3)
        self.assertTrue(summary["reflector_stateful"])
        self.assertEqual(summary["loss_out"], 2)
        self.assertEqual(summary["loss_back"], 1)
        self.assertEqual(summary["loss_unattributed"], 0)
        # The reflector counted the first request's copy too.
        self.assertEqual(summary["reflector_numbering"], "stateful")
        self.assertEqual([e["reflector_seq"] for e in replies if e["type"] == "reply"],
                         [0, 2, 4, 5, 6])
        self.assertEqual(sorted(e["seq"] for e in replies if e["type"] == "timeout"), [1, 2, 4])

    def test_loss_only_on_the_way_back_is_put_on_it_against_a_stateful_reflector_alone(self):
        # The reflector answers the first request's copy: stateful with a number of its own,
        # stateless with the sender's; then it drops the replies to 2 and 3.
        for stateful in (True, False):
            with self.subTest(stateful=stateful):
                result, _, summary = ping_against(
                    (*(["--stateful"] if stateful else []), "--drop-back", "2,3"), "-c", "6")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(summary["lost"], 2)
                self.assertEqual(summary["reflector_numbering"],
                                 "stateful" if stateful else "stateless")
                self.assertEqual(summary["reflector_stateful"], stateful)
                if stateful:
                    self.assertEqual((summary["loss_out"], summary["loss_back"],
                                      summary["loss_unattributed"]), (0, 2, 0))
                else:
                    self.assertEqual((summary["loss_out"], summary["loss_back"],
                                      summary["loss_unattributed"]), (None, None, 2))

    def test_times_that_cannot_be_right_are_counted_apart(self):
        result, events, summary = ping_against(
            ("--forge", "1=t3-before-t2,2=t2-zero,3=longer"), "-c", "6")
        self.assertEqual(result.returncode, 0, result.stderr)
        assert_schema(self, events + [summary])
        self.assertEqual((summary["received"], summary["inconsistent"], summary["lost"]),
                         (3, 3, 0))
        self.assertEqual({e["seq"]: e["reason"] for e in events if e["type"] == "inconsistent"},
                         {1: "t3_before_t2", 2: "time_missing",
                          3: "reflector_longer_than_round_trip"})
        self.assertEqual([e["seq"] for e in events if e["type"] == "reply"], [0, 4, 5])
        # None of them in a figure: a loopback's, well under the forged second.
        for figure in ("rtt_ms", "reflector_ms", "out_ms", "back_ms"):
            with self.subTest(figure=figure):
                self.assertGreaterEqual(summary[figure]["min"], 0)
                self.assertLess(summary[figure]["max"], 100)
        # Only such replies: nothing measured, status 1; the text says why.
        r, port = reflector("--forge", "0=longer,1=t3-before-t2")
        try:
            text = subprocess.run([PING, "--stamp", "-c", "2", "-i", "0.05", "127.0.0.1",
                                   str(port)], capture_output=True, text=True, timeout=30)
        finally:
            r.stop()
        self.assertEqual(text.returncode, 1, text.stdout + text.stderr)
        self.assertIn("seq=1 times cannot be right (T3 before T2): in no figure", text.stdout)
        self.assertIn("2 sent, 0 received, 0 lost", text.stdout)
        self.assertIn("2 inconsistent\n", text.stdout)

    def test_a_reflector_whose_count_starts_again_is_reset_not_loss(self):
        # Its count: 0, the copy 1, then one more a request, back to 0 at request 12; the
        # reply to 15 is lost on the way back.
        result, events, summary = ping_against(
            ("--stateful", "--reset-at", "12", "--drop-back", "15"), "-c", "20", "-i", "0.02")
        self.assertEqual(result.returncode, 0, result.stderr)
        assert_schema(self, events + [summary])
        resets = [e for e in events if e["type"] == "reflector_reset"]
        self.assertEqual([(e["seq"], e["previous_reflector_seq"], e["reflector_seq"])
                          for e in resets], [(12, 12, 0)])
        self.assertEqual(summary["reflector_resets"], 1)
        self.assertEqual(summary["lost"], 1)
        self.assertEqual((summary["loss_out"], summary["loss_back"],
                          summary["loss_unattributed"]), (0, 1, 0))

    def test_the_agent_counts_them_apart_too(self):
        r, port = reflector("--stateful", "--forge", "2=t2-zero", "--reset-at", "12")
        targets = tempfile.NamedTemporaryFile("w", suffix=".targets", delete=False)
        self.addCleanup(os.unlink, targets.name)
        targets.write("127.0.0.1 %d --stamp\n" % port)
        targets.close()
        try:
            result = subprocess.run([PING, "--json-lines", "-c", "16", "-i", "0.02", "-W", "0.5",
                                     "--targets", targets.name],
                                    capture_output=True, text=True, timeout=60)
        finally:
            r.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        events = [json.loads(line) for line in result.stdout.splitlines()]
        assert_schema(self, events)
        self.assertEqual([(e["seq"], e["reason"]) for e in events
                          if e["type"] == "inconsistent"], [(2, "time_missing")])
        self.assertEqual([e["seq"] for e in events if e["type"] == "reflector_reset"], [12])
        summary = next(e for e in events if e["type"] == "stamp_summary")
        self.assertEqual((summary["replies"], summary["inconsistent"],
                          summary["reflector_numbering"], summary["reflector_resets"]),
                         (15, 1, "stateful", 1))
        self.assertEqual((summary["lost_out"], summary["lost_back"],
                          summary["lost_unattributed"]), (0, 0, 0))
        self.assertEqual(next(e for e in events if e["type"] == "summary")["lost"], 0)

    def test_a_duplicate_whose_times_cannot_be_right_shows_no_figure(self):
        # T2 all zeros for request 0: its copy's reply has the first one's T2, so it is a
        # duplicate, and its times make a round trip of centuries. A single run and the agent
        # say why and print none of it, as text or JSON lines.
        r, port = reflector("--forge", "0=t2-zero")
        targets = tempfile.NamedTemporaryFile("w", suffix=".targets", delete=False)
        self.addCleanup(os.unlink, targets.name)
        targets.write("127.0.0.1 %d --stamp\n" % port)
        targets.close()
        common = ["-c", "3", "-i", "0.05", "-W", "0.5"]
        runs = {"single": [PING, "--stamp", *common, "127.0.0.1", str(port)],
                "agent": [PING, *common, "--targets", targets.name]}
        try:
            for name, command in runs.items():
                for lines in (False, True):
                    with self.subTest(run=name, json_lines=lines):
                        result = subprocess.run(
                            command[:1] + (["--json-lines"] if lines else []) + command[1:],
                            capture_output=True, text=True, timeout=60)
                        self.assertIn(result.returncode, (0, 1), result.stderr)
                        if not lines:
                            self.assertIn("seq=0 times cannot be right (T2 or T3 is no time): "
                                          "in no figure (DUP!)", result.stdout)
                            self.assertNotIn("seq=0 time=", result.stdout)
                            continue
                        events = [json.loads(line) for line in result.stdout.splitlines()]
                        assert_schema(self, events)
                        dups = [e for e in events if e["type"] == "duplicate"]
                        self.assertEqual([(e["seq"], e["reason"]) for e in dups],
                                         [(0, "time_missing")])
                        self.assertNotIn("rtt_ms", dups[0])
        finally:
            r.stop()

    def test_twamp_light_replies_are_read_with_absent_fields(self):
        for short, ttl in ((41, 64), (38, None)):
            with self.subTest(bytes=short):
                r, port = reflector("--short", str(short))
                try:
                    result, replies, summary = ping_json(port, "-c", "2")
                finally:
                    r.stop()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(summary["received"], 2)
                self.assertEqual([e["bytes"] for e in replies], [short, short])
                self.assertEqual([e["sender_ttl"] for e in replies], [ttl, ttl])
                self.assertEqual(summary["sender_ttl_absent"], ttl is None)
        # The text lines say so too.
        r, port = reflector("--short", "38")
        try:
            text = subprocess.run([PING, "--stamp", "-c", "1", "127.0.0.1", str(port)],
                                  capture_output=True, text=True, timeout=30)
        finally:
            r.stop()
        self.assertIn("ttl=absent", text.stdout)
        self.assertIn("sender TTL at the reflector: absent", text.stdout)

    def test_replies_of_another_session_are_not_counted(self):
        # A reflector that answers with another SSID, or with a T1 not ours, answers nobody
        # of this run.
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        ping = Process([PING, "--stamp", "--json", "-c", "2", "-i", "0.1", "-W", "0.3",
                        "127.0.0.1", str(port)])
        try:
            for bad in ("ssid", "t1"):
                data, sender = sock.recvfrom(100)
                request = STAMPSessionSenderTestUnauthenticated(data)
                reply = bytearray(bytes(STAMPSessionReflectorTestUnauthenticated(
                    seq=request.seq, ssid=(request.ssid ^ 1) if bad == "ssid" else request.ssid,
                    seq_sender=request.seq, ttl_sender=64)))
                reply[28:36] = data[4:12] if bad == "ssid" else bytes(8)
                sock.sendto(bytes(reply), sender)
        finally:
            status, out, err = ping.stop()
        summary = json.loads(out.splitlines()[-1])
        self.assertEqual(status, 1, err)
        self.assertEqual(summary["received"], 0)
        self.assertEqual(summary["malformed"], 2)

    def test_tshark_reads_the_sender_packets(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        ping = Process([PING, "--stamp", "--json", "-c", "3", "-i", "0.05", "-W", "0.2",
                        "-s", "60", "127.0.0.1", str(port)])
        packets = []
        try:
            for _ in range(4):
                data, sender = sock.recvfrom(100)
                packets.append((sender[1], port, data))
        finally:
            ping.stop()
        decoded = tshark_decode(packets, port)
        self.assertEqual(len(decoded), 4)
        # The first request goes twice, as it is; then one more a request (RFC 8762).
        self.assertEqual(packets[0][2], packets[1][2])
        for n, ((_, _, data), fields) in zip((0, 0, 1, 2), zip(packets, decoded)):
            with self.subTest(seq=n):
                self.assertEqual(len(data), 60)
                seq, ts, error = struct.unpack(">IQH", data[:14])
                self.assertEqual(seq, n)
                self.assertEqual(fields["seq_number"], str(n))
                self.assertEqual(fields["timestamp"], tshark_time(ts))
                self.assertEqual(fields["error_estimate"].split(",")[0], str(error))
                self.assertLess(abs((ts >> 32) - NTP_OFFSET - time.time()), 5)


def start_echo(*args):
    echo = Process([ECHO, "--mode", "stamp", "--threads", "1", "--json", "-p", "0", *args])
    ready = json.loads(echo.line())
    return echo, ready["port"]


def echo_totals(echo):
    status, out, err = echo.stop()
    lines = [json.loads(line) for line in out.splitlines() if line.strip()]
    return status, lines[-1], err


class EchoAnsweringScapySender(unittest.TestCase):
    def setUp(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(2)

    def exchange(self, port, data, expect_reply=True):
        self.sock.sendto(data, ("127.0.0.1", port))
        if not expect_reply:
            self.sock.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                self.sock.recvfrom(70000)
            self.sock.settimeout(2)
            return None
        reply, sender = self.sock.recvfrom(70000)
        self.assertEqual(sender[1], port)
        return reply

    def test_every_reply_decoded_by_scapy(self):
        echo, port = start_echo()
        padding = STAMPTestTLV(flags="U", type=1, len=20, value=b"p" * 20)
        unknown = STAMPTestTLV(flags="U", type=200, len=4, value=b"abcd")
        cases = (("base", 44, b""), ("extra padding TLV", 68, bytes(padding)),
                 ("unknown TLV", 52, bytes(unknown)), ("zero padding", 1000, bytes(956)))
        replies = []
        try:
            for n, (what, size, after) in enumerate(cases):
                with self.subTest(what):
                    now = time.time()
                    request = bytes(STAMPSessionSenderTestUnauthenticated(
                        seq=1000 + n, ts=now + NTP_OFFSET,
                        err_estimate=ErrorEstimate(S=1, Z=0, scale=10, multiplier=77),
                        ssid=0x5A5A)) + after
                    self.assertEqual(len(request), size)
                    raw = self.exchange(port, request)
                    received = time.time()
                    replies.append((request, raw))
                    self.assertEqual(len(raw), len(request), "symmetric size")
                    reply = scapy_reply(raw)
                    self.assertEqual(reply.seq, 1000 + n, "stateless: the sender's number")
                    self.assertEqual(reply.seq_sender, 1000 + n)
                    self.assertEqual(raw[28:36], request[4:12], "T1 copied as sent")
                    self.assertEqual(reply.err_estimate_sender.S, 1)
                    self.assertEqual(reply.err_estimate_sender.scale, 10)
                    self.assertEqual(reply.err_estimate_sender.multiplier, 77)
                    self.assertEqual(reply.ssid, 0x5A5A)
                    self.assertEqual(reply.ttl_sender, 64)
                    t2 = reply.ts_rx - NTP_OFFSET
                    t3 = reply.ts - NTP_OFFSET
                    self.assertLessEqual(t2, t3)
                    self.assertLess(abs(t2 - now), 1)
                    self.assertLess(t3 - received, 0.001)
                    self.assertGreater(reply.err_estimate.multiplier, 0)
                    if what == "extra padding TLV":
                        self.assertEqual(raw[44], 0, "known TLV: U cleared")
                        self.assertEqual(raw[48:], b"p" * 20)
                    if what == "unknown TLV":
                        self.assertEqual(raw[44], 0x80, "unknown TLV: U set")
                        self.assertEqual(raw[48:], b"abcd")
                    if what == "zero padding":
                        self.assertEqual(raw[44:], bytes(956))
            # TWAMP-Light's 14-byte request gets the base.
            light = struct.pack(">IQH", 7, 0x83AA7E8012345678, 1)
            self.assertEqual(len(self.exchange(port, light)), 44)
            # Neither a runt nor another reflector's reply is answered.
            self.exchange(port, light[:13], expect_reply=False)
            self.exchange(port, replies[0][1], expect_reply=False)
        finally:
            status, totals, err = echo_totals(echo)
        self.assertEqual(status, 0, err)
        self.assertEqual(totals["stamp"]["reflected"], 5)
        self.assertEqual(totals["stamp"]["malformed"], 1)
        # The reply sent back is this reflector's own (its T3 is one it sent): counted so,
        # before the test for any reflector's reply.
        self.assertEqual(totals["stamp"]["own_replies"], 1)
        self.assertEqual(totals["stamp"]["reflector_packets"], 0)
        self.assertEqual(totals["stamp"]["tlv_unrecognized"], 1)

        # A third program reads the same fields from both kinds.
        request, raw = replies[0]
        decoded = tshark_decode([(40000, port, request), (port, 40000, raw)], port)
        fields = decoded[1]
        self.assertEqual(fields["seq_number"], "1000")
        self.assertEqual(fields["sender_seq_number"], "1000")
        self.assertEqual(fields["sender_ttl"], "64")
        self.assertEqual(fields["timestamp"], tshark_time(struct.unpack(">Q", raw[4:12])[0]))
        self.assertEqual(fields["receive_timestamp"],
                         tshark_time(struct.unpack(">Q", raw[16:24])[0]))
        self.assertEqual(decoded[0]["timestamp"],
                         tshark_time(struct.unpack(">Q", request[4:12])[0]))

    def test_class_of_service_sets_the_reply_dscp(self):
        echo, port = start_echo()
        try:
            for family, address, level, option, kind in (
                    (socket.AF_INET, "127.0.0.1", socket.IPPROTO_IP, socket.IP_RECVTOS,
                     socket.IP_TOS),
                    (socket.AF_INET6, "::1", socket.IPPROTO_IPV6, socket.IPV6_RECVTCLASS,
                     socket.IPV6_TCLASS)):
                with self.subTest(address=address), socket.socket(family,
                                                                 socket.SOCK_DGRAM) as sock:
                    sock.setsockopt(level, option, 1)
                    sock.settimeout(2)
                    # DSCP1 = 46 (EF) asked for the reply; the request itself goes as AF11.
                    sock.setsockopt(level, socket.IP_TOS if family == socket.AF_INET
                                    else socket.IPV6_TCLASS, 10 << 2)
                    cos = bytes([0x80, 4, 0, 4, 46 << 2, 0, 0, 0])
                    request = bytes(STAMPSessionSenderTestUnauthenticated(seq=1, ssid=3)) + cos
                    sock.sendto(request, (address, port))
                    raw, ancillary, _, _ = sock.recvmsg(100, socket.CMSG_SPACE(4))
                    tclass = [struct.unpack("i", d[:4])[0] if len(d) >= 4 else d[0]
                              for lvl, t, d in ancillary if lvl == level and t == kind]
                    self.assertEqual(tclass, [46 << 2], "the reply carries DSCP1")
                    tlv = raw[44:]
                    self.assertEqual(tlv[0], 0, "known TLV: U cleared")
                    self.assertEqual(tlv[4] >> 2, 46, "DSCP1 kept")
                    dscp2 = ((tlv[4] & 3) << 4) | (tlv[5] >> 4)
                    self.assertEqual(dscp2, 10, "DSCP2: what the request came with")
                    self.assertEqual((tlv[5] >> 2) & 3, 0, "ECN as received")
                    self.assertEqual(tlv[5] & 3, 0, "RP 0: DSCP1 was used")
        finally:
            echo.stop()

    def test_stateful_counts_each_session(self):
        echo, port = start_echo("--stateful")
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(other.close)
        other.bind(("127.0.0.1", 0))
        other.settimeout(2)
        try:
            seen = []
            for sock, ssid, seq in ((self.sock, 1, 50), (self.sock, 1, 51), (other, 1, 9),
                                    (self.sock, 2, 0), (self.sock, 1, 60)):
                sock.sendto(bytes(STAMPSessionSenderTestUnauthenticated(seq=seq, ssid=ssid)),
                            ("127.0.0.1", port))
                reply = scapy_reply(sock.recvfrom(100)[0])
                seen.append((reply.seq, reply.seq_sender))
        finally:
            status, totals, _ = echo_totals(echo)
        self.assertEqual(seen, [(0, 50), (1, 51), (0, 9), (0, 0), (2, 60)])
        self.assertEqual(totals["stamp"]["sessions"], 3)

    def test_ping_against_echo(self):
        echo, port = start_echo()
        try:
            result, replies, summary = ping_json(port, "-c", "3", "-s", "64", "-Q", "EF")
        finally:
            status, totals, _ = echo_totals(echo)
        # Four requests: the first goes twice.
        self.assertEqual(totals["ipv4"]["dscp"], {"46": 4}, "-Q marks the requests")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(summary["received"], 3)
        self.assertEqual([e["bytes"] for e in replies], [64, 64, 64])
        self.assertEqual([e["sender_ttl"] for e in replies], [64, 64, 64])
        for e in replies:
            self.assertGreaterEqual(e["reflector_ms"], 0)
            self.assertGreaterEqual(e["out_ms"], 0, "one clock: T2 after T1")
            self.assertGreaterEqual(e["back_ms"], 0, "one clock: T4 after T3")
        self.assertEqual(totals["stamp"]["reflected"], 4)
        self.assertEqual(summary["reflector_numbering"], "stateless")
        # Linux stamps a loopback send in software: every T1 is the kernel's.
        self.assertEqual(summary["t1_kernel_stamped"], 3)

    def test_summary_goes_to_standard_error_when_standard_output_is_full(self):
        echo, port = start_echo()
        try:
            runs = {}
            for form in ([], ["--json"]):
                with open("/dev/full", "w") as full:
                    runs[bool(form)] = subprocess.run(
                        [PING, "--stamp", *form, "-c", "2", "-i", "0.05", "127.0.0.1", str(port)],
                        stdout=full, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                        timeout=30)
        finally:
            echo_totals(echo)
        line = "kovrin-ping: cannot write to standard output\n"
        for json_form, result in runs.items():
            with self.subTest(json=json_form):
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.startswith(line), result.stderr)
                summary = result.stderr[len(line):]
                if json_form:
                    self.assertEqual(json.loads(summary)["received"], 2)
                else:
                    self.assertTrue(summary.startswith(
                        "--- 127.0.0.1 port %d STAMP statistics ---\n2 sent, 2 received" % port),
                        summary)

    def test_ping_over_ipv6_gets_the_hop_limit(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 here")
        echo, port = start_echo()
        try:
            result, replies, summary = ping_json(port, "-c", "2", host="::1")
        finally:
            echo_totals(echo)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(summary["address"], "::1")
        self.assertEqual([e["sender_ttl"] for e in replies], [64, 64], "the hop limit it came with")


@unittest.skipUnless(HAVE_HMAC, "needs OpenSSL's libcrypto (libssl-dev): this build has no HMAC")
class AuthenticatedMode(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def key(self, name, text, mode=0o600):
        path = os.path.join(self.folder.name, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def test_good_key_wrong_key_and_truncated_packets(self):
        good = self.key("good", "the shared secret\n")
        wrong = self.key("wrong", "another secret\n")
        echo, port = start_echo("--key-file", good)
        try:
            result, replies, summary = ping_json(port, "-c", "3", "--key-file", good)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(summary["received"], 3)
            self.assertTrue(summary["authenticated"])
            self.assertEqual([e["bytes"] for e in replies], [112] * 3)
            result, _, summary = ping_json(port, "-c", "2", "-W", "0.2", "--key-file", wrong)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(summary["received"], 0)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                sock.sendto(bytes(100), ("127.0.0.1", port))  # shorter than the 112-byte base
        finally:
            status, totals, err = echo_totals(echo)
        self.assertEqual(status, 0, err)
        # Each run's first request went twice.
        self.assertEqual(totals["stamp"]["reflected"], 4)
        self.assertEqual(totals["stamp"]["bad_hmac"], 3)
        self.assertEqual(totals["stamp"]["malformed"], 1)
        for text in (err, json.dumps(totals), result.stdout, result.stderr):
            self.assertNotIn("secret", text)

    def test_key_file_others_may_read_is_refused_at_start(self):
        loose = self.key("loose", "the shared secret\n", 0o644)
        result = subprocess.run([ECHO, "--mode", "stamp", "--key-file", loose, "-p", "0"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertIn("group or others", result.stderr)
        self.assertNotIn("secret", result.stderr + result.stdout)
        result = subprocess.run([ECHO, "--key-file", self.key("k", "x\n"), "-p", "0"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2, "--key-file without --mode stamp")


class PingCommandLine(unittest.TestCase):
    def test_bad_combinations_exit_2(self):
        with tempfile.TemporaryDirectory() as folder:
            key = os.path.join(folder, "key")
            with open(key, "w") as f:
                f.write("secret\n")
            os.chmod(key, 0o644)
            cases = (
                (["--key-file", key, "127.0.0.1"], "--key-file needs --stamp"),
                (["--stamp", "-s", "43", "127.0.0.1"], "bad STAMP packet size (44 to 65507"),
                (["--stamp", "--key-file", key, "-s", "100", "127.0.0.1"],
                 "bad STAMP packet size (112 to 65507"),
                (["--stamp", "--key-file", key, "127.0.0.1"],
                 "group or others" if HAVE_HMAC else "no HMAC"),
                (["--stamp", "--threads", "2", "127.0.0.1"], "do not go with --stamp"),
            )
            for args, message in cases:
                with self.subTest(args=args):
                    result = subprocess.run([PING, *args], capture_output=True, text=True,
                                            timeout=30)
                    self.assertEqual(result.returncode, 2)
                    self.assertIn(message, result.stderr)
                    self.assertNotIn("secret", result.stderr + result.stdout)


class StopWithStuckOutput(unittest.TestCase):
    """A stop while standard output is a full pipe nobody reads ends the run within about a
    second: status 2, the summary on standard error after the line that says so."""

    def test_sigterm_ends_the_run(self):
        echo, port = start_echo("--limit", "0", "--budget", "0")
        try:
            for form, start in (([], "--- 127.0.0.1 port %d STAMP statistics ---\n" % port),
                                (["--json-lines"], '{"type":"summary","mode":"stamp"')):
                with self.subTest(form=form), tempfile.TemporaryFile() as err:
                    ping = subprocess.Popen([PING, "--stamp", "-c", "0", "-i", "0", *form,
                                             "127.0.0.1", str(port)],
                                            stdout=subprocess.PIPE, stderr=err,
                                            stdin=subprocess.DEVNULL)
                    try:
                        self.assertTrue(wait_until_stuck(ping.stdout.fileno()),
                                        "the output never filled its pipe")
                        started = time.monotonic()
                        ping.send_signal(signal.SIGTERM)
                        status = ping.wait(timeout=5)
                        self.assertLess(time.monotonic() - started, 2.5)
                    finally:
                        if ping.poll() is None:
                            ping.kill()
                            ping.wait()
                        ping.stdout.close()
                    self.assertEqual(status, 2)
                    err.seek(0)
                    text = err.read().decode()
                    line = "kovrin-ping: cannot write to standard output\n"
                    self.assertTrue(text.startswith(line + start), text)
                    self.assertIn("received", text)
        finally:
            echo.stop()


def wait_until_stuck(fd):
    """True once the unread pipe holds 32 KiB or more and has not grown for 200 ms
    (3 s at most): its writer is then blocked."""
    last, still = -1, 0
    for _ in range(600):
        time.sleep(0.005)
        now = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        still = still + 1 if now == last and now >= 32768 else 0
        last = now
        if still >= 40:
            return True
    return False


if __name__ == "__main__":
    unittest.main()
