# shellcheck shell=bash
# testbed.sh: a real path between two hosts, for the tests in this directory (sourced, not run).
#
# Host a and host b are network namespaces. Each has one Ethernet interface (path-a, path-b):
# a tap device held by a vde hub of its own. A third namespace, p, carries the path: one
# wirefilter joins the two hubs and applies its options (delay with jitter, loss, duplicates,
# reordering) to each direction alike. Neighbour entries are static, so no address
# resolution rides on a lossy path.
#
#   a: 198.18.17.1/24  2001:2:0:17::1/64  fe80::1%path-a  (path-a is interface 3: a spare tap
#                                                           comes first, so the indexes differ)
#   b: 198.18.17.2/24  2001:2:0:17::2/64  fe80::2%path-b  (path-b is interface 2)
#
# Names are unique per run (the namespaces carry the shell's PID and a random part), so runs
# side by side never meet. bed_up installs a trap: on every exit, by error, signal or the end
# of the script, each process the bed started is ended by its PID and the namespaces and
# scratch files are removed. Where the bed cannot be built (not root, no vde2, no tun device,
# no namespaces), bed_require exits with status 77, which ctest reports as skipped (unless
# KOVRIN_TESTBED_REQUIRED=1, as CI sets it: then that is a failure).

BED_A4=198.18.17.1
BED_B4=198.18.17.2
BED_A6=2001:2:0:17::1
BED_B6=2001:2:0:17::2
BED_A_LL=fe80::1
BED_B_LL=fe80::2
BED_A_IF=path-a
BED_B_IF=path-b
BED_SKIP=77

BED_PIDS=()
BED_NAMESPACES=()
BED_DIR=""

# Skips the test, or fails it where KOVRIN_TESTBED_REQUIRED=1 says the bed must run (CI).
bed_skip() {
    if [ "${KOVRIN_TESTBED_REQUIRED:-0}" = 1 ]; then
        echo "FAIL: the bed is required here (KOVRIN_TESTBED_REQUIRED=1), but $*" >&2
        exit 1
    fi
    echo "SKIP: $*" >&2
    exit "$BED_SKIP"
}

bed_fail() {
    echo "FAIL: $*" >&2
    exit 1
}

bed_note() { echo "testbed: $*"; }

# Exits with the skip status, saying why, unless this machine can build the bed.
bed_require() {
    [ "$(id -u)" -eq 0 ] || bed_skip "the path between two hosts needs root (network namespaces)"
    local tool
    for tool in ip vde_switch wirefilter timeout python3; do
        command -v "$tool" >/dev/null 2>&1 ||
            bed_skip "'$tool' is missing (vde2 gives vde_switch and wirefilter; .ci/run installs it)"
    done
    [ -c /dev/net/tun ] || bed_skip "no /dev/net/tun: the hosts' tap interfaces cannot be made"
    local probe="kvbed-probe-$$-$RANDOM"
    ip netns add "$probe" 2>/dev/null || bed_skip "network namespaces cannot be made here"
    ip netns del "$probe"
}

# The namespace of host a, b or p.
bed_ns() { echo "$BED_ID-$1"; }

# Runs a command on host a or b (or p) and returns its status.
bed_exec() {
    local host=$1
    shift
    ip netns exec "$(bed_ns "$host")" "$@"
}

# Ends one process started by the bed: SIGTERM, up to two seconds' grace, then SIGKILL.
bed_end_pid() {
    local pid=$1 i
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 40; ++i)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

