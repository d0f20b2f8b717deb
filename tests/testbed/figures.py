#!/usr/bin/env python3
"""Checks what kovrin-ping reported on the test bed's path against what the path was set to do.

  figures.py rtt    --delay D --jitter V FILE       round trips against D +/- V ms each way
  figures.py loss   --loss P FILE                   losses against P % loss each way
  figures.py copies --dup P --server-in N --client-in M FILE
                                                    duplicates against P % each way
  figures.py late   --client-in M FILE              replies after their time-out
  figures.py from   --address TEXT FILE             every request answered, from TEXT

FILE is kovrin-ping's --json-lines output: one object per reply, duplicate, late reply and
time-out, then the summary. Every command also checks the run's accounting: each request
answered once at most, and the summary's counts equal to the events and to what the client's
host took in (--client-in: the kernel's UDP count). Each figure is printed with its bounds; the
exit status is 0 when all hold, 1 when one does not, 2 for unreadable input.

The path's model: wirefilter delays each datagram by D + U ms, U uniform on [-V, V], each
direction alike and independently, so a round trip is 2D + T with T the sum of two such
variations (a triangular distribution on [-2V, 2V]). On top of that come the hosts' stacks
and the hubs (about 0.3 ms measured here) and wirefilter's millisecond timer (up to half a
millisecond early per direction, measured). The bounds allow BELOW_MS under and ABOVE_MS over
the model for those, plus five standard errors of the sample figure for chance, so a sound
client fails by chance far less than once in ten thousand runs. A busy machine's scheduling
waits would add to a few round trips and push the top percent and the spread past these
bounds; testbed.sh runs the bed at real-time priority so that they do not. Copies: wirefilter
sends a copy of a datagram with chance P, and a copy of that copy with chance P again, so a
datagram arrives K times, K geometric with mean 1/(1-P) and variance P/(1-P)^2.
"""

import argparse
import json
import math
import sys

BELOW_MS = 1.5
ABOVE_MS = 1.5
CHANCE_SIGMAS = 5.0
# Two-sided chance of failing a sound run on the binomial counts.
LOSS_ALPHA = 1e-4
# Replies that reach the client's socket while the program is closing it are in the kernel's
# count but not the program's: at most this many (the run ends as soon as the last request is
# answered or timed out, while copies and late replies can still be on the path).
CLOSING_SLACK = 2


class Run:
    """One kovrin-ping run: its events by type, and its summary."""

    def __init__(self, path):
        self.path = path
        self.events = {}
        self.order = []  # (type, seq) in the order printed
        self.summary = None
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                try:
                    event = json.loads(line)
                except json.JSONDecodeError as e:
                    raise ValueError(f"{path}:{number}: not JSON: {e}") from None
                if event.get("type") == "summary":
                    self.summary = event
                else:
                    self.events.setdefault(event["type"], []).append(event)
                    self.order.append((event["type"], event.get("seq")))
        if self.summary is None:
            raise ValueError(f"{path}: no summary object")

    def of(self, kind):
        return self.events.get(kind, [])


class Checks:
    def __init__(self):
        self.failed = 0

    def within(self, name, value, low, high, expected=None):
        ok = low <= value <= high
        self.failed += not ok
        shown = "" if expected is None else f" (model {expected:.3f})"
        print(f"{'ok  ' if ok else 'FAIL'} {name} = {value:.3f}{shown}, "
              f"bounds [{low:.3f}, {high:.3f}]")

    def equal(self, name, value, expected):
        ok = value == expected
        self.failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {name} = {value}, expected {expected}")


# ---- Accounting: what the summary says against the events and the kernel ----

def out_of_order(run):
    """Replies to a request older than one answered before them, from the events' order."""
    count, highest = 0, 0
    for kind, seq in run.order:
        if kind != "reply":
            continue
        if seq < highest:
            count += 1
        highest = max(highest, seq)
    return count


