#!/usr/bin/env bash
# kovrin-echo --xdp on a veth pair (xdp_bed.sh): one case of its tests, as ctest runs them.
#   xdp_reflector.sh CASE     (KOVRIN_ECHO, KOVRIN_PING and KOVRIN_XDP_OBJECT in the environment)
# stamp, stateful, echo: scapy's requests answered by the program, fields and checksums
#   checked (xdp_requests.py), and the totals say the program answered them;
# passed: what the program passes on is answered by the sockets (counted by both);
# sessions-full: stateful, the program's session table filled (bpftool) but for one slot;
# guard-echo, guard-stamp, limit, budget, budget-known (a source with a history keeps its
#   replies through a flood that fills the budget): the protections, with forged senders;
# report: the program's counts in the JSON totals and the metrics (promtool checks them);
# ping: kovrin-ping --stamp against a stateless and a stateful reflector, and in echo mode;
# lifecycle: the program is gone after a stop and after SIGKILL, and a new one attaches;
# refusals: where XDP cannot be had, one line and exit status 1.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xdp_bed.sh
source "$here/xdp_bed.sh"
case_name=${1:?usage: xdp_reflector.sh CASE}
PYTHON=${KOVRIN_PYTHON:-/usr/bin/python3}
"$PYTHON" -c "import scapy.contrib.stamp" 2>/dev/null || bed_skip "scapy is missing (Debian: python3-scapy)"
xdp_bed_up "${KOVRIN_XDP_OBJECT:?}"

# Starts kovrin-echo on the reflector's end with the options given and waits for its ready
# line; its port in PORT.
start_reflector() {
    bed_start r echo "$KOVRIN_ECHO" --xdp "$XR_IF" -t 1 -p 0 "$@"
    bed_wait_for echo '^listening|"event":"listening"' 10
    PORT=$(sed -n 's/^listening port=\([0-9]*\).*/\1/p; s/.*"event":"listening".*"port":\([0-9]*\).*/\1/p' \
        "$BED_DIR/echo.log")
    [ -n "$PORT" ] || bed_fail "no port in the ready line"
}

# Stops it and keeps its totals line in TOTALS.
stop_reflector() {
    bed_stop echo
    TOTALS=$(grep -E '^totals|"event":"totals"' "$BED_DIR/echo.log") || bed_fail "no totals line"
}

# The value of field $1 in the totals.
field() { echo "$TOTALS" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

# Checks that field $1 of the totals compares as $2 $3 (e.g. -ge 5).
expect() {
    local value
    value=$(field "$1")
    [ -n "$value" ] || bed_fail "no $1 in the totals: $TOTALS"
    test "$value" "$2" "$3" || bed_fail "$1=$value, expected $2 $3 ($TOTALS)"
    bed_note "$1=$value ($2 $3)"
}

requests() {
    local mode=$1
    shift
    bed_exec c "$PYTHON" "$here/xdp_requests.py" "$XC_IF" "$1" "$XR4" "$XR6" "$PORT" "$mode" ||
        bed_fail "case $1 failed"
}

# Whether an XDP program is attached to the reflector's end.
attached() { bed_exec r ip -d link show dev "$XR_IF" | grep -q 'prog/xdp'; }

case $case_name in
stamp | stateful)
    extra=()
    [ "$case_name" = stateful ] && extra=(--stateful)
    start_reflector -m stamp "${extra[@]}"
    requests stamp "$case_name"
    stop_reflector
    expect xdp_ipv4_out -ge 3
    expect xdp_ipv6_out -ge 3
    expect out -eq 0
    [ "$case_name" = stateful ] && expect xdp_sessions -eq 6
    ;;
sessions-full)
    start_reflector -m stamp --stateful
    prog=$(bed_exec r ip -d link show dev "$XR_IF" | sed -n 's/.*prog\/xdp id \([0-9]*\).*/\1/p' | head -n 1)
    # The sessions map of the program, filled with live sessions (used now) from forged
    # senders in 2001:db8::/32, all slots but one, in one bpftool batch.
    "$PYTHON" - "$prog" "$BED_DIR/fill" <<'FILL' || bed_fail "cannot fill the session table"
import json, subprocess, sys, time
prog, path = sys.argv[1:]
maps = json.loads(subprocess.run(["bpftool", "prog", "show", "id", prog, "-j"],
                                 capture_output=True, text=True, check=True).stdout)["map_ids"]
for m in maps:
    info = json.loads(subprocess.run(["bpftool", "map", "show", "id", str(m), "-j"],
                                     capture_output=True, text=True, check=True).stdout)
    if info.get("name") == "sessions":
        break
