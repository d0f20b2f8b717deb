#!/usr/bin/env python3
"""Checks what kovrin-ping reported on the test bed's path against what the path was set to do.

  figures.py rtt  --delay D --jitter V FILE...   round trips against D +/- V ms each way
  figures.py loss --loss P FILE...               replies against P % loss each way
  figures.py once FILE...                        each reply counted once, and only once

FILE is kovrin-ping's standard output. Each figure is printed with its bounds; the exit
status is 0 when all hold, 1 when one does not, 2 for unreadable input.

The path's model: wirefilter delays each datagram by D + U ms, U uniform on [-V, V], each
direction alike and independently, so a round trip is 2D + T with T the sum of two such
variations (a triangular distribution on [-2V, 2V]). On top of that come the hosts' stacks
and the hubs (about 0.3 ms measured here) and wirefilter's millisecond timer (up to half a
millisecond early per direction, measured). The bounds allow BELOW_MS under and ABOVE_MS over
the model for those, plus five standard errors of the sample figure for chance, so a sound
client fails by chance far less than once in ten thousand runs.
"""

import argparse
import math
import os
import re
import sys

BELOW_MS = 1.5
ABOVE_MS = 1.5
CHANCE_SIGMAS = 5.0
# Two-sided chance of failing a sound run on the binomial counts.
LOSS_ALPHA = 1e-4

REPLY = re.compile(r"^\d+ bytes from \S+ port \d+: seq=(\d+) time=([0-9.]+) ms$")
TOTALS = re.compile(r"^(\d+) sent, (\d+) received, (\d+) lost")
SUMMARY = re.compile(r"^round trip min/avg/max = ([0-9.]+)/([0-9.]+)/([0-9.]+) ms, "
                     r"jitter ([0-9.]+) ms$")


class Run:
    """One kovrin-ping run: its per-reply lines and its summary."""

    def __init__(self, path):
        self.path = path
        self.replies = []  # (seq, ms)
        self.sent = self.received = None
        self.summary = None  # (min, avg, max, jitter)
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                if m := REPLY.match(line):
                    self.replies.append((int(m[1]), float(m[2])))
                elif m := TOTALS.match(line):
                    self.sent, self.received = int(m[1]), int(m[2])
                elif m := SUMMARY.match(line):
                    self.summary = tuple(float(x) for x in m.groups())
        if self.sent is None:
            raise ValueError(f"{path}: no summary line (sent, received, lost)")


class Checks:
    def __init__(self):
        self.failed = 0

    def within(self, name, value, low, high, expected=None):
        ok = low <= value <= high
        self.failed += not ok
        shown = "" if expected is None else f" (model {expected:.3f})"
        print(f"{'ok  ' if ok else 'FAIL'} {name} = {value:.3f}{shown}, "
              f"bounds [{low:.3f}, {high:.3f}]")

    def holds(self, name, ok, detail):
        self.failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {detail}")


# ---- The round-trip model: 2D + T, T triangular on [-2V, 2V] ----

def triangular_quantile(q, v):
    a = 2.0 * v
    if a == 0:
        return 0.0
    if q <= 0.5:
        return -a + a * math.sqrt(2.0 * q)
    return a - a * math.sqrt(2.0 * (1.0 - q))


def triangular_density(t, v):
    a = 2.0 * v
    return max(0.0, (a - abs(t)) / (a * a))


def sample_quantile(sorted_values, q):
    """The q-quantile of the sample, interpolated between ranks."""
    pos = q * (len(sorted_values) - 1)
    lo = math.floor(pos)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (pos - lo)


