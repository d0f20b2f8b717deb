#!/usr/bin/env bash
# IPv6 across the path: kovrin-ping on host a against kovrin-echo on host b, to b's global
# test address (with and without brackets, and to a reflector bound to it alone) and to its
# link-local address with the scope of a's interface (by name and by index, and to a
# reflector bound to that address with the scope of b's); IPv4 to the same dual-stack
# reflector. Each run must get every reply, from the address it was sent to; the
# reflector's totals must count each request in its family.
#
#   ipv6_across_path.sh
#
# Needs KOVRIN_PING and KOVRIN_ECHO (the programs' paths) in the environment; see testbed.sh
# for what the bed needs and how it skips.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testbed.sh
. "$here/testbed.sh"
: "${KOVRIN_PING:?path of kovrin-ping}" "${KOVRIN_ECHO:?path of kovrin-echo}"
bed_require

bed_up -d 2+1
bed_start_echo b dual 7 --mode echo --json
bed_start_echo b bound 7012 --mode echo --json -6 -b "$BED_B6"
bed_start_echo b link 7013 --mode echo --json -6 -b "$BED_B_LL%$BED_B_IF"
COUNT=20
ll_index=$(bed_exec a cat "/sys/class/net/$BED_A_IF/ifindex")

# Runs kovrin-ping on host a with the options and destination given; every request must be
# answered, from the text $1.
answered_from() {
    local from=$1 status=0
    shift
    bed_exec a timeout 20 "$KOVRIN_PING" --json-lines -c "$COUNT" -i 0 -W 1 "$@" \
        >"$BED_DIR/run.json" 2>"$BED_DIR/run.err" || status=$?
    [ "$status" -eq 0 ] || bed_fail "kovrin-ping $* exited with $status: $(cat "$BED_DIR/run.err")"
    python3 "$here/figures.py" from --address "$from" "$BED_DIR/run.json" >"$BED_DIR/run.check" ||
        bed_fail "kovrin-ping $*: $(grep -v '^ok' "$BED_DIR/run.check")"
    echo "ok   kovrin-ping $*: $COUNT replies from $from"
}

answered_from "$BED_B6" "$BED_B6" 7
answered_from "$BED_B6" "[$BED_B6]" 7
answered_from "$BED_B6" -6 "$BED_B6" 7012
answered_from "$BED_B_LL%$BED_A_IF" "$BED_B_LL%$BED_A_IF" 7
answered_from "$BED_B_LL%$BED_A_IF" "$BED_B_LL%$ll_index" 7
answered_from "$BED_B_LL%$BED_A_IF" -6 "$BED_B_LL%$BED_A_IF" 7013
answered_from "$BED_B4" "$BED_B4" 7

# A scope that names another interface (host a's spare tap, which is down) reaches nothing.
status=0
bed_exec a timeout 20 "$KOVRIN_PING" -c 2 -i 0 -W 0.2 "$BED_B_LL%spare-a" 7 >"$BED_DIR/wrong.out" \
    2>&1 || status=$?
if [ "$status" -eq 0 ] || grep -q 'bytes from' "$BED_DIR/wrong.out"; then
    bed_fail "a reply through the wrong interface: $(cat "$BED_DIR/wrong.out")"
fi
echo "ok   kovrin-ping to $BED_B_LL%spare-a: no reply, exit status $status"

# The reflectors' totals, printed when they stop: four runs over IPv6 and one over IPv4 to
# the dual-stack one, one over IPv6 to each bound one.
bed_stop dual
bed_stop bound
bed_stop link
totals() { grep '"event":"totals"' "$BED_DIR/$1.log"; }
python3 - "$(totals dual)" "$(totals bound)" "$(totals link)" "$COUNT" <<'PY' ||
import json, sys
dual, bound, link = (json.loads(text) for text in sys.argv[1:4])
count = int(sys.argv[4])
failed = False
for name, totals, v6, v4 in (("dual", dual, 4 * count, count), ("bound", bound, count, 0),
                             ("link-local", link, count, 0)):
    for family, expected in (("ipv6", v6), ("ipv4", v4)):
        got = (totals[family]["in"], totals[family]["out"])
        ok = got == (expected, expected)
        failed |= not ok
        print(f"{'ok  ' if ok else 'FAIL'} {name} reflector {family} in, out = {got}, "
              f"expected {expected} each")
sys.exit(1 if failed else 0)
PY
    bed_fail "the reflectors' totals"
