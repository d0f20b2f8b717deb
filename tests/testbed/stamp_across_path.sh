#!/usr/bin/env bash
# STAMP across a real path: kovrin-ping --stamp on host a against a session-reflector on host
# b, over a path whose two directions differ. The two hosts share one clock, so their one-way
# figures are true ones: kovrin-ping must put the delay and the loss on the right way.
#
#   stamp_across_path.sh [kovrin|scapy|back-stateful|back-stateless]
#
# kovrin (the default: kovrin-echo --mode stamp --stateful) or scapy (tests/stamp/
# scapy_reflector.py --stateful, a peer built on scapy's STAMP classes, for the sender alone):
# the way out (a to b) slower and lossy, the way back faster and without loss.
#
# back-stateful, back-stateless: kovrin-echo --mode stamp with --stateful or without, over a
# path that loses a share of what b sends back and nothing that a sends. A stateful reflector
# counts every request it received, the first one's copy too, so its numbers run one above
# the sender's all the run: the sender knows it counts, and puts the loss on the way back. A
# stateless one answers the two copies of the first request with one number (the sender's):
# the sender cannot tell the directions apart and puts the loss on none.
#
# Needs KOVRIN_PING and KOVRIN_ECHO in the environment; see testbed.sh for what the bed needs
# and how it skips.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testbed.sh
. "$here/testbed.sh"
: "${KOVRIN_PING:?path of kovrin-ping}" "${KOVRIN_ECHO:?path of kovrin-echo}"
case=${1:-kovrin}
case $case in
kovrin | scapy | back-stateful | back-stateless) ;;
*) bed_fail "unknown case '$case'" ;;
esac
bed_require

# The wirefilter's left end is host a's hub: LR is the way out, RL the way back.
port=862
if [ "${case%%-*}" = back ]; then
    out_ms=2 back_ms=2 out_loss=0 back_loss=20 count=200 timeout=0.5
    bed_up -d "LR$out_ms" -d "RL$back_ms" -l "RL$back_loss" -N
else
    out_ms=20 back_ms=5 out_loss=15 back_loss=0 count=300 timeout=1
    bed_up -d "LR$out_ms" -d "RL$back_ms" -l "LR$out_loss" -N
fi
case $case in
kovrin | back-stateful) bed_start_echo b reflector "$port" --mode stamp --stateful ;;
back-stateless) bed_start_echo b reflector "$port" --mode stamp ;;
scapy)
    bed_start b reflector /usr/bin/python3 "$here/../stamp/scapy_reflector.py" --stateful \
        --port "$port" --bind "$BED_B4"
    bed_wait_for reflector "^port=$port\$" 10
    ;;
esac

read -r server_in0 _ < <(bed_udp_counts b)
status=0
bed_exec a timeout 40 "$KOVRIN_PING" --stamp --json -c "$count" -i 0.01 -W "$timeout" "$BED_B4" \
    >"$BED_DIR/run.json" 2>&1 || status=$?
[ "$status" -eq 0 ] || bed_fail "kovrin-ping --stamp exited with $status: $(tail -n 5 "$BED_DIR/run.json")"
read -r server_in _ < <(bed_udp_counts b)
server_in=$((server_in - server_in0))
bed_note "host b took in $server_in datagrams of $count requests (the first twice)"

python3 - "$BED_DIR/run.json" "$case" "$count" "$server_in" "$out_ms" "$back_ms" "$out_loss" \
    "$back_loss" <<'PY'
import json
import sys

path, case, count, server_in, out_ms, back_ms, out_loss, back_loss = sys.argv[1:]
count, server_in = int(count), int(server_in)
out_ms, back_ms, out_loss, back_loss = map(float, (out_ms, back_ms, out_loss, back_loss))
s = json.loads(open(path).read().splitlines()[-1])
failures = []


def check(ok, what):
    print("%s: %s" % ("ok" if ok else "FAIL", what))
    if not ok:
        failures.append(what)


check(s["sent"] == count, "sent %d" % s["sent"])
# What host b did not take in was lost on the way out. The first request goes twice (its copy
# tells a stateful reflector from a stateless one), so host b missed one datagram more than
# the requests lost when just one of the two was lost.
lost_out = count + 1 - server_in
if case.startswith("back-"):
    check(lost_out == 0, "nothing lost on the way out: host b took in %d" % server_in)
    expected = count * back_loss / 100
    check(expected / 2 <= s["lost"] <= expected * 2,
          "the way back lost %d, about %d" % (s["lost"], expected))
    if case == "back-stateful":
        check(s["reflector_numbering"] == "stateful", "numbering %s" % s["reflector_numbering"])
        check(s["loss_out"] == 0, "lost on the way out %s" % s["loss_out"])
        # All but those after the last reply, which no number covers.
        check(s["loss_back"] + s["loss_unattributed"] == s["lost"] and s["loss_unattributed"] <= 5,
              "lost on the way back %s, after the last reply %s, of %d"
              % (s["loss_back"], s["loss_unattributed"], s["lost"]))
    else:
        # Unknown when a reply to one of the first request's copies was lost: still no direction.
        check(s["reflector_numbering"] in ("stateless", "unknown"),
              "numbering %s" % s["reflector_numbering"])
        check(s["loss_out"] is None and s["loss_back"] is None,
              "no direction: out %s, back %s" % (s["loss_out"], s["loss_back"]))
        check(s["loss_unattributed"] == s["lost"], "unattributed %d" % s["loss_unattributed"])
    sys.exit(1 if failures else 0)

# The delay each way: the path's, plus well under a millisecond of the hosts' own.
check(out_ms <= s["out_ms"]["mean"] < out_ms + 1.5, "out mean %.3f ms" % s["out_ms"]["mean"])
check(back_ms <= s["back_ms"]["mean"] < back_ms + 2, "back mean %.3f ms" % s["back_ms"]["mean"])
# (the path's timer lets a datagram go up to about half a millisecond early)
check(out_ms - 1 <= s["out_ms"]["min"], "out min %.3f ms" % s["out_ms"]["min"])
check(back_ms - 1 <= s["back_ms"]["min"], "back min %.3f ms" % s["back_ms"]["min"])
rtt = s["rtt_ms"]["mean"]
check(abs(rtt - (s["out_ms"]["mean"] + s["back_ms"]["mean"])) < 0.01,
      "round trip %.3f ms = out + back" % rtt)
check(s["reflector_ms"]["max"] < 5, "reflector's time at most %.3f ms" % s["reflector_ms"]["max"])
# Loss: nothing on the way back.
check(s["reflector_stateful"], "the reflector counts on its own")
check(s["reflector_numbering"] == "stateful", "numbering %s" % s["reflector_numbering"])
check(s["loss_back"] == 0, "lost on the way back %d" % s["loss_back"])
check(s["loss_out"] <= lost_out <= s["loss_out"] + s["loss_unattributed"] + 1,
      "lost on the way out %d (+%d after the last reply), host b missed %d datagrams"
      % (s["loss_out"], s["loss_unattributed"], lost_out))
check(lost_out - 1 <= s["lost"] <= lost_out, "lost %d in all" % s["lost"])
expected = count * out_loss / 100
check(expected / 2 <= lost_out <= expected * 2, "the path lost %d, about %d" % (lost_out, expected))
check(s["sender_ttl"] == {"min": 64, "max": 64}, "sender TTL %s" % s["sender_ttl"])
sys.exit(1 if failures else 0)
PY
