#!/usr/bin/env bash
# The loop guard across hosts: one datagram forged on host a, naming a server on one host as
# the sender of a datagram to a server on the other, brings exactly one answer, which the
# named server does not answer. Without the guard the two servers would answer each other
# across the path for as long as they run.
#
#   loop_guard_across_hosts.sh
#
# Needs FENNOW_SERVER (the program's path) in the environment; see testbed.sh for what the bed
# needs and how it skips.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testbed.sh
. "$here/testbed.sh"
: "${FENNOW_SERVER:?path of FennowServerTest}"
bed_require

# 5 ms each way: a loop would make about a hundred exchanges in the one-second window.
WINDOW_S=1
bed_up -d 5
bed_start_fennow a fennow-a 8001
bed_start_fennow b fennow-b 8001

failed=0

# One forged datagram, sent on host a to the server at $2:$3 on host $1, naming the server at
# $5:$6 on host $4 as its sender; then the UDP counts of both hosts over the window. The
# target must take in the datagram and answer once; the named server must take in that
# answer and send nothing.
one_forged_datagram() {
    local target=$1 target_ip=$2 target_port=$3 named=$4 named_ip=$5 named_port=$6 label=$7
    local t_in0 t_out0 n_in0 n_out0 t_in t_out n_in n_out
    read -r t_in0 t_out0 < <(bed_udp_counts "$target")
    read -r n_in0 n_out0 < <(bed_udp_counts "$named")
    bed_exec a python3 "$here/forge.py" "$named_ip" "$named_port" "$target_ip" "$target_port" \
        "one datagram across the path" || bed_fail "$label: the datagram could not be sent"
    sleep "$WINDOW_S"
    read -r t_in t_out < <(bed_udp_counts "$target")
    read -r n_in n_out < <(bed_udp_counts "$named")
    local seen
    seen="target took in $((t_in - t_in0)), sent $((t_out - t_out0)); named took in"
    seen="$seen $((n_in - n_in0)), sent $((n_out - n_out0)) in ${WINDOW_S} s"
    if [ $((t_in - t_in0)) -eq 1 ] && [ $((t_out - t_out0)) -eq 1 ] &&
        [ $((n_in - n_in0)) -eq 1 ] && [ $((n_out - n_out0)) -eq 0 ]; then
        echo "ok   $label: $seen"
    else
        echo "FAIL $label: $seen (expected 1, 1; 1, 0)"
        failed=1
    fi
}

# The datagram stays on host a and the answer crosses the path; then the datagram crosses it
# (its sender's address is host a's own, only the port forged) and the answer comes back.
one_forged_datagram a "$BED_A4" 8001 b "$BED_B4" 8001 \
    "FennowServerTest on a, named sender FennowServerTest on b"
one_forged_datagram b "$BED_B4" 8001 a "$BED_A4" 8001 \
    "FennowServerTest on b, named sender FennowServerTest on a"

[ "$failed" -eq 0 ] || bed_fail "a forged datagram started traffic between the hosts"