def check_accounting(run, checks, client_in=None):
    s = run.summary
    replies = [e["seq"] for e in run.of("reply")]
    checks.equal("distinct requests among the replies", len(set(replies)), len(replies))
    checks.equal("received", s["received"], len(replies))
    checks.within("received of sent", s["received"], 0, s["sent"])
    checks.equal("lost", s["lost"], s["sent"] - s["received"])
    checks.equal("time-outs", len(run.of("timeout")), s["lost"])
    checks.equal("duplicates", s["duplicates"], len(run.of("duplicate")))
    checks.equal("late", s["late"], len(run.of("late")))
    checks.equal("out of order", s["out_of_order"], out_of_order(run))
    if client_in is not None:
        counted = s["received"] + s["duplicates"] + s["late"]
        checks.within("replies the client's host took in", client_in, counted,
                      counted + CLOSING_SLACK, counted)


# ---- Round trips: 2D + T, T triangular on [-2V, 2V] ----

def triangular_quantile(q, v):
    a = 2.0 * v
    if q <= 0.5:
        return -a + a * math.sqrt(2.0 * q)
    return a - a * math.sqrt(2.0 * (1.0 - q))


def triangular_density(t, v):
    a = 2.0 * v
    return max(0.0, (a - abs(t)) / (a * a)) if a > 0 else 0.0