def check_rtt(args, runs, checks):
    d, v = args.delay, args.jitter
    times = sorted(ms for run in runs for _, ms in run.replies)
    n = len(times)
    checks.holds("replies", n >= 20, f"{n} round trips to judge (at least 20)")
    if n < 20:
        return
    centre = 2.0 * d
    spread_sd = 2.0 * v / math.sqrt(6.0)  # standard deviation of T
    # The smallest round trip lies within x of the model's least, 2D - 2V, but for a chance of
    # (1 - x^2 / 8V^2)^n; x is taken where that is 1e-5.
    near = v * math.sqrt(8.0 * (1.0 - 1e-5 ** (1.0 / n)))
    checks.within("min", times[0], centre - 2.0 * v - BELOW_MS,
                  centre - 2.0 * v + near + ABOVE_MS, centre - 2.0 * v)
    for q in (0.1, 0.5, 0.9):
        t = triangular_quantile(q, v)
        density = triangular_density(t, v)
        chance = (CHANCE_SIGMAS * math.sqrt(q * (1 - q) / n) / density) if density > 0 else 0
        checks.within(f"p{round(q * 100)}", sample_quantile(times, q),
                      centre + t - BELOW_MS - chance, centre + t + ABOVE_MS + chance, centre + t)
    chance = CHANCE_SIGMAS * spread_sd / math.sqrt(n)
    checks.within("mean", sum(times) / n, centre - BELOW_MS - chance,
                  centre + ABOVE_MS + chance, centre)
    for run in runs:
        if run.summary is None:
            continue
        _, avg, _, jitter = run.summary
        m = len(run.replies)
        own_mean = sum(ms for _, ms in run.replies) / m
        # The summary's average is over the whole run, as the reply lines are (printed to
        # three decimals each).
        checks.within("summary avg", avg, own_mean - 0.01, own_mean + 0.01,
                      own_mean)
        # Its jitter is the mean absolute deviation over the last 100 round trips: 2V/3 for
        # the model, the millisecond timer adding up to half a millisecond.
        window = min(m, 100)
        mad_sd = 2.0 * v / math.sqrt(18.0)
        chance = CHANCE_SIGMAS * mad_sd / math.sqrt(window)
        checks.within("summary jitter", jitter, max(0.0, 2.0 * v / 3.0 - 0.5 -
                      chance), 2.0 * v / 3.0 + 0.5 + chance, 2.0 * v / 3.0)


# ---- Loss: each request and its reply cross the path once each ----

def binomial_bounds(n, p, alpha):
    """The smallest and largest counts of a Binomial(n, p) with at most alpha/2 beyond each."""
    probabilities = [math.comb(n, k) * p**k * (1 - p)**(n - k) for k in range(n + 1)]
    low, tail = 0, 0.0
    while low < n and tail + probabilities[low] <= alpha / 2:
        tail += probabilities[low]
        low += 1
    high, tail = n, 0.0
    while high > 0 and tail + probabilities[high] <= alpha / 2:
        tail += probabilities[high]
        high -= 1
    return low, high


def check_loss(args, runs, checks):
    sent = sum(run.sent for run in runs)
    received = sum(run.received for run in runs)
    lost = sent - received
    p_lost = 1.0 - (1.0 - args.loss / 100.0) ** 2
    low, high = binomial_bounds(sent, p_lost, LOSS_ALPHA)
    print(f"     {sent} requests, each way {args.loss:g} % loss: a round trip is lost with "
          f"probability {p_lost:.4f}, {sent * p_lost:.1f} expected")
    checks.within("lost", lost, low, high, sent * p_lost)
    check_counted_once(runs, checks)


def check_counted_once(runs, checks):
    """Each reply line names a request of its own, and the summary counts exactly those."""
    wrong = []
    for run in runs:
        seqs = [seq for seq, _ in run.replies]
        if not (len(seqs) == len(set(seqs)) == run.received and run.received <= run.sent):
            wrong.append(f"{os.path.basename(run.path)}: {len(seqs)} reply lines, "
                         f"{len(set(seqs))} sequence numbers, {run.received} received of "
                         f"{run.sent} sent")
    checks.holds("each reply counted once", not wrong,
                 "; ".join(wrong) if wrong else f"in each of {len(runs)} runs")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    rtt = sub.add_parser("rtt")
    rtt.add_argument("--delay", type=float, required=True, help="ms each way")
    rtt.add_argument("--jitter", type=float, default=0.0, help="+/- ms each way")
    loss = sub.add_parser("loss")
    loss.add_argument("--loss", type=float, required=True, help="percent each way")
    once = sub.add_parser("once")
    for p in (rtt, loss, once):
        p.add_argument("files", nargs="+")
    args = parser.parse_args()
    try:
        runs = [Run(path) for path in args.files]
    except (OSError, ValueError) as e:
        print(f"figures.py: {e}", file=sys.stderr)
        return 2
    checks = Checks()
    if args.what == "rtt":
        check_rtt(args, runs, checks)
        check_counted_once(runs, checks)
    elif args.what == "loss":
        check_loss(args, runs, checks)
    else:
        check_counted_once(runs, checks)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
