#!/usr/bin/env bash
# A fleet of 32 mesh nodes on one bridge, each probing every other (992 pairs), scraped by one
# real Prometheus with the shipped rules, at the shipped example's intervals:
#   1. clean: every pair has series, no alert fires;
#   2. loss: nftables drops 30 % of host 13's UDP datagrams both ways: its host alert fires
#      within 60 s, and no alert names a healthy host;
#   3. delay: a wirefilter on host 7's link adds 20 ms each way: host 7's row and column of
#      the matrix (kovrin-plot --matrix from that Prometheus) move, no other pair does;
#   4. a host added to every node's file_sd file is probed within 10 s with no agent
#      restarted; removed, its series go within 10 s.
# The matrix picture of the end is left in $KOVRIN_FLEET_PICTURE when that is set.
#
# Hosts are network namespaces n01 to n33 (198.18.28.1 to .33; n33 is the host added in case
# 4), each joined to the bridge of a switch namespace by a veth pair, but host 7, joined
# through a vde hub of its own, a wirefilter and a hub with a tap on the bridge, as
# testbed.sh joins its hosts. Prometheus runs in a namespace of its own (198.18.28.250). Each
# node runs a stateful STAMP reflector (kovrin-echo) and an agent (kovrin-ping) that reads
# its file_sd file, written by kovrin-fleet-sd without the node itself. The source and the
# target label of a host are both its address, so that the rules' host alerts join them.
# No sysctl is raised: 34 addresses on one link are far from the neighbour tables' bounds.
#
# Needs KOVRIN_PING, KOVRIN_ECHO, KOVRIN_PLOT, KOVRIN_FLEET_SD and nft, prometheus; see
# testbed.sh for what else the bed needs and how it skips.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testbed.sh
. "$here/testbed.sh"
: "${KOVRIN_PING:?path of kovrin-ping}" "${KOVRIN_ECHO:?path of kovrin-echo}"
: "${KOVRIN_PLOT:?path of kovrin-plot}" "${KOVRIN_FLEET_SD:?path of kovrin-fleet-sd}"
rules=$here/../../programs/prometheus/kovrin-rules.yml
example=$here/../../programs/examples/prometheus.yml
bed_require
for tool in nft prometheus; do
    command -v "$tool" >/dev/null 2>&1 ||
        bed_skip "'$tool' is missing (Debian: nftables, prometheus; .ci/run installs them)"
done

NODES=32
LOSSY=13
SLOW=7
DELAY_MS=20
NET=198.18.28
PROM=$NET.250
URL=http://$PROM:9090

bed_begin kvfleet
node() { printf 'n%02d' "$1"; }
ns_add() {
    ip netns add "$(bed_ns "$1")" || bed_fail "cannot add namespace $(bed_ns "$1")"
    BED_NAMESPACES+=("$(bed_ns "$1")")
    ip -n "$(bed_ns "$1")" link set lo up
}

# The switch: one bridge.
ns_add sw
ip -n "$(bed_ns sw)" link add br0 type bridge
ip -n "$(bed_ns sw)" link set br0 up

# Host $1 ($2: its name) with address $3 on a veth pair into the bridge.
veth_host() {
    local ns
    ns=$(bed_ns "$2")
    ns_add "$2"
    ip -n "$(bed_ns sw)" link add "p$1" type veth peer name eth0 netns "$ns"
    ip -n "$(bed_ns sw)" link set "p$1" master br0 up
    ip -n "$ns" addr add "$3/24" dev eth0
    ip -n "$ns" link set eth0 up
}

# Host $1 through hub, wirefilter and hub: the wirefilter's options follow.
vde_host() {
    local i=$1 name ns
    shift
    name=$(node "$i")
    ns=$(bed_ns "$name")
    ns_add "$name"
    bed_start "$name" "hub-$name" vde_switch --hub -s "$BED_DIR/hub-$name" -t eth0
    bed_start sw "hub-sw$i" vde_switch --hub -s "$BED_DIR/hub-sw$i" -t "t$i"
    bed_wait_until 5 ip -n "$ns" link show eth0
    bed_wait_until 5 ip -n "$(bed_ns sw)" link show "t$i"
    ip -n "$(bed_ns sw)" link set "t$i" master br0 up
    ip -n "$ns" addr add "$NET.$i/24" dev eth0
    ip -n "$ns" link set eth0 up
    wirefilter_on "$i" "$@"
}

# (Re)starts host $1's wirefilter with the options after it.
wirefilter_on() {
    local i=$1
    shift
    [ -z "${BED_PID[wire$i]:-}" ] || bed_stop "wire$i"
    bed_start sw "wire$i" wirefilter -v "$BED_DIR/hub-$(node "$i"):$BED_DIR/hub-sw$i" "$@"
    bed_wait_until 5 hub_wires "$(node "$i")"
    bed_wait_until 5 hub_wires "sw$i"
}
hub_wires() { [ "$(find "$BED_DIR/hub-$1" -type s ! -name ctl | wc -l)" -eq 1 ]; }

# The fleet's hosts: one line each, its address and its rack.
hosts_list() {
    local i
    for ((i = 1; i <= $1; ++i)); do echo "$NET.$i rack=r$(((i - 1) / 8 + 1))"; done
}

