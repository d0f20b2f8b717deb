#!/usr/bin/env python3
"""Requests built with scapy for kovrin-echo's XDP path, sent on the client's end of the veth
pair, with the replies read from the same interface (an AF_PACKET socket) and checked.

  xdp_requests.py IFACE CASE REFLECTOR4 REFLECTOR6 PORT MODE

CASE names a set of requests (see CASES); each prints one line per check and exits 1 on the
first that fails. Checksums are checked by scapy (each reply's IP and UDP checksums computed
again from its bytes), STAMP fields by this script's own reading of RFC 8762's layout.
"""

import os
import socket
import struct
import sys
import time

os.environ.setdefault("SCAPY_USE_LIBPCAP", "no")
from scapy.all import IP, UDP, Ether, IPv6, Raw, conf, fragment  # noqa: E402
from scapy.contrib.stamp import (ErrorEstimate,  # noqa: E402
                                 STAMPSessionReflectorTestUnauthenticated,
                                 STAMPSessionSenderTestUnauthenticated)
from scapy.layers.inet import IPOption_NOP  # noqa: E402

conf.verb = 0
NTP_UNIX = 2208988800
CLIENT_MAC = None  # read from the interface
REFLECTOR_MAC = "02:6b:76:00:31:01"
CLIENT4, CLIENT6 = "198.18.31.2", "2001:2:0:31::2"


def fail(text):
    print(f"FAIL: {text}")
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)
    print(f"ok: {text}")


def ntp_now():
    t = time.time()
    return (int(t) + NTP_UNIX) << 32 | int((t % 1) * (1 << 32))


def ntp_seconds(wire):
    return (wire >> 32) - NTP_UNIX + (wire & 0xFFFFFFFF) / 2**32


def stamp_request(sequence, ssid=0, error=0x0101, length=44, ptp=False, tail=b""):
    """A session-sender packet of unauthenticated mode: T1 now, zeros to length, then tail."""
    if ptp:
        error |= 0x4000
        now = time.time()
        t1 = int(now) << 32 | int((now % 1) * 1e9)
    else:
        t1 = ntp_now()
    base = bytes(STAMPSessionSenderTestUnauthenticated(
        seq=sequence, ssid=ssid,
        err_estimate=ErrorEstimate(S=error >> 15, Z=error >> 14 & 1, scale=error >> 8 & 0x3F,
                                   multiplier=error & 0xFF)))
    # scapy reads a timestamp as seconds; the wire's 64 bits go in as they are.
    base = base[:4] + struct.pack("!Q", t1) + base[12:]
    return base + bytes(length - len(base) - len(tail)) + tail, t1


class Wire:
    """The client's end: frames out with scapy, frames in through an AF_PACKET socket."""

    def __init__(self, iface):
        global CLIENT_MAC
        self.iface = iface
        self.rx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.rx.bind((iface, 0))
        self.rx.settimeout(0.2)
        with open(f"/sys/class/net/{iface}/address") as f:
            CLIENT_MAC = f.read().strip()
        self.tx = conf.L2socket(iface=iface)

    def send(self, packet):
        self.tx.send(Ether(src=CLIENT_MAC, dst=REFLECTOR_MAC) / packet)

    def replies(self, port, seconds=1.5, want=None):
        """The UDP frames from the reflector's port that come within seconds (fewer when want
        of them came)."""
        found, end = [], time.time() + seconds
        while time.time() < end and (want is None or len(found) < want):
            try:
                data, address = self.rx.recvfrom(65535)
            except socket.timeout:
                continue
            if address[2] == socket.PACKET_OUTGOING:
                continue
            frame = Ether(data)
            if UDP in frame and frame[UDP].sport == port:
                found.append((frame, time.time()))
        return found

    def drain(self):
        self.replies(0, 0.1)


def checksums_hold(frame):
    """Whether the reply's IP (IPv4) and UDP checksums are those of its bytes."""
    ip = frame[IP] if IP in frame else frame[IPv6]
    again = ip.__class__(bytes(ip))
    sent_udp = again[UDP].chksum
    del again[UDP].chksum
    if IP in frame:
        sent_ip = again.chksum
        del again.chksum
        rebuilt = again.__class__(bytes(again))
        return sent_udp == rebuilt[UDP].chksum and sent_ip == rebuilt.chksum
    rebuilt = again.__class__(bytes(again))
    return sent_udp == rebuilt[UDP].chksum


def one(wire, packet, port, text):
    wire.drain()
    sent = time.time()
    wire.send(packet)
    got = wire.replies(port, want=1)
    check(len(got) == 1, f"{text}: one reply")
    return got[0][0], sent, got[0][1]


