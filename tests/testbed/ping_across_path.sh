#!/usr/bin/env bash
# kovrin-ping on host a against an echo server on host b, across a path that delays, jitters,
# loses, duplicates and reorders datagrams: what the client reports must match what the path
# was set to do.
#
#   ping_across_path.sh delay|loss|duplicates|late fennow|echo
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
case=${1:?case: delay, loss, duplicates or late}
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

# Runs kovrin-ping on host a with --json-lines and the arguments given, its output in
# $BED_DIR/run.json; then sets client_in and server_in to the UDP datagrams hosts a and b
# took in during the run.
ping_from_a() {
    local status=0 client_in0 server_in0
    read -r client_in0 _ < <(bed_udp_counts a)
    read -r server_in0 _ < <(bed_udp_counts b)
    bed_exec a timeout 30 "$KOVRIN_PING" --json-lines "$@" >"$BED_DIR/run.json" 2>&1 ||
        status=$?
    [ "$status" -eq 0 ] ||
        bed_fail "kovrin-ping $* exited with $status: $(tail -n 5 "$BED_DIR/run.json")"
    read -r client_in _ < <(bed_udp_counts a)
    read -r server_in _ < <(bed_udp_counts b)
    client_in=$((client_in - client_in0)) server_in=$((server_in - server_in0))
    bed_note "host b took in $server_in datagrams, host a $client_in"
}

figures() { python3 "$here/figures.py" "$@" "$BED_DIR/run.json"; }

case $case in
delay)
    # 10 ms +/- 4 ms each way: round trips from 12 to 28 ms around 20. One request at a
    # time, 150 of them: about 3 s.
    bed_up -d 10+4
    start_server
    ping_from_a -c 150 -i 0 -W 2 "$BED_B4" "$port"
    figures rtt --delay 10 --jitter 4 --client-in "$client_in"
    ;;
loss)
    # 10 % loss each way, so 19 % of round trips are lost: 1000 requests, 32 in flight, each
    # given 0.1 s (round trips are about 2.3 ms): under a second.
    bed_up -d 1 -l 10
    start_server
    ping_from_a -c 1000 -i 0 --window 32 -W 0.1 "$BED_B4" "$port"
    figures loss --loss 10 --client-in "$client_in"
    ;;
duplicates)
    # 20 % duplicates each way, and reordering (wirefilter's no-FIFO mode) with 5 +/- 4 ms
    # each way and 8 requests in flight: the server answers every copy of a request, so
    # about half again as many replies arrive as were asked for, many out of order. Each
    # request must be counted once, each copy as a duplicate, none lost.
    bed_up -d 5+4 -D 20 -N
    start_server
    ping_from_a -c 300 -i 0 --window 8 -W 1 "$BED_B4" "$port"
    figures copies --dup 20 --server-in "$server_in" --client-in "$client_in"
    ;;
late)
    # 20 +/- 15 ms each way (round trips from 10 to 70 ms) and a time-out of 40 ms: about
    # half the replies come after it, each counted as lost and as late, never as received.
    # (No-FIFO, so that each datagram keeps its own delay: in order, one held back holds back
    # those behind it.)
    bed_up -d 20+15 -N
    start_server
    ping_from_a -c 100 -i 0 --window 8 -W 0.04 "$BED_B4" "$port"
    figures late --client-in "$client_in"
    ;;
*)
    bed_fail "unknown case '$case'"
    ;;
esac
