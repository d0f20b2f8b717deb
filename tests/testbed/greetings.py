#!/usr/bin/env python3
"""Clients of a multi-client server (kovrin-udpserver) on another host, and the greetings
they must get.

  greetings.py --capacity C --clients N [--wait S] SERVER_IP PORT

N clients, each a socket of its own, send one datagram each in turn. After client k's
datagram, the server knows the first min(k + 1, C) clients and greets each of them once:
"HOWDY CLIENT# <i>\\tTOTAL CLIENTS: <n> MESSAGE: <m>\\n" and a zero byte, i its place in the
server's table, n the clients it knows and m the number of that pass (counted from the
first). A client beyond the capacity is greeted never, but its datagram still makes a pass.
After each datagram every socket is read for S seconds (default 0.5). Prints each step
and exits 0 when every client got exactly the greetings expected, 1 otherwise.
"""

import argparse
import select
import socket
import sys
import time


def greeting(client, total, message):
    return f"HOWDY CLIENT# {client}\tTOTAL CLIENTS: {total} MESSAGE: {message}\n\0".encode()


def collect(sockets, seconds):
    """Every datagram each socket receives within the time given, per socket."""
    got = {s: [] for s in sockets}
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select(sockets, [], [], left)
        for s in ready:
            data, _ = s.recvfrom(65535)
            got[s].append(data)
    return got


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--capacity", type=int, required=True)
    parser.add_argument("--clients", type=int, required=True)
    parser.add_argument("--wait", type=float, default=0.5)
    parser.add_argument("server")
    parser.add_argument("port", type=int)
    args = parser.parse_args()
    server = (args.server, args.port)
    clients = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(args.clients)]
    failed = False
    for k, sender in enumerate(clients):
        sender.sendto(f"hello from client {k}\n".encode(), server)
        got = collect(clients, args.wait)
        known = min(k + 1, args.capacity)
        for i, client in enumerate(clients):
            expected = [greeting(i, known, k + 1)] if i < known else []
            ok = got[client] == expected
            failed |= not ok
            print(f"{'ok  ' if ok else 'FAIL'} after client {k}'s datagram, client {i} got "
                  f"{got[client]}" + ("" if ok else f", expected {expected}"))
    for s in clients:
        s.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
