#!/usr/bin/env python3
"""Sends one UDP datagram over IPv4 with the sender address and port given, whatever they are.

  forge.py SENDER_IP SENDER_PORT TARGET_IP TARGET_PORT TEXT

A raw socket (root) writes the IP and UDP headers itself, so the datagram can name another
host's socket as its sender. The UDP checksum is computed, so the datagram is as sound as one
a socket sends.
"""

import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def datagram(sender_ip, sender_port, target_ip, target_port, payload):
    src, dst = socket.inet_aton(sender_ip), socket.inet_aton(target_ip)
    length = 8 + len(payload)
    pseudo = src + dst + struct.pack("!BBH", 0, socket.IPPROTO_UDP, length)
    udp = struct.pack("!HHHH", sender_port, target_port, length, 0) + payload
    udp_sum = checksum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", udp_sum) + udp[8:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + length, 0x4B56, 0, 64,
                         socket.IPPROTO_UDP, 0, src, dst)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + udp


def main():
    if len(sys.argv) != 6:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    sender_ip, sender_port, target_ip, target_port, text = sys.argv[1:]
    packet = datagram(sender_ip, int(sender_port), target_ip, int(target_port), text.encode())
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as raw:
        raw.sendto(packet, (target_ip, 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