# Writes every node's file_sd file from the list in $BED_DIR/hosts, each without the node.
write_files() {
    local i
    for ((i = 1; i <= NODES; ++i)); do
        mkdir -p "$BED_DIR/sd/$i"
        "$KOVRIN_FLEET_SD" "$BED_DIR/hosts" --leave-out "$NET.$i" --interval 0.25 \
            --output "$BED_DIR/sd/$i/fleet.json"
    done
}

start_node() {
    local i=$1 name
    name=$(node "$i")
    bed_start "$name" "stamp-$name" "$KOVRIN_ECHO" --threads 1 --mode stamp --stateful \
        --source "$NET.$i" 862
}

bed_note "$NODES nodes, a Prometheus, one bridge"
for ((i = 1; i <= NODES + 1; ++i)); do
    if [ "$i" -eq "$SLOW" ]; then
        vde_host "$i"
    else
        veth_host "$i" "$(node "$i")" "$NET.$i"
    fi
done
veth_host 250 prom "$PROM"

hosts_list "$NODES" >"$BED_DIR/hosts"
write_files
for ((i = 1; i <= NODES; ++i)); do start_node "$i"; done
for ((i = 1; i <= NODES; ++i)); do
    bed_wait_for "stamp-$(node "$i")" "^listening port=862 " 5
done
agents=()
for ((i = 1; i <= NODES; ++i)); do
    bed_start "$(node "$i")" "agent-$(node "$i")" "$KOVRIN_PING" -q -c 0 \
        --targets "$BED_DIR/sd/$i/*.json" --source "$NET.$i" --metrics-listen "$NET.$i:9812"
    agents+=("$NET.$i:9812")
done
for ((i = 1; i <= NODES; ++i)); do bed_wait_for "agent-$(node "$i")" "/metrics \\(port " 5; done

# Prometheus at the example's scrape and evaluation intervals, with the rules as shipped.
interval() { sed -n "s/^  $1: *//p" "$example"; }
{
    echo "global:"
    echo "  scrape_interval: $(interval scrape_interval)"
    echo "  evaluation_interval: $(interval evaluation_interval)"
    echo "rule_files:"
    echo "  - $rules"
    echo "scrape_configs:"
    echo "  - job_name: kovrin-ping"
    echo "    static_configs:"
    echo "      - targets:"
    for a in "${agents[@]}"; do echo "          - $a"; done
} >"$BED_DIR/prometheus.yml"
bed_note "Prometheus: scrape and evaluation every $(interval scrape_interval)"
bed_start prom prometheus prometheus --config.file="$BED_DIR/prometheus.yml" \
    --storage.tsdb.path="$BED_DIR/tsdb" --web.listen-address="$PROM:9090" --log.level=warn
check() { bed_exec prom /usr/bin/python3 "$here/fleet.py" "$@"; }

bed_note "1. clean mesh"
check pairs "$URL" $((NODES * (NODES - 1))) 90 || bed_fail "the clean mesh"

bed_note "2. loss: 30 % of $(node $LOSSY)'s datagrams dropped"
loss_start=$SECONDS
bed_exec "$(node $LOSSY)" nft -f - <<'EOF'
table inet kovrin_fleet_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < 30 drop
  }
  chain output {
    type filter hook output priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < 30 drop
  }
}
EOF
check alert "$URL" "$NET.$LOSSY" 60 || bed_fail "the lossy host's alert"
bed_note "the alert fired $((SECONDS - loss_start)) s after the loss began"

bed_note "3. delay: $DELAY_MS ms each way on $(node $SLOW)'s link"
bed_exec prom "$KOVRIN_PLOT" --matrix --prometheus "$URL" -o "$BED_DIR/before.png" \
    --csv "$BED_DIR/before.csv"
wirefilter_on "$SLOW" -d "$DELAY_MS"
check moved "$URL" "$BED_DIR/before.csv" "$NET.$SLOW" "$DELAY_MS" 120 "$KOVRIN_PLOT" ||
    bed_fail "the delayed host's row and column"
bed_exec prom "$KOVRIN_PLOT" --matrix --prometheus "$URL" --sort-by rack \
    -o "$BED_DIR/matrix.png" --title "KOVRIN fleet bed: $NODES nodes, $(node $LOSSY) losing 30 %, $(node $SLOW) $DELAY_MS ms slower each way"
if [ -n "${KOVRIN_FLEET_PICTURE:-}" ]; then cp "$BED_DIR/matrix.png" "$KOVRIN_FLEET_PICTURE"; fi

bed_note "4. $(node $((NODES + 1))) added to every node's file, then removed"
pids_before=$(for ((i = 1; i <= NODES; ++i)); do echo "${BED_PID[agent-$(node "$i")]}"; done)
start_node $((NODES + 1))
bed_wait_for "stamp-$(node $((NODES + 1)))" "^listening port=862 " 5
hosts_list $((NODES + 1)) >"$BED_DIR/hosts"
write_files
check probed 10 "$NET.$((NODES + 1))" yes "${agents[@]}" || bed_fail "the added host"
hosts_list "$NODES" >"$BED_DIR/hosts"
write_files
check probed 10 "$NET.$((NODES + 1))" no "${agents[@]}" || bed_fail "the removed host"
for pid in $pids_before; do kill -0 "$pid" 2>/dev/null || bed_fail "an agent ended"; done
grep -q "\"target\":\"$NET.$((NODES + 1))\"\\|$NET.$((NODES + 1))" "$BED_DIR/agent-n01.log" ||
    bed_fail "the removed target's summary is not in n01's output"
bed_note "fleet: every case held"