now = time.monotonic_ns().to_bytes(8, "little")
hexes = lambda b: " ".join(f"{x:02x}" for x in b)  # noqa: E731
with open(path, "w") as f:
    for i in range(info["max_entries"] - 1):
        key = bytes([0x20, 0x01, 0x0d, 0xb8]) + bytes(8) + i.to_bytes(4, "big") + bytes(8)
        value = (5).to_bytes(4, "little") + bytes(4) + now
        f.write(f"map update id {m} key hex {hexes(key)} value hex {hexes(value)}\n")
FILL
    bpftool batch file "$BED_DIR/fill" >/dev/null || bed_fail "bpftool could not fill the table"
    requests stamp sessions_full
    stop_reflector
    expect xdp_passed_sessions_full -eq 1
    expect out -eq 1
    expect xdp_ipv4_out -eq 2
    expect xdp_sessions -eq 1
    ;;
echo)
    start_reflector -m echo
    requests echo echo
    stop_reflector
    expect xdp_ipv4_out -eq 4
    expect xdp_ipv6_out -eq 4
    expect out -eq 0
    ;;
passed)
    start_reflector -m stamp
    requests stamp passed
    stop_reflector
    expect xdp_passed_stamp -ge 3      # two with a TLV, TWAMP-Light
    expect xdp_passed_header -ge 1     # IP options
    expect xdp_passed_fragment -ge 1
    expect xdp_passed_checksum -eq 2
    expect out -eq 5                   # what the sockets answered
    expect xdp_ipv4_out -eq 0
    ;;
guard-echo | guard-stamp)
    mode=${case_name#guard-}
    start_reflector -m "$mode"
    requests "$mode" guard
    stop_reflector
    if [ "$mode" = echo ]; then
        expect xdp_dropped_guard -eq 12
        expect xdp_ipv4_out -eq 0
    else
        expect xdp_dropped_reflector_packet -eq 10
        expect xdp_dropped_guard -eq 2
        expect xdp_ipv4_out -eq 1  # the request whose reply came back cut
    fi
    expect out -eq 0
    ;;
limit)
    start_reflector -m echo --limit 5 --limit-prefix4 24
    requests echo limit
    stop_reflector
    expect xdp_dropped_limit -ge 20
    ;;
budget)
    start_reflector -m echo --budget 20
    requests echo budget
    stop_reflector
    expect xdp_dropped_budget -ge 50
    ;;
budget-known)
    start_reflector -m echo --limit 0 --budget 40
    requests echo budget_known
    stop_reflector
    expect xdp_dropped_budget -ge 1000
    ;;
report)
    start_reflector -m echo --json --metrics-listen 127.0.0.1:0
    # The JSON ready line: its port and the metrics port.
    read -r PORT metrics < <("$PYTHON" -c '
import json, sys
line = json.loads(open(sys.argv[1]).readline())
print(line["port"], line["metrics_port"])' "$BED_DIR/echo.log")
    requests echo echo >/dev/null
    bed_exec r "$PYTHON" -c '
import sys, urllib.request
print(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/metrics", timeout=10).read().decode(),
      end="")' "$metrics" >"$BED_DIR/metrics.txt" || bed_fail "no scrape"
    grep -q '^kovrin_echo_xdp_datagrams_sent_total{.*family="ipv4",mode="echo"} 4$' "$BED_DIR/metrics.txt" ||
        bed_fail "no XDP sent count in the metrics: $(grep ^kovrin_echo_xdp "$BED_DIR/metrics.txt")"
    grep -q '^kovrin_echo_xdp_datagrams_passed_total{.*mode="echo",reason="checksum"} 0$' "$BED_DIR/metrics.txt" ||
        bed_fail "no XDP passed count in the metrics"
    grep -q '^kovrin_echo_build_info{.*xdp="true".*} 1$' "$BED_DIR/metrics.txt" ||
        bed_fail "the build information does not say xdp=\"true\""
    if command -v promtool >/dev/null 2>&1; then
        promtool check metrics <"$BED_DIR/metrics.txt" || bed_fail "promtool refuses the metrics"
    fi
    stop_reflector
    "$PYTHON" -c '
import json, sys
records = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
try:
    import jsonschema
    schema = json.load(open(sys.argv[2]))
    for record in records:
        jsonschema.validate(record, schema)
    print("xdp: both records valid against", sys.argv[2])
except ImportError:
    print("xdp: no jsonschema here; the records are not checked against the schema")
totals = [r for r in records if r["event"] == "totals"][0]
x = totals["xdp"]
assert x["mode"] == "native" and x["clock"] == "software", x
assert x["ipv4_out"] == 4 and x["ipv6_out"] == 4 and x["ipv4_in"] == 4, x
assert all(isinstance(v, int) for k, v in x.items() if k not in ("mode", "clock")), x
print("xdp: JSON totals", x)' "$BED_DIR/echo.log" "$here/../../programs/schema/kovrin-echo.schema.json" || bed_fail "the JSON totals lack the XDP counts"
    ;;
ping)
    for extra in "" --stateful; do
        # shellcheck disable=SC2086
        start_reflector -m stamp $extra
        for target in "$XR4" "$XR6"; do
            out=$(bed_exec c timeout 20 "$KOVRIN_PING" --stamp -c 5 -i 0.05 "$target" "$PORT" 2>&1) ||
                bed_fail "kovrin-ping --stamp $target ($extra): $out"
            echo "$out" | grep -q '5 sent, 5 received' || bed_fail "kovrin-ping --stamp $target: $out"
        done
        stop_reflector
        # At least the 5 counted: kovrin-ping --stamp may send its first request twice, to
        # tell a stateful reflector from a stateless one.
        expect xdp_ipv4_out -ge 5
        expect xdp_ipv6_out -ge 5
        [ -n "$extra" ] && expect xdp_sessions -eq 2
    done
    start_reflector -m echo
    out=$(bed_exec c timeout 20 "$KOVRIN_PING" -c 5 -i 0.05 "$XR4:$PORT" 2>&1) ||
        bed_fail "kovrin-ping (echo): $out"
    stop_reflector
    expect xdp_ipv4_out -eq 5
    ;;
