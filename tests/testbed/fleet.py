#!/usr/bin/python3
"""The fleet bed's checks (fleet_mesh.sh), each a command run in the bed's Prometheus
namespace: what the real Prometheus holds (pairs with series, the alerts that fire) and what
the agents serve. Each polls until its condition holds or its time runs out; it prints what
it found, and exits 0 when the condition held, 1 otherwise.

  fleet.py pairs URL N SECONDS            every one of N pairs has series, no alert fires
  fleet.py alert URL HOST SECONDS         HOST's host alert fires; none names another host
  fleet.py moved URL BEFORE.csv HOST MS SECONDS KOVRIN-PLOT
                                          HOST's row and column of the matrix moved up by MS
                                          or more, no other pair by half of it
  fleet.py probed SECONDS TARGET yes|no AGENT:PORT...
                                          every agent serves (yes) or no longer serves (no)
                                          a series of TARGET with replies
"""

import csv
import json
import sys
import time
import urllib.parse
import urllib.request

HOST_LABELS = ("source", "target", "host")


def query(url, expression):
    address = url + "/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    with urllib.request.urlopen(address, timeout=10) as answer:
        doc = json.load(answer)
    if doc.get("status") != "success":
        raise RuntimeError(f"query failed: {doc}")
    return [(r["metric"], float(r["value"][1])) for r in doc["data"]["result"]]


def firing(url):
    return [labels for labels, _ in query(url, 'ALERTS{alertstate="firing"}')]


def poll(seconds, check):
    """Calls check() once a second until it returns a true value or seconds pass; returns
    what it returned last and the seconds it took."""
    start = time.monotonic()
    while True:
        try:
            result = check()
        except (OSError, ValueError, RuntimeError) as error:
            result = None
            print(f"fleet: {error}", file=sys.stderr)
        elapsed = time.monotonic() - start
        if result or elapsed >= seconds:
            return result, elapsed
        time.sleep(1)


def pairs(url, n, seconds):
    def check():
        sent = query(url, "count(kovrin_ping_requests_sent_total)")
        ratios = query(url, "count(kovrin:pair:loss_ratio1m)")
        counts = (int(sent[0][1]) if sent else 0, int(ratios[0][1]) if ratios else 0)
        check.counts = counts
        return counts == (n, n)

    ok, elapsed = poll(seconds, check)
    print(f"pairs: {check.counts[0]} with series, {check.counts[1]} with a loss ratio "
          f"after {elapsed:.0f} s")
    if not ok:
        return 1
    alerts = firing(url)
    print(f"alerts firing on the clean mesh: {alerts}")
    return 0 if not alerts else 1


def alert(url, host, seconds):
    wrong = []

    def check():
        alerts = firing(url)
        for labels in alerts:
            named = {labels[k] for k in HOST_LABELS if k in labels}
            if named - {host}:
                wrong.append(labels)
        return any(labels.get("alertname") in ("KovrinTargetDown", "KovrinSourceBad") and
                   host in (labels.get("target"), labels.get("source")) for labels in alerts)

    ok, elapsed = poll(seconds, check)
    print(f"alert for {host}: {'fired' if ok else 'did not fire'} after {elapsed:.0f} s; "
          f"firing then: {firing(url)}")
    if wrong:
        print(f"alerts naming a healthy host: {wrong}")
    return 0 if ok and not wrong else 1


def read_matrix(path):
    with open(path, encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    column = [name for name in rows[0] if name.startswith("rtt_")][0] if rows else ""
    return {(r["source"], r["target"]): float(r[column]) for r in rows if r[column]}


def moved(url, before_path, host, ms, seconds, plot):
    """Draws the matrix from Prometheus with kovrin-plot until HOST's pairs moved."""
    import subprocess
    import tempfile

    before = read_matrix(before_path)
    hosts = {s for s, _ in before}

    def check():
        with tempfile.TemporaryDirectory() as d:
            result = subprocess.run([plot, "--matrix", "--prometheus", url, "-o", d + "/m.png",
                                     "--csv", d + "/m.csv"], capture_output=True, text=True,
                                    timeout=60)
            if result.returncode != 0:
                raise RuntimeError(result.stderr.strip())
            after = read_matrix(d + "/m.csv")
        rows = [p for p in before if host in p and p in after]
        others = [p for p in before if host not in p and p in after]
        check.slow = [p for p in rows if after[p] - before[p] < ms]
        check.moved = [(p, before[p], after[p]) for p in others if after[p] - before[p] >= ms / 2]
        return not check.slow and len(rows) == 2 * (len(hosts) - 1)

    ok, elapsed = poll(seconds, check)
    print(f"matrix: {host}'s row and column {'moved' if ok else 'did not all move'} by "
          f"{ms} ms or more after {elapsed:.0f} s ({len(check.slow)} pairs short of it); "
          f"other pairs moved by half of it: {check.moved}")
    return 0 if ok and not check.moved else 1


def probed(seconds, target, present, agents):
    def serves(agent):
        with urllib.request.urlopen(f"http://{agent}/metrics", timeout=5) as answer:
            text = answer.read().decode()
        for line in text.splitlines():
            if line.startswith("kovrin_ping_replies_received_total{") and \
                    f'target="{target}"' in line:
                return float(line.rsplit(" ", 1)[1]) > 0 if present else True
        return False

    def check():
        states = [serves(a) for a in agents]
        check.count = sum(states)
        return all(states) if present else not any(states)

    ok, elapsed = poll(seconds, check)
    print(f"{target}: {check.count} of {len(agents)} agents "
          f"{'probe it' if present else 'still have its series'} after {elapsed:.1f} s")
    return 0 if ok else 1


def main(argv):
    command = argv[0]
    if command == "pairs":
        return pairs(argv[1], int(argv[2]), float(argv[3]))
    if command == "alert":
        return alert(argv[1], argv[2], float(argv[3]))
    if command == "moved":
        return moved(argv[1], argv[2], argv[3], float(argv[4]), float(argv[5]), argv[6])
    if command == "probed":
        return probed(float(argv[1]), argv[2], argv[3] == "yes", argv[4:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
