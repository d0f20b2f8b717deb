#!/usr/bin/env bash
# The XDP benchmark: kovrin-echo's XDP path (--xdp) beside its socket path with one thread,
# on the same veth pair between two network namespaces (tests/xdp/xdp_bed.sh) and the same
# offered load, in one run, for STAMP (--mode stamp) and echo (--mode echo) with 44-byte
# STAMP session-sender packets:
# offered loads from 20,000 a second up to a flood, each path at each: the replies a second
# answered, the reflector's processor time per reply and how busy that processor was. From
# them: the highest rate each path sustains on one core (95 % answered), the most it answered,
# and the cost per reply compared at the highest load both sustain.
# "The reflector" is one processor: the reflector's veth runs threaded NAPI (its napi thread
# pinned there), and kovrin-echo is pinned there too; its time is that thread's and
# kovrin-echo's (/proc/PID/task/*/schedstat). For the socket path the veth carries a program
# that passes every frame (as the XDP path's does its work there), so that in both runs the
# receive runs in that napi thread rather than in the sender's context. The client's end has
# threaded NAPI on another processor and a sink program that counts the replies and drops
# them (bench/xdp_sink.bpf.c); the load is bench/xdp_load: sender threads with sendmmsg
# (--gso: one segmented send a batch) on processors of their own.
# Goal: the XDP path at most a fifth of the socket path's time per reply, and at least five
# times its rate on one core.
#
#   bench/run-xdp-bench.sh [--seconds S] [--senders N] [--gso] [--smoke]
#
# --smoke: short runs at a small load, to show in CI that the benchmark runs (its figures are
# printed, not judged). Needs root. Environment: KOVRIN_BENCH_BUILD (default build-bench).
# Placement, within the processors the script may run on: the reflector the fourth from the
# last (the last where there are few), the client's napi thread the one below, the senders
# the N below that. The program's own time per run is read from the kernel's BPF statistics
# (kernel.bpf_stats_enabled, on for the run and put back after).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KOVRIN_BENCH_BUILD:-$root/build-bench}
# shellcheck source=bench-common.sh
. "$root/bench/bench-common.sh"
seconds=2
senders=4
gso=0
smoke=0
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --senders) senders=$2; shift 2 ;;
    --gso) gso=1; shift ;;
    --smoke) smoke=1; shift ;;
    *) echo "usage: $0 [--seconds S] [--senders N] [--gso] [--smoke]" >&2; exit 2 ;;
    esac
done
# The offered loads, a second (0: a flood, as fast as the senders can).
loads=(20000 50000 100000 200000 400000 800000 1600000 0)
if [ "$smoke" = 1 ]; then
    seconds=1
    senders=2
    loads=(20000 0)
fi
[ "$(id -u)" -eq 0 ] || { echo "bench: the XDP benchmark needs root (namespaces, BPF)" >&2; exit 1; }