lifecycle)
    start_reflector -m stamp
    attached || bed_fail "no XDP program on $XR_IF while kovrin-echo runs"
    stop_reflector
    attached && bed_fail "the XDP program outlived kovrin-echo's stop"
    bed_note "gone after a stop"
    start_reflector -m stamp
    kill -KILL "${BED_PID[echo]}"
    wait "${BED_PID[echo]}" 2>/dev/null
    for ((i = 0; i < 100; ++i)); do attached || break; sleep 0.05; done
    attached && bed_fail "the XDP program outlived SIGKILL"
    bed_note "gone after SIGKILL"
    bed_exec r bpftool net show | grep -q kovrin && bed_fail "bpftool still shows the program"
    start_reflector -m stamp
    requests stamp stamp >/dev/null
    stop_reflector
    expect xdp_ipv4_out -ge 3
    ;;
refusals)
    # Each: the command line, the words its one line must hold.
    run_refused() {
        local words=$1
        shift
        local err status
        err=$(bed_exec r "$@" 2>&1 >/dev/null)
        status=$?
        [ "$status" -eq 1 ] || bed_fail "$*: exit status $status, expected 1 ($err)"
        [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || bed_fail "$*: more than one line: $err"
        echo "$err" | grep -q -- "$words" || bed_fail "$*: '$err' does not say '$words'"
        bed_note "refused: $err"
    }
    run_refused "native mode" "$KOVRIN_ECHO" --xdp lo -p 0
    run_refused "no interface" "$KOVRIN_ECHO" --xdp nosuch0 -p 0
    # An unprivileged user, then one with the capabilities of kovrin-echo-xdp.service, which
    # starts. (Without CAP_PERFMON the verifier takes many seconds to refuse the program.)
    nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    if command -v setpriv >/dev/null 2>&1 && bed_exec r "${nobody[@]}" test -x "$KOVRIN_ECHO"; then
        run_refused "CAP_BPF" "${nobody[@]}" "$KOVRIN_ECHO" --xdp "$XR_IF" -p 0
        caps=+bpf,+net_admin,+perfmon
        bed_start r capable "${nobody[@]}" --inh-caps=$caps --ambient-caps=$caps "$KOVRIN_ECHO" \
            --xdp "$XR_IF" -p 0
        bed_wait_for capable '^listening' 10
        bed_stop capable
        grep -q '^totals.*xdp_mode=native' "$BED_DIR/capable.log" ||
            bed_fail "with CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON: $(cat "$BED_DIR/capable.log")"
        bed_note "CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON are enough"
    else
        bed_note "the unprivileged cases left out: nobody cannot run $KOVRIN_ECHO here"
    fi
    # Another program on the interface already (one attached through netlink).
    bed_exec r ip link set dev "$XR_IF" xdpdrv object "$KOVRIN_XDP_OBJECT" program kovrin_echo_pass
    run_refused "XDP program already" "$KOVRIN_ECHO" --xdp "$XR_IF" -p 0
    bed_exec r ip link set dev "$XR_IF" xdpdrv off
    # The generic mode, when asked, attaches where native does not, and says so.
    bed_start r generic "$KOVRIN_ECHO" --xdp lo --xdp-mode skb -p 0
    bed_wait_for generic 'xdp_mode=skb' 10
    bed_stop generic
    grep -q 'totals.*xdp_mode=skb' "$BED_DIR/generic.log" || bed_fail "no xdp_mode=skb in the totals"
    ;;
*)
    bed_fail "no case $case_name"
    ;;
esac
bed_note "$case_name: passed"