bed_down() {
    local status=$? i ns
    # Ignored, not reset: a signal during the teardown must not cut it short, and bash kills
    # itself after the next child exits when an interrupt came while it waited and SIGINT is
    # back at its default.
    trap - EXIT
    trap '' INT TERM HUP
    for ((i = ${#BED_PIDS[@]} - 1; i >= 0; --i)); do bed_end_pid "${BED_PIDS[$i]}"; done
    BED_PIDS=()
    for ns in "${BED_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    BED_NAMESPACES=()
    if [ -n "$BED_DIR" ]; then
        if [ "$status" -ne 0 ] && [ "$status" -ne "$BED_SKIP" ]; then
            # What the processes printed, for the reader of a failed run.
            for log in "$BED_DIR"/*.log; do
                [ -s "$log" ] || continue
                echo "---- $(basename "$log")"
                tail -n 20 "$log"
            done >&2
        fi
        rm -rf "$BED_DIR"
    fi
    exit "$status"
}

# Starts a command in the background on a host, its output in $BED_DIR/<name>.log and its PID
# in BED_PID[name]; the bed ends it on exit. Standard input is a FIFO the process holds open
# itself, so programs with a console on standard input (vde) never see it end.
declare -A BED_PID
bed_start() {
    local host=$1 name=$2
    shift 2
    : >"$BED_DIR/$name.log"   # there before the process starts, for bed_wait_for
    ip netns exec "$(bed_ns "$host")" "$@" <&"$BED_HOLD" >>"$BED_DIR/$name.log" 2>&1 &
    BED_PID[$name]=$!
    BED_PIDS+=($!)
}

# Ends the process started under this name.
bed_stop() {
    local pid=${BED_PID[$1]}
    bed_end_pid "$pid"
    local kept=() p
    for p in "${BED_PIDS[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
    BED_PIDS=("${kept[@]}")
}

# Waits up to $3 seconds until the log of process $1 holds a line matching the extended
# regular expression $2; fails at once when the process has exited.
bed_wait_for() {
    local name=$1 pattern=$2 seconds=$3 i
    for ((i = 0; i < seconds * 20; ++i)); do
        grep -Eq -- "$pattern" "$BED_DIR/$name.log" && return 0
        kill -0 "${BED_PID[$name]}" 2>/dev/null ||
            bed_fail "$name exited before printing /$pattern/: $(tail -n 5 "$BED_DIR/$name.log")"
        sleep 0.05
    done
    bed_fail "$name printed no /$pattern/ within $seconds s"
}

# Waits up to $1 seconds until the command after it succeeds.
bed_wait_until() {
    local seconds=$1 i
    shift
    for ((i = 0; i < seconds * 20; ++i)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    bed_fail "not ready within $seconds s: $*"
}

# Starts the wirefilter between the hubs with the given options, e.g. -d 10+4 -l 5 -D 5 -N,
# and waits until both its ends are plugged in.
bed_path() {
    local host
    bed_start p wirefilter wirefilter -v "$BED_DIR/hub-a:$BED_DIR/hub-b" "$@"
    bed_note "path: wirefilter $*"
    for host in a b; do bed_wait_until 5 bed_hub_wires "$host" 1; done
}

# True when the hub of host $1 has $2 wires plugged in: each shows as a socket beside its
# control socket.
bed_hub_wires() {
    [ "$(find "$BED_DIR/hub-$1" -type s ! -name ctl | wc -l)" -eq "$2" ]
}

# One host: its namespace, its hub holding the tap, addresses and the peer's neighbour entries.
bed_host() {
    local host=$1 ifname=$2 mac=$3 v4=$4 v6=$5 ll=$6 peer_mac=$7 peer_v4=$8 peer_v6=$9
    local peer_ll=${10} ns
    ns=$(bed_ns "$host")
    bed_start "$host" "hub-$host" vde_switch --hub -s "$BED_DIR/hub-$host" -t "$ifname"
    bed_wait_until 5 ip -n "$ns" link show "$ifname"
    bed_wait_until 5 test -S "$BED_DIR/hub-$host/ctl"
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$ifname" address "$mac" addrgenmode none
    ip -n "$ns" link set "$ifname" up
    ip -n "$ns" addr add "$v4/24" dev "$ifname"
    ip -n "$ns" addr add "$v6/64" dev "$ifname" nodad
    ip -n "$ns" addr add "$ll/64" dev "$ifname" nodad
    ip -n "$ns" neigh replace "$peer_v4" lladdr "$peer_mac" dev "$ifname" nud permanent
    ip -n "$ns" neigh replace "$peer_v6" lladdr "$peer_mac" dev "$ifname" nud permanent
    ip -n "$ns" neigh replace "$peer_ll" lladdr "$peer_mac" dev "$ifname" nud permanent
}

# What every bed starts with: its unique name (from $1), with $2 = realtime real-time
# priority, the trap that tears it down on every exit, its scratch folder and the FIFO its
# processes hold as standard input.
bed_begin() {
    BED_ID="$1-$$-$RANDOM"
    # Real-time priority for the script and all it starts (hubs, path, servers, clients), so
    # a busy machine does not add its scheduling waits to the path's delays: each of them
    # sleeps until a datagram or a timer wakes it and then runs at once. Where that is refused
    # the bed runs at ordinary priority and its round trips may carry those waits.
    if [ "${2:-}" = realtime ]; then
        chrt -f -p 10 $$ >/dev/null 2>&1 ||
            bed_note "no real-time priority here: a busy machine's scheduling adds to the delays"
    fi
    trap bed_down EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    BED_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kovrin-testbed.XXXXXX")
    mkfifo "$BED_DIR/hold"
    exec {BED_HOLD}<>"$BED_DIR/hold"   # a writer stays, so no reader ever sees the end
}

# Builds the bed with the path options given (see bed_path). Call bed_require first.
bed_up() {
    bed_begin kvbed realtime
    local host
    for host in a b p; do
        ip netns add "$(bed_ns "$host")" || bed_fail "cannot add namespace $(bed_ns "$host")"
        BED_NAMESPACES+=("$(bed_ns "$host")")
    done
    ip -n "$(bed_ns a)" tuntap add mode tap name spare-a
    bed_host a "$BED_A_IF" 02:00:5e:10:00:01 "$BED_A4" "$BED_A6" "$BED_A_LL" \
        02:00:5e:10:00:02 "$BED_B4" "$BED_B6" "$BED_B_LL"
    bed_host b "$BED_B_IF" 02:00:5e:10:00:02 "$BED_B4" "$BED_B6" "$BED_B_LL" \
        02:00:5e:10:00:01 "$BED_A4" "$BED_A6" "$BED_A_LL"
    bed_path "$@"
}

# ---- Programs on the bed ----

# Host $1's IPv4 address.
bed_ip4() { if [ "$1" = a ]; then echo "$BED_A4"; else echo "$BED_B4"; fi; }

# Starts FennowServerTest on host $1 under the name $2, port $3, and waits until it listens.
bed_start_fennow() {
    bed_start "$1" "$2" "$FENNOW_SERVER" "$3"
    bed_wait_for "$2" "^waiting for a connection in $3\$" 5
}

# Starts kovrin-echo (one thread) on host $1 under the name $2, port $3 and the options after
# it, and waits until it listens (its ready line as text or, with --json, as JSON).
bed_start_echo() {
    local host=$1 name=$2 port=$3
    shift 3
    bed_start "$host" "$name" "$KOVRIN_ECHO" --threads 1 "$@" "$port"
    bed_wait_for "$name" "^listening port=$port |^\\{\"event\":\"listening\",.*\"port\":$port," 5
}

# The UDP datagrams host $1 has delivered to its sockets and sent from them (the kernel's
# counts for the namespace, /proc/net/snmp): "IN OUT".
bed_udp_counts() {
    # shellcheck disable=SC2016  # the program is awk's
    bed_exec "$1" awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ { print $2, $5 }' /proc/net/snmp
}
