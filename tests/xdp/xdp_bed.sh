# shellcheck shell=bash
# xdp_bed.sh: two network namespaces on a veth pair, for the XDP path's tests and benchmark
# (sourced, not run). The processes, the waits and the teardown are the test bed's
# (tests/testbed/testbed.sh: bed_start, bed_stop, bed_wait_for, bed_exec, bed_down ...).
#
#   r (the reflector): XR_IF, 198.18.31.1/24, 2001:2:0:31::1/64
#   c (the client):    XC_IF, 198.18.31.2/24, 2001:2:0:31::2/64
#
# The client's end carries an XDP program (one that passes every frame, unless told), so that
# its NAPI runs and takes the frames the reflector sends back with XDP_TX (veth drops them
# otherwise). Neighbour entries are static. Names carry "xdp-" and the shell's PID, so runs
# side by side never meet; on any exit the bed ends every process it started by its PID and
# removes the namespaces. Where it cannot be built (not root, no namespaces, no XDP on veth,
# a kovrin-echo built without XDP), it skips (status 77), or fails where
# KOVRIN_TESTBED_REQUIRED=1 (CI).

# shellcheck source=tests/testbed/testbed.sh
source "$(dirname "${BASH_SOURCE[0]}")/../testbed/testbed.sh"

XR4=198.18.31.1
XC4=198.18.31.2
XR6=2001:2:0:31::1
XC6=2001:2:0:31::2
XR_MAC=02:6b:76:00:31:01
XC_MAC=02:6b:76:00:31:02
XR_IF="xr$$"
XC_IF="xc$$"

# Builds the bed. $1: the BPF object holding the program for the client's end, $2 its name
# (default kovrin_echo_pass, which passes every frame).
xdp_bed_up() {
    local object=$1 program=${2:-kovrin_echo_pass} side
    [ "$(id -u)" -eq 0 ] || bed_skip "XDP on a veth pair needs root (namespaces, BPF)"
    command -v ip >/dev/null 2>&1 || bed_skip "'ip' (iproute2) is missing"
    [ -f "$object" ] || bed_skip "no BPF object $object: kovrin-echo was built without XDP"
    bed_begin kv-xdp   # the bed's name: kv-xdp-PID-RANDOM
    for side in r c; do
        ip netns add "$(bed_ns $side)" 2>/dev/null || bed_skip "network namespaces cannot be made here"
        BED_NAMESPACES+=("$(bed_ns $side)")
    done
    ip link add "$XR_IF" netns "$(bed_ns r)" address "$XR_MAC" type veth \
        peer name "$XC_IF" netns "$(bed_ns c)" address "$XC_MAC" ||
        bed_skip "a veth pair cannot be made here"
    for side in r c; do
        bed_exec $side ip link set lo up
        bed_exec $side sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    done
    bed_exec r ip addr add "$XR4/24" dev "$XR_IF"
    bed_exec r ip addr add "$XR6/64" dev "$XR_IF" nodad
    bed_exec c ip addr add "$XC4/24" dev "$XC_IF"
    bed_exec c ip addr add "$XC6/64" dev "$XC_IF" nodad
    bed_exec r ip link set "$XR_IF" up
    bed_exec c ip link set "$XC_IF" up
    bed_exec r ip neigh replace "$XC4" lladdr "$XC_MAC" dev "$XR_IF" nud permanent
    bed_exec r ip neigh replace "$XC6" lladdr "$XC_MAC" dev "$XR_IF" nud permanent
    bed_exec c ip neigh replace "$XR4" lladdr "$XR_MAC" dev "$XC_IF" nud permanent
    bed_exec c ip neigh replace "$XR6" lladdr "$XR_MAC" dev "$XC_IF" nud permanent
    bed_exec c ip link set dev "$XC_IF" xdpdrv object "$object" program "$program" ||
        bed_skip "native XDP cannot be attached to veth here"
}