def ip_of(family, src=None, ttl=64, **kw):
    if family == 4:
        return IP(src=src or CLIENT4, dst=ARGS.r4, ttl=ttl, **kw)
    return IPv6(src=src or CLIENT6, dst=ARGS.r6, hlim=ttl, **kw)


def check_stamp_reply(frame, sent, received, sequence, t1, error, ttl, length, text,
                      own_sequence=None, ptp=False, program=True):
    payload = bytes(frame[UDP].payload)
    check(len(payload) == length, f"{text}: {length} bytes")
    # The sockets' replies leave the veth with the partial sum its offload completes later.
    if program:
        check(checksums_hold(frame), f"{text}: IP and UDP checksums hold")
    reply = STAMPSessionReflectorTestUnauthenticated(payload[:44])
    seq, sseq, sttl = reply.seq, reply.seq_sender, reply.ttl_sender
    (t3,), (t2,), (st1,) = (struct.unpack("!Q", payload[at:at + 8]) for at in (4, 16, 28))
    err, serr = bytes(reply.err_estimate), bytes(reply.err_estimate_sender)
    err, serr = struct.unpack("!H", err)[0], struct.unpack("!H", serr)[0]
    check(seq == (sequence if own_sequence is None else own_sequence),
          f"{text}: sequence number {seq}")
    check(sseq == sequence and st1 == t1 and serr == error,
          f"{text}: the sender's sequence, T1 and error estimate copied")
    check(sttl == ttl, f"{text}: sender TTL {sttl} is the request's")
    check(bool(err & 0x4000) == ptp, f"{text}: the reply's Z bit follows the request's")
    check(payload[38:40] == b"\0\0" and payload[41:44] == b"\0\0\0", f"{text}: MBZ zero")
    if ptp:
        secs = lambda w: (w >> 32) + (w & 0xFFFFFFFF) / 1e9  # noqa: E731
        check((t2 & 0xFFFFFFFF) < 10**9 and (t3 & 0xFFFFFFFF) < 10**9,
              f"{text}: PTP nanoseconds below 10^9")
        # TAI runs ahead of UTC by the kernel's offset (0 where no one set it, 37 s now).
        check(-0.01 <= secs(t2) - sent <= 40, f"{text}: T2 a PTP (TAI) time of now")
        check(secs(t2) <= secs(t3), f"{text}: T2 <= T3")
        return payload
    # One clock for both namespaces: T2 and T3 lie between the send and the receive.
    a, b = ntp_seconds(t2), ntp_seconds(t3)
    check(sent - 0.001 <= a <= b <= received + 0.001,
          f"{text}: send <= T2 <= T3 <= receive ({a - sent:.6f} s, {b - a:.6f} s)")
    return payload


def case_stamp(wire):
    """Stateless STAMP over both families: fields, padding, the PTP format, TTLs."""
    for family in (4, 6):
        for length, ptp in ((44, False), (64, False), (44, True)):
            text = f"IPv{family} STAMP {length} bytes{' PTP' if ptp else ''}"
            data, t1 = stamp_request(7 + length, ssid=0x1234, length=length, ptp=ptp)
            error = 0x0101 | (0x4000 if ptp else 0)
            frame, sent, received = one(wire, ip_of(family, ttl=57) / UDP(sport=40001,
                                        dport=ARGS.port) / Raw(data), ARGS.port, text)
            check_stamp_reply(frame, sent, received, 7 + length, t1, error, 57, length, text,
                              ptp=ptp)
            ip = frame[IP] if family == 4 else frame[IPv6]
            check((ip.ttl if family == 4 else ip.hlim) == 64, f"{text}: reply's TTL 64")
            check(frame[UDP].dport == 40001, f"{text}: to the sender's port")


def case_stateful(wire):
    """Stateful STAMP: each session (address, port, SSID) numbered from 0."""
    for family in (4, 6):
        for ssid, port in ((1, 40011), (2, 40011), (1, 40012)):
            for n in range(3):
                text = f"IPv{family} session ssid={ssid} port={port} #{n}"
                data, t1 = stamp_request(1000 + n, ssid=ssid)
                frame, sent, received = one(wire, ip_of(family) / UDP(sport=port,
                                            dport=ARGS.port) / Raw(data), ARGS.port, text)
                check_stamp_reply(frame, sent, received, 1000 + n, t1, 0x0101, 64, 44, text,
                                  own_sequence=n)


def case_sessions_full(wire):
    """Stateful, the program's table full but for one slot: a new session takes it, the next
    new one is answered by the sockets (from their own table), and the first keeps its
    numbers in the program: a live session is never evicted."""
    for n, (port, expected, text) in enumerate(((40031, 0, "first new session, in the program"),
                                                (40032, 0, "second new session, by the sockets"),
                                                (40031, 1, "the first again, not evicted"))):
        data, t1 = stamp_request(50 + n, ssid=7)
        frame, sent, received = one(wire, ip_of(4) / UDP(sport=port, dport=ARGS.port) /
                                    Raw(data), ARGS.port, text)
        check_stamp_reply(frame, sent, received, 50 + n, t1, 0x0101, 64, 44, text,
                          own_sequence=expected, program=port == 40031)