def sample_quantile(values, q):
    """The q-quantile of the sorted sample, interpolated between ranks."""
    pos = q * (len(values) - 1)
    lo = math.floor(pos)
    hi = min(lo + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (pos - lo)


def check_rtt(args, run, checks):
    d, v = args.delay, args.jitter
    s = run.summary
    times = sorted(e["rtt_ms"] for e in run.of("reply"))
    n = len(times)
    if n < 20:
        checks.within("replies to judge", n, 20, math.inf)
        return
    centre = 2.0 * d
    checks.equal("lost on a path that loses nothing", s["lost"], 0)

    def model_bounds(name, value, q):
        t = triangular_quantile(q, v)
        density = triangular_density(t, v)
        chance = CHANCE_SIGMAS * math.sqrt(q * (1 - q) / n) / density if density > 0 else 0.0
        checks.within(name, value, centre + t - BELOW_MS - chance,
                      centre + t + ABOVE_MS + chance, centre + t)

    # The replies' own round trips against the model.
    # The least lies within x of the model's least, 2D - 2V, but for a chance of
    # (1 - x^2 / 8V^2)^n; x is taken where that is 1e-5.
    near = v * math.sqrt(8.0 * (1.0 - 1e-5 ** (1.0 / n)))
    checks.within("min", times[0], centre - 2.0 * v - BELOW_MS,
                  centre - 2.0 * v + near + ABOVE_MS, centre - 2.0 * v)
    model_bounds("p10 of the replies", sample_quantile(times, 0.1), 0.1)
    sd_t = 2.0 * v / math.sqrt(6.0)
    mean = sum(times) / n
    chance = CHANCE_SIGMAS * sd_t / math.sqrt(n)
    checks.within("mean", mean, centre - BELOW_MS - chance, centre + ABOVE_MS + chance, centre)

    # The summary: its exact figures equal the replies', its percentiles lie at their ranks
    # (within the error it states) and match the model.
    rtt = s["rtt_ms"]
    checks.within("summary min", rtt["min"], times[0] - 1e-3, times[0] + 1e-3, times[0])
    checks.within("summary max", rtt["max"], times[-1] - 1e-3, times[-1] + 1e-3, times[-1])
    checks.within("summary mean", rtt["mean"], mean - 1e-3, mean + 1e-3, mean)
    error = s["percentile_error_percent"] / 100.0
    for q, key in ((0.5, "p50"), (0.9, "p90"), (0.99, "p99")):
        low = times[max(0, math.floor(q * n) - 1)] * (1 - error)
        high = times[min(n - 1, math.ceil(q * n))] * (1 + error)
        checks.within(f"summary {key} at its rank", rtt[key], low, high)
        model_bounds(f"summary {key}", rtt[key], q)
    # The standard deviation (over all n) and the jitter (the mean absolute deviation from
    # their mean of the last 100 round trips, in the order received) equal the replies'.
    sd = math.sqrt(sum((x - mean) ** 2 for x in times) / n)
    checks.within("summary stddev of the replies", rtt["stddev"], sd - 1e-3, sd + 1e-3, sd)
    last = [e["rtt_ms"] for e in run.of("reply")][-100:]
    last_mean = sum(last) / len(last)
    mad = sum(abs(x - last_mean) for x in last) / len(last)
    checks.within("summary jitter of the replies", s["jitter_last_100_ms"], mad - 1e-3,
                  mad + 1e-3, mad)
    # Both against the model: T's standard deviation, 2V/sqrt(6), and mean absolute
    # deviation, 2V/3, widened by the millisecond timer (at most half a millisecond each way)
    # and by chance (a sample sd has about sd / sqrt(2n) of its own).
    chance = CHANCE_SIGMAS * max(sd_t, 0.5) / math.sqrt(2.0 * n)
    checks.within("summary stddev", rtt["stddev"], max(0.0, sd_t - 0.5 - chance),
                  sd_t + 0.5 + chance, sd_t)
    chance = CHANCE_SIGMAS * (2.0 * v / math.sqrt(18.0)) / math.sqrt(len(last))
    checks.within("summary jitter", s["jitter_last_100_ms"],
                  max(0.0, 2.0 * v / 3.0 - 0.5 - chance), 2.0 * v / 3.0 + 0.5 + chance,
                  2.0 * v / 3.0)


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


def check_loss(args, run, checks):
    s = run.summary
    p_lost = 1.0 - (1.0 - args.loss / 100.0) ** 2
    low, high = binomial_bounds(s["sent"], p_lost, LOSS_ALPHA)
    print(f"     {s['sent']} requests, {args.loss:g} % loss each way: a round trip is lost "
          f"with probability {p_lost:.4f}")
    checks.within("lost", s["lost"], low, high, s["sent"] * p_lost)
    checks.equal("duplicates on a path that makes none", s["duplicates"], 0)


# ---- Copies: every copy of a request is answered, every reply may be copied again ----

def check_copies(args, run, checks):
    s = run.summary
    p = args.dup / 100.0

    def copies(name, arrived, sent):
        mean = sent / (1 - p)
        chance = CHANCE_SIGMAS * math.sqrt(sent * p) / (1 - p)
        checks.within(name, arrived, mean - chance, mean + chance, mean)

    copies("request copies the server's host took in", args.server_in, s["sent"])
    # The server answers each copy it takes in; each answer crosses the path as a request did.
    copies("replies the client's host took in", args.client_in, args.server_in)
    checks.within("duplicates counted", s["duplicates"], 1, math.inf)
    checks.within("out of order counted", s["out_of_order"], 1, math.inf)


def check_late(args, run, checks):
    s = run.summary
    checks.within("late replies counted", s["late"], 1, s["lost"])


def check_from(args, run, checks):
    s = run.summary
    checks.equal("received on a path that loses nothing", s["received"], s["sent"])
    senders = sorted({e["from"] for e in run.of("reply")})
    checks.equal("replies from", senders, [args.address])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    rtt = sub.add_parser("rtt")
    rtt.add_argument("--delay", type=float, required=True, help="ms each way")
    rtt.add_argument("--jitter", type=float, default=0.0, help="+/- ms each way")
    loss = sub.add_parser("loss")
    loss.add_argument("--loss", type=float, required=True, help="percent each way")
    dup = sub.add_parser("copies")
    dup.add_argument("--dup", type=float, required=True, help="percent each way")
    dup.add_argument("--server-in", type=int, required=True, help="UDP datagrams taken in")
    late = sub.add_parser("late")
    sender = sub.add_parser("from")
    sender.add_argument("--address", required=True, help="the replies' sender, as text")
    for p in (rtt, loss, dup, late, sender):
        p.add_argument("--client-in", type=int, required=p in (dup, late),
                       help="UDP datagrams the client's host took in")
        p.add_argument("file")
    args = parser.parse_args()
    try:
        run = Run(args.file)
    except (OSError, ValueError, KeyError) as e:
        print(f"figures.py: {e}", file=sys.stderr)
        return 2
    checks = Checks()
    check_accounting(run, checks, args.client_in)
    {"rtt": check_rtt, "loss": check_loss, "copies": check_copies, "late": check_late,
     "from": check_from}[args.what](args, run, checks)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
