#!/usr/bin/env bash
# kovrin-ping on host a against an echo server on host b, across a path that delays, jitters,
# loses, duplicates and reorders datagrams: what the client reports must match what the path
# was set to do.
#
#   ping_across_path.sh delay|loss|duplicates fennow|echo
#
# The server is FennowServerTest (fennow) or kovrin-echo sending each datagram back unchanged
# (echo). Needs KOVRIN_PING, FENNOW_SERVER and KOVRIN_ECHO (the programs' paths) in the
# environment; see testbed.sh for what the bed needs and how it skips.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testbed.sh
. "$here/testbed.sh"
: "${KOVRIN_PING:?path of kovrin-ping}" "${FENNOW_SERVER:?path of FennowServerTest}"
: "${KOVRIN_ECHO:?path of kovrin-echo}"
case=${1:?case: delay, loss or duplicates}
server=${2:?server: fennow or echo}
bed_require

# Starts the server on host b; sets port to its port.
start_server() {
    case $server in
    fennow) port=8001 && bed_start_fennow b server "$port" ;;
    echo) port=7 && bed_start_echo b server "$port" --mode echo ;;
    *) bed_fail "unknown server '$server'" ;;
    esac
}

# Runs kovrin-ping on host a with the arguments given, its output in $BED_DIR/$1.out; its exit
# status is checked by the caller (1 when a reply was lost).
ping_from_a() {
    local out=$BED_DIR/$1.out status=0
    shift
    bed_exec a timeout 30 "$KOVRIN_PING" "$@" >"$out" 2>&1 || status=$?
    [ "$status" -le 1 ] || bed_fail "kovrin-ping $* exited with $status: $(tail -n 5 "$out")"
}

case $case in
delay)
    # 10 ms +/- 4 ms each way: round trips from 12 to 28 ms around 20. One request at a
    # time, 150 of them: about 3 s.
    bed_up -d 10+4
    start_server
    ping_from_a run -c 150 -i 0 -W 2 "$BED_B4" "$port"
    grep -q '^150 sent, 150 received, 0 lost' "$BED_DIR/run.out" ||
        bed_fail "a lossless path lost replies: $(grep sent, "$BED_DIR/run.out")"
    python3 "$here/figures.py" rtt --delay 10 --jitter 4 "$BED_DIR/run.out"
    ;;
loss)
    # 10 % loss each way, so 19 % of round trips are lost. Each loss costs the client its
    # whole one-second time-out, so twenty clients side by side send ten requests each: 200
    # requests in about 3 s.
    bed_up -d 1 -l 10
    start_server
    pids=()
    for i in $(seq 20); do
        ping_from_a "run$i" -c 10 -i 0 -W 1 "$BED_B4" "$port" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || bed_fail "a client failed"; done
    python3 "$here/figures.py" loss --loss 10 "$BED_DIR"/run*.out
    ;;
duplicates)
    # 20 % duplicates each way, and reordering (wirefilter's no-FIFO mode) with 5 +/- 4 ms
    # each way: the server answers every copy of a request, so about half again as many
    # replies arrive as were asked for, some after the next request has gone. Each request
    # must still be counted once, and none lost.
    bed_up -d 5+4 -D 20 -N
    start_server
    ping_from_a run -c 150 -i 0 -W 2 "$BED_B4" "$port"
    read -r a_in _ < <(bed_udp_counts a)
    bed_note "host a took in $a_in replies for 150 requests"
    [ "$a_in" -gt 150 ] || bed_fail "the path made no duplicates ($a_in replies)"
    grep -q '^150 sent, 150 received, 0 lost' "$BED_DIR/run.out" ||
        bed_fail "duplicates changed the counts: $(grep sent, "$BED_DIR/run.out")"
    # (The first copy of a reply to arrive is the one timed, so the round trips run short of
    # the delay's model here: no figures are judged.)
    python3 "$here/figures.py" once "$BED_DIR/run.out"
    ;;
*)
    bed_fail "unknown case '$case'"
    ;;
esac