def case_echo(wire):
    """Echo over both families: the payload back unchanged, checksums right, odd sizes."""
    for family in (4, 6):
        for size in (0, 1, 45, 1000):
            text = f"IPv{family} echo of {size} bytes"
            payload = bytes((i * 7 + 3) & 0xFF for i in range(size))
            frame, _, _ = one(wire, ip_of(family) / UDP(sport=40002, dport=ARGS.port) /
                              Raw(payload), ARGS.port, text)
            check(bytes(frame[UDP].payload) == payload, f"{text}: payload unchanged")
            check(checksums_hold(frame), f"{text}: IP and UDP checksums hold")


def tlv_request():
    """A STAMP request with an unknown TLV: the socket path returns it with U set."""
    tlv = struct.pack("!BBH", 0x80, 0xEE, 4) + b"abcd"
    return stamp_request(5, length=52, tail=tlv)


def case_passed(wire):
    """What the program passes on reaches the sockets and is answered there: a TLV, IP
    options, a fragmented request, TWAMP-Light; a bad checksum is answered by neither."""
    for family in (4, 6):
        data, t1 = tlv_request()
        frame, sent, received = one(wire, ip_of(family) / UDP(sport=40003, dport=ARGS.port) /
                                    Raw(data), ARGS.port, f"IPv{family} request with a TLV")
        payload = check_stamp_reply(frame, sent, received, 5, t1, 0x0101, 64, 52,
                                    f"IPv{family} TLV, answered by the socket path", program=False)
        check(payload[44] & 0x80 and payload[45] == 0xEE,
              f"IPv{family} TLV: returned unrecognised, as the sockets return it")
    data, t1 = stamp_request(6)
    frame, sent, received = one(wire, IP(src=CLIENT4, dst=ARGS.r4, options=[IPOption_NOP()] * 4) /
                                UDP(sport=40004, dport=ARGS.port) / Raw(data), ARGS.port,
                                "IPv4 request with IP options")
    check_stamp_reply(frame, sent, received, 6, t1, 0x0101, 64, 44, "IP options: socket path", program=False)
    data, t1 = stamp_request(8, length=200)
    packet = IP(src=CLIENT4, dst=ARGS.r4, id=77) / UDP(sport=40005, dport=ARGS.port) / Raw(data)
    wire.drain()
    sent = time.time()
    for piece in fragment(packet, fragsize=64):
        wire.send(piece)
    got = wire.replies(ARGS.port, want=1)
    check(len(got) == 1, "fragmented request: one reply")
    check_stamp_reply(got[0][0], sent, got[0][1], 8, t1, 0x0101, 64, 200,
                      "fragmented request: socket path", program=False)
    light = struct.pack("!IQH", 9, ntp_now(), 0x0101)
    frame, _, _ = one(wire, ip_of(4) / UDP(sport=40006, dport=ARGS.port) / Raw(light),
                      ARGS.port, "TWAMP-Light request")
    check(len(bytes(frame[UDP].payload)) == 44, "TWAMP-Light: a 44-byte reply from the sockets")
    for family in (4, 6):
        data, _ = stamp_request(10)
        wire.drain()
        wire.send(ip_of(family) / UDP(sport=40007, dport=ARGS.port, chksum=0x1234) / Raw(data))
        check(not wire.replies(ARGS.port, seconds=0.5), f"IPv{family} bad checksum: no reply")


def forged(family, number):
    if family == 4:
        return f"198.18.{40 + number // 250}.{1 + number % 250}"
    return f"2001:2:0:{40 + number // 250:x}::{1 + number % 250:x}"


def blast(wire, packets):
    """Sends the packets at once; the replies, and the seconds the sending took (a limit of
    N a second gives back N of them in that time, beside its burst)."""
    wire.drain()
    start = time.time()
    for packet in packets:
        wire.send(packet)
    return wire.replies(ARGS.port, seconds=1.0), time.time() - start


def within(got, burst, rate, took, text):
    most = burst + int(rate * took) + 1
    check(burst <= len(got) <= most, f"{text}: {len(got)} replies, {burst} to {most} allowed "
          f"(sent in {took:.3f} s)")