if [ ! -x "$build/bench/xdp_load" ] || [ ! -x "$build/programs/kovrin-echo/kovrin-echo" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOVRIN_BUILD_BENCH=ON \
        -DKOVRIN_BUILD_TESTS=OFF -DKOVRIN_WITH_XDP=ON >/dev/null
    cmake --build "$build" -j4 --target kovrin-echo xdp_load xdp_sink >/dev/null
fi
echo_program=$build/programs/kovrin-echo/kovrin-echo
object=$build/programs/kovrin-echo/bpf/kovrin_echo.bpf.o
sink=$build/bench/xdp_sink.bpf.o
load_program=$build/bench/xdp_load

# shellcheck source=../tests/xdp/xdp_bed.sh
. "$root/tests/xdp/xdp_bed.sh"
xdp_bed_up "$sink" kovrin_bench_sink
trap 'status=$?; restore_stats; (exit $status); bed_down' EXIT

bench_allowed_cpus
count=${#allowed_cpus[@]}
if [ "$count" -lt $((senders + 2)) ]; then
    senders=$((count > 3 ? count - 2 : 1))
fi
# Away from the last processors, which the other benchmarks' servers take.
top=$((count >= senders + 5 ? count - 4 : count - 1))
reflector_cpu=${allowed_cpus[$top]}
client_cpu=${allowed_cpus[$((top > 0 ? top - 1 : 0))]}
first_sender=$((top - 1 - senders))
[ "$first_sender" -ge 0 ] || first_sender=0
sender_cpus=$(bench_cpu_list "$first_sender" "$senders")

# The napi thread of an interface (threaded NAPI on), pinned to a processor.
napi_thread() {
    local iface=$1 pid
    pid=$(ps -eo pid=,comm= | awk -v p="napi/$iface-" '{ if (index($2, substr(p, 1, 15)) == 1) { print $1; exit } }')
    echo "$pid"
}
thread_napi() {
    local side=$1 iface=$2 cpu=$3 pid i
    bed_exec "$side" sh -c "echo 1 > /sys/class/net/$iface/threaded"
    for ((i = 0; i < 50; ++i)); do
        pid=$(napi_thread "$iface")
        [ -n "$pid" ] && break
        sleep 0.05
    done
    [ -n "$pid" ] || bed_fail "no napi thread for $iface (threaded NAPI)"
    taskset -pc "$cpu" "$pid" >/dev/null
    echo "$pid"
}

# The processor time, in nanoseconds, of the processes and threads given (every thread of each).
cpu_ns() {
    local total=0 pid t ns
    for pid in "$@"; do
        for t in /proc/"$pid"/task/*/schedstat; do
            read -r ns _ <"$t" || continue
            total=$((total + ns))
        done
    done
    echo "$total"
}

# The replies the sink has counted: its map summed over the processors.
sink_map=""
sink_count() {
    if [ -z "$sink_map" ]; then
        local prog
        prog=$(bed_exec c ip -d link show dev "$XC_IF" | sed -n 's/.*prog\/xdp id \([0-9]*\).*/\1/p' | head -n 1)
        sink_map=$(bpftool prog show id "$prog" -j | /usr/bin/python3 -c '
import json, subprocess, sys
for m in json.load(sys.stdin)["map_ids"]:
    info = json.loads(subprocess.run(["bpftool", "map", "show", "id", str(m), "-j"],
                                     capture_output=True, text=True).stdout)
    if info.get("name") == "sink_replies":
        print(m)')
    fi
    bpftool map dump id "$sink_map" -j | /usr/bin/python3 -c '
import json, sys
total = 0
for entry in json.load(sys.stdin):
    for value in entry.get("values", []):
        v = value["value"]
        total += int.from_bytes(bytes(int(b, 16) for b in v), "little") if isinstance(v, list) else int(v)
print(total)'
}

now_ns() { date +%s%N; }

# The kernel's count of runs and time in the program attached to the reflector's end:
# "runs nanoseconds" (0 0 without one).
program_stats() {
    local prog
    prog=$(bed_exec r ip -d link show dev "$XR_IF" | sed -n 's/.*prog\/xdp id \([0-9]*\).*/\1/p' | head -n 1)
    [ -n "$prog" ] || { echo "0 0"; return; }
    bpftool prog show id "$prog" -j | /usr/bin/python3 -c '
import json, sys
p = json.load(sys.stdin)
print(p.get("run_cnt", 0), p.get("run_time_ns", 0))'
}
stats_before=$(sysctl -n kernel.bpf_stats_enabled 2>/dev/null || echo 0)
sysctl -qw kernel.bpf_stats_enabled=1 2>/dev/null || true
restore_stats() { sysctl -qw "kernel.bpf_stats_enabled=$stats_before" 2>/dev/null || true; }

# One measurement: the load for seconds+1 s (rate $1; 0: a flood), measured over the last
# seconds; prints "replies_per_second ns_per_reply core_busy offered_per_second
# program_ns_per_run".
measure() {
    local rate=$1 c0 c1 t0 t1 r0 r1 p0 p1 extra=()
    [ "$gso" = 1 ] && extra+=(--gso)
    [ "$rate" -gt 0 ] && extra+=(--rate "$rate")
    bed_exec c "$load_program" --target "$XR4" --port "$port" --threads "$senders" \
        --cpus "$sender_cpus" --seconds "$(echo "$seconds + 1" | bc)" "${extra[@]}" \
        >"$BED_DIR/load.out" 2>&1 &
    local load_pid=$!
    sleep 0.7
    p0=$(program_stats) r0=$(sink_count) c0=$(cpu_ns "${watched[@]}") t0=$(now_ns)
    sleep "$seconds"
    p1=$(program_stats) r1=$(sink_count) c1=$(cpu_ns "${watched[@]}") t1=$(now_ns)
    wait "$load_pid" || bed_fail "the load failed: $(cat "$BED_DIR/load.out")"
    local offered
    offered=$(sed -n 's/.*rate=\([0-9]*\).*/\1/p' "$BED_DIR/load.out")
    awk -v r=$((r1 - r0)) -v c=$((c1 - c0)) -v t=$((t1 - t0)) -v o="$offered" \
        -v pr=$((${p1% *} - ${p0% *})) -v pt=$((${p1#* } - ${p0#* })) 'BEGIN {
        printf "%.0f %.0f %.2f %s %.0f\n", r / (t / 1e9), (r > 0 ? c / r : 0), c / t, o,
               (pr > 0 ? pt / pr : 0) }'
}

declare -A result
for mode in stamp echo; do
    for path in socket xdp; do
        args=(-m "$mode" -t 1 -p 0 --limit 0 --budget 0 --budget-bytes 0)
        if [ "$path" = socket ]; then
            # The largest receive buffer the namespace allows, so that a burst that comes
            # while kovrin-echo waits for the processor its napi thread holds is not lost.
            args+=(--recv-buffer "$(bed_exec r sysctl -n net.core.rmem_max)")
            bed_exec r ip link set dev "$XR_IF" xdpdrv object "$object" program kovrin_echo_pass
        else
            args+=(--xdp "$XR_IF")
        fi
        bed_start r echo taskset -c "$reflector_cpu" "$echo_program" "${args[@]}"
        bed_wait_for echo '^listening' 10
        port=$(sed -n 's/^listening port=\([0-9]*\).*/\1/p' "$BED_DIR/echo.log")
        napi=$(thread_napi r "$XR_IF" "$reflector_cpu")
        [ -n "${client_napi:-}" ] || client_napi=$(thread_napi c "$XC_IF" "$client_cpu")
        watched=("$napi" "${BED_PID[echo]}")
        for rate in "${loads[@]}"; do result[$mode.$path.$rate]=$(measure "$rate"); done
        bed_stop echo
        [ "$path" = socket ] && bed_exec r ip link set dev "$XR_IF" xdpdrv off
        bed_exec r sh -c "echo 0 > /sys/class/net/$XR_IF/threaded" 2>/dev/null || true
    done
done

echo "XDP benchmark: the reflector on processor $reflector_cpu (its napi thread and kovrin-echo), the client's napi thread on $client_cpu, $senders senders on $sender_cpus$([ "$gso" = 1 ] && echo ', segmented sends'), ${seconds} s a measurement"
echo "(offered: what the load sent a second; answered: replies counted at the client; ns/reply: the reflector processor's time per reply; busy: its share of the time; prog: the XDP program's own time per frame, from the kernel's BPF statistics)"
for mode in stamp echo; do
    echo "-- $mode"
    printf '%10s | %10s %10s %8s %5s | %10s %10s %8s %5s %5s | %s\n' offered "socket" answered \
        ns/reply busy xdp answered ns/reply busy prog "cost xdp/socket"
    for rate in "${loads[@]}"; do
        read -r sr sc sb so _ <<<"${result[$mode.socket.$rate]}"
        read -r xr xc xb xo xp <<<"${result[$mode.xdp.$rate]}"
        awk -v rate="$rate" -v sr="$sr" -v sc="$sc" -v sb="$sb" -v so="$so" -v xr="$xr" \
            -v xc="$xc" -v xb="$xb" -v xo="$xo" -v xp="$xp" 'BEGIN {
            printf "%10s | %10d %10d %8d %5.2f | %10d %10d %8d %5.2f %5d | %.3f\n",
                   (rate == 0 ? "flood" : rate), so, sr, sc, sb, xo, xr, xc, xb, xp,
                   (sc > 0 ? xc / sc : 0) }'
    done
    # The rate a core sustains: the most it answered a second at any load (past it, more
    # offered is answered less). The cost: compared at the highest load that both answered
    # at 95 % or more, and at each path's most answered.
    for rate in "${loads[@]}"; do
        read -r sr sc _ so _ <<<"${result[$mode.socket.$rate]}"
        read -r xr xc _ xo xp <<<"${result[$mode.xdp.$rate]}"
        echo "$rate $so $sr $sc $xo $xr $xc $xp"
    done | awk -v m="$mode" '
        { if ($3 > s_peak) { s_peak = $3; s_peak_cost = $4 }
          if ($6 > x_peak) { x_peak = $6; x_peak_offered = $5; x_peak_cost = $7; x_prog = $8 }
          if ($3 >= 0.95 * $2 && $6 >= 0.95 * $5 && $2 >= both) { both = $2; sc = $4; xc = $7 } }
        END {
          rate = s_peak > 0 ? x_peak / s_peak : 0
          printf "%s: most answered on one core: socket %d/s, XDP %d/s (of %d/s offered%s): %.2f times (goal >= 5: %s)\n",
                 m, s_peak, x_peak, x_peak_offered,
                 (x_peak >= 0.95 * x_peak_offered ? ": the load was the limit" : ""), rate,
                 (rate >= 5 ? "met" : "not met")
          cost = sc > 0 ? xc / sc : 0
          printf "%s: cost per reply at %d/s offered (both answer it): socket %d ns, XDP %d ns: %.3f (goal <= 0.20: %s)\n",
                 m, both, sc, xc, cost, (cost > 0 && cost <= 0.2 ? "met" : "not met")
          printf "%s: cost per reply at each path'"'"'s most answered: socket %d ns, XDP %d ns (%d ns of it in the program): %.3f\n",
                 m, s_peak_cost, x_peak_cost, x_prog, (s_peak_cost > 0 ? x_peak_cost / s_peak_cost : 0) }'
done
