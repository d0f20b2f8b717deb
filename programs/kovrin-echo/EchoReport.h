// kovrin-echo's counts and its two output lines (ready, totals), as key=value text or as
// one JSON object each.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "EchoOptions.h"
#include "StampMode.h"
#include "XdpPath.h"

namespace kovrin_echo {

// A count that one thread writes and any thread may read while it runs (relaxed: each
// count is exact on its own, a reading of several is not one instant's).
class Counter {
public:
    void add(uint64_t n = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    uint64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

// The DSCP values: the upper six bits of the IPv4 TOS byte or the IPv6 traffic class.
const int DSCP_VALUES = 64;

// What one thread counted for one address family.
struct FamilyCounts {
    Counter in;      // datagrams received
    Counter out;     // replies sent
    Counter guard;   // datagrams the loop guard dropped
    Counter limit;   // replies the per-source limit dropped
    Counter budget;  // replies the overall budget dropped
    Counter empty;   // empty datagrams, which fennow mode does not answer
    Counter failed;  // replies the system refused (and datagrams that cannot be answered)
    Counter dscp[DSCP_VALUES];  // datagrams received with each DSCP (where the system told it)
};

// The sums of FamilyCounts, as plain numbers.
struct FamilyTotals {
    uint64_t in = 0, out = 0, guard = 0, limit = 0, budget = 0, empty = 0, failed = 0;
    uint64_t dscp[DSCP_VALUES] = {};
    FamilyTotals& operator+=(const FamilyCounts& counts);
    FamilyTotals& operator+=(const FamilyTotals& totals);
};

// What one thread counted, per family of the sender (an IPv4-mapped sender counts as IPv4).
// Written by its thread alone; read by any.
struct alignas(64) ThreadCounts {
    FamilyCounts ipv4;
    FamilyCounts ipv6;
    StampCounts stamp;  // STAMP mode's
};

// The sums over counts[0..threads-1]: all, and per family; with the session table's counts
// when stamp is not null.
struct Totals {
    FamilyTotals all, ipv4, ipv6;
    StampTotals stamp;
};
Totals sumCounts(const ThreadCounts* counts, int threads, const StampShared* stamp = nullptr);

// The ready line: the bound port, address, family, threads, mode and limit, with its line
// feed; with --xdp also the interfaces and the XDP mode (xdp=IFACE,... xdp_mode=native|skb).
std::string readyLine(const Options& options, unsigned short port, const char* address);
// The same with the metrics endpoint's port at its end (" metrics_port=N", or
// "metrics_port":N in JSON) when metricsPort is not negative, so that a script that asked
// for port 0 finds it.
std::string readyLine(const Options& options, unsigned short port, const char* address,
                      int metricsPort);

// The totals line over counts[0..threads-1]: the sums, the sums per family and what each
// thread received, with its line feed.
std::string totalsLine(bool json, const ThreadCounts* counts, int threads);
// The same with STAMP mode's counts (STAMP_COUNT_FIELDS: stamp_reflected, ... in the text,
// in JSON a "stamp" object) after them when stamp is not null.
std::string totalsLine(bool json, const ThreadCounts* counts, int threads,
                       const StampShared* stamp);
// The same with the XDP program's counts after them when xdp is not null: xdp_mode (native
// or skb), xdp_clock and xdp_<key> for each of XDP_COUNTER_NAMES (in JSON an "xdp" object of
// the same keys). The sockets' counts stay their own: a datagram the program passed on is
// counted by both, once as passed and once as received.
std::string totalsLine(bool json, const ThreadCounts* counts, int threads, const StampShared* stamp,
                       const XdpTotals* xdp);

}  // namespace kovrin_echo