def case_guard(wire):
    """The loop guard, with forged senders: echo services, another reflector on the port,
    the servers' replies whole or cut; none answered."""
    mode = ARGS.mode
    cases = [(7, b"hello"), (19, b"hello"), (ARGS.port, b"hello"),
             (40008, b"SERVER RECEIVED: x"), (40008, b"SERVER R"), (40008, b"HOWDY CLIENT# 3")]
    if mode == "stamp":
        data, _ = stamp_request(11)
        cases = [(862, data), (ARGS.port, data), (40008, b"SERVER RECEIVED: " + bytes(27))]
        # A reply of another reflector: T2 and T1 both of now.
        reply = struct.pack("!IQHHQIQHHB3x", 1, ntp_now(), 0x0101, 0, ntp_now(), 1, ntp_now(),
                            0x0101, 0, 64)
        cases.append((40009, reply))
    for family in (4, 6):
        if mode == "stamp":
            # The start of one of its own replies, sent back by a reflector that cuts what it
            # gets: it starts as the program's reply (sequence number, T3, Error Estimate).
            data, _ = stamp_request(12)
            frame, _, _ = one(wire, ip_of(family) / UDP(sport=40010, dport=ARGS.port) /
                              Raw(data), ARGS.port, f"IPv{family} request before the cut")
            for cut in (20, 44):
                wire.drain()
                wire.send(ip_of(family) / UDP(sport=40010, dport=ARGS.port) /
                          Raw(bytes(frame[UDP].payload)[:cut]))
                check(not wire.replies(ARGS.port, seconds=0.4),
                      f"IPv{family} own reply cut to {cut} bytes: not answered")
        for sport, payload in cases:
            wire.drain()
            wire.send(ip_of(family) / UDP(sport=sport, dport=ARGS.port) / Raw(payload))
            check(not wire.replies(ARGS.port, seconds=0.4),
                  f"IPv{family} from port {sport}, {payload[:12]!r}: not answered")


def case_limit(wire):
    """--limit 5 --limit-prefix4 24: 30 requests from one /24 (forged, 30 addresses) at once
    get 5 replies; another /24 has its own 5."""
    data = b"limit"
    got, took = blast(wire, [IP(src=f"198.18.50.{i + 1}", dst=ARGS.r4) / UDP(sport=40010,
                             dport=ARGS.port) / Raw(data) for i in range(30)])
    within(got, 5, 5, took, "one /24, 30 requests (limit 5)")
    got, took = blast(wire, [IP(src="198.18.51.9", dst=ARGS.r4) / UDP(sport=40010,
                             dport=ARGS.port) / Raw(data) for _ in range(10)])
    within(got, 5, 5, took, "another /24, 10 requests (its own 5)")


def case_budget(wire):
    """--budget 20: 80 requests from 80 forged sources at once get 20 replies."""
    got, took = blast(wire, [ip_of(4 if i % 2 else 6, src=forged(4 if i % 2 else 6, i)) /
                             UDP(sport=40020, dport=ARGS.port) / Raw(b"budget")
                             for i in range(80)])
    within(got, 20, 20, took, "80 sources (budget 20)")


def case_budget_known(wire):
    """--budget 40: a source answered for over 10 s keeps its replies through a flood from
    forged sources that fills the budget (half of it is kept for known sources)."""
    start = time.time()
    while time.time() - start < 11.5:  # a known source: 12 s of requests, two a second
        one(wire, ip_of(4) / UDP(sport=40040, dport=ARGS.port) / Raw(b"known"), ARGS.port,
            "known source, before the flood")
        time.sleep(0.5)
    answered = 0
    for n in range(20):
        flood = [ip_of(4, src=forged(4, 100 * n + i)) / UDP(sport=40041, dport=ARGS.port) /
                 Raw(b"flood") for i in range(100)]
        # The known source's request amid the flood, once the flood has spent the budget
        # that it may spend.
        for packet in flood[:60]:
            wire.send(packet)
        wire.send(ip_of(4) / UDP(sport=40040, dport=ARGS.port) / Raw(b"known"))
        for packet in flood[60:]:
            wire.send(packet)
        answered += any(bytes(f[UDP].payload) == b"known" and f[UDP].dport == 40040
                        for f, _ in wire.replies(ARGS.port, seconds=0.3))
    check(answered >= 18, f"the known source during the flood: {answered} of 20 answered")


CASES = {"budget_known": case_budget_known, "stamp": case_stamp, "stateful": case_stateful, "sessions_full": case_sessions_full, "echo": case_echo,
         "passed": case_passed, "guard": case_guard, "limit": case_limit,
         "budget": case_budget}


class Args:
    pass


ARGS = Args()


def main():
    if len(sys.argv) != 7 or sys.argv[2] not in CASES:
        print(__doc__.strip().splitlines()[3].strip(), file=sys.stderr)
        return 2
    iface, case, ARGS.r4, ARGS.r6, port, ARGS.mode = sys.argv[1:]
    ARGS.port = int(port)
    CASES[case](Wire(iface))
    return 0


if __name__ == "__main__":
    sys.exit(main())
