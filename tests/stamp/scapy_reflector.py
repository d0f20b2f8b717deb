#!/usr/bin/python3
"""A small STAMP session-reflector built on scapy's STAMP classes (scapy.contrib.stamp), an
implementation written apart from ours: the peer that kovrin-ping --stamp is checked against.

    scapy_reflector.py [--port P] [--bind ADDRESS] [--stateful] [--drop-out N,M,...] [--drop-back N,...]
                       [--hold MS] [--short 38|41] [--sync] [--count N] [--idle S]
                       [--forge N=KIND,...] [--reset-at N]

Prints "port=<P>" once it listens (port 0: the system's choice), then answers each session-
sender packet: T2 when it read the packet, T3 after holding it --hold milliseconds, the Error
Estimate's S bit as --sync says, the sequence number the sender's (or its own with
--stateful), Sender TTL 64. --drop-out drops the requests of those sender numbers unanswered
(and uncounted: lost on the way out); --drop-back counts them and drops the replies (lost on
the way back). --short 41 or 38 answers as a TWAMP-Light reflector does. --forge puts times that cannot be
right in the replies to those sender numbers: t3-before-t2 (T3 a second before T2), t2-zero
(T2 all zeros), longer (T3 a second after T2, sent at once: longer than the round trip).
--reset-at N starts the stateful counter again from 0 at the first request numbered N, as a
reflector that restarted or lost its session would. Each reply is also
written, as JSON, one line per reply, to standard output: the fields it put in. Ends after
--count replies or --idle seconds (default 20) without a datagram.
"""
import argparse
import json
import select
import socket
import struct
import time

from scapy.contrib.stamp import (ErrorEstimate, STAMPSessionReflectorTestUnauthenticated,
                                 STAMPSessionSenderTestUnauthenticated)

NTP_OFFSET = 2208988800


def ntp(t):
    """scapy's TimeStampField takes seconds since 1900 as a float."""
    return t + NTP_OFFSET


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--stateful", action="store_true")
    parser.add_argument("--drop-out", default="")
    parser.add_argument("--drop-back", default="")
    parser.add_argument("--hold", type=float, default=0.0)
    parser.add_argument("--short", type=int, default=0)
    parser.add_argument("--sync", action="store_true")
    parser.add_argument("--count", type=int, default=0)
    parser.add_argument("--family", default="4")
    parser.add_argument("--idle", type=float, default=20.0)
    parser.add_argument("--bind", default="")
    parser.add_argument("--forge", default="")
    parser.add_argument("--reset-at", type=int, default=-1)
    args = parser.parse_args()
    forge = dict(item.split("=") for item in args.forge.split(",") if item)
    forge = {int(seq): kind for seq, kind in forge.items()}
    for kind in forge.values():
        if kind not in ("t3-before-t2", "t2-zero", "longer"):
            parser.error("unknown --forge kind '%s'" % kind)
    drop_out = {int(x) for x in args.drop_out.split(",") if x}
    drop_back = {int(x) for x in args.drop_back.split(",") if x}

    family = socket.AF_INET6 if args.family == "6" else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    loopback = "::1" if family == socket.AF_INET6 else "127.0.0.1"
    sock.bind((args.bind or loopback, args.port))
    print("port=%d" % sock.getsockname()[1], flush=True)
    own = 0
    answered = 0
    while args.count == 0 or answered < args.count:
        ready, _, _ = select.select([sock], [], [], args.idle)
        if not ready:
            break
        data, sender = sock.recvfrom(65535)
        t2 = time.time()
        # The base alone: scapy 2.5's TLV list cannot be dissected without a parent packet
        # (what follows the base goes back as it came).
        request = STAMPSessionSenderTestUnauthenticated(data[:44])
        if request.seq in drop_out:
            continue
        if request.seq == args.reset_at:
            args.reset_at = -1
            own = 0
        seq = own if args.stateful else request.seq
        own += 1
        if request.seq in drop_back:
            continue
        if args.hold:
            time.sleep(args.hold / 1000.0)
        t3 = time.time()
        kind = forge.get(request.seq)
        if kind == "t3-before-t2":
            t3 = t2 - 1.0
        elif kind == "longer":
            t3 = t2 + 1.0
        error = ErrorEstimate(S=1 if args.sync else 0, Z=0, scale=22, multiplier=50)
        reply = STAMPSessionReflectorTestUnauthenticated(
            seq=seq, ts=ntp(t3), err_estimate=error, ssid=request.ssid,
            ts_rx=0 if kind == "t2-zero" else ntp(t2),
            seq_sender=request.seq, ts_sender=request.ts,
            err_estimate_sender=request.err_estimate, ttl_sender=64)
        # scapy holds a timestamp as a float, which keeps only some 20 bits of the fraction;
        # the sender's timestamp is copied as the bytes it came as, as a reflector must.
        raw = bytearray(bytes(reply))
        raw[28:36] = data[4:12]
        raw = bytes(raw)
        if len(data) > len(raw):
            raw += data[len(raw):]
        if args.short:
            raw = raw[:args.short]
        sock.sendto(raw, sender)
        answered += 1
        print(json.dumps({"seq": seq, "sender_seq": request.seq, "t2": t2, "t3": t3,
                          "hold_ms": (t3 - t2) * 1000.0, "bytes": len(raw),
                          "ssid": request.ssid}), flush=True)


if __name__ == "__main__":
    main()
