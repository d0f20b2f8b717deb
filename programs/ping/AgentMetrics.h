// The agent's figures in Prometheus form: per target (labels target, address, port, family,
// mode) the counts of its requests and replies and a histogram of its round trips.
//
// The histogram's bounds follow the log-linear histogram of the run's figures
// (PingStatistics.h), coarser: 2 bounds per power of two, at 2^e x (1, 1.5) nanoseconds, from
// 2^14 ns (16.384 us) to 2^32 ns (4.295 s), 37 bounds and +Inf. Each bound is a bound of the
// fine histogram too, and each bucket is at most 50 % wider than its lower bound, so
// histogram_quantile() (which interpolates within a bucket) is within 25 % of the round trip
// at that rank between 16 us and 4.3 s. Finer buckets would cost a scrape more than they
// give: each bound is a line of the exposition for every target (1,000 targets at 4 bounds
// per power of two: 82,000 lines, 11 MB, some 150 ms to serve).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#if KOVRIN_HAVE_METRICS
#include "Metrics.h"
#endif

// The number of finite bounds and the bounds in nanoseconds and in seconds.
const int AGENT_RTT_BOUNDS = 37;
const uint64_t* agentRttBoundsNs();
const double* agentRttBoundsSeconds();

// Round trips counted into the buckets above: fixed memory, nothing allocated per add.
class RoundTripBuckets {
public:
    // Counts one round trip of ns nanoseconds.
    void add(uint64_t ns);
    // cumulative[i]: round trips at or below bound i (AGENT_RTT_BOUNDS of them).
    void cumulative(uint64_t* out) const;
    uint64_t count() const { return count_; }
    double sumSeconds() const { return sumNs_ / 1e9; }

private:
    uint64_t buckets_[AGENT_RTT_BOUNDS + 1] = {};  // the last: above every bound
    uint64_t count_ = 0;
    double sumNs_ = 0;
};

// One target's figures as a scrape reads them.
struct AgentTargetFigures {
    std::string target, address, port, family, mode;
    bool up = true;                // probed; false: a target in error (not resolved or opened)
    uint64_t resolveFailures = 0;  // its host's failed look-ups
    std::vector<std::pair<std::string, std::string>> labels;  // its file_sd group's
    uint64_t sent = 0, received = 0, lost = 0, duplicates = 0, late = 0, outOfOrder = 0;
    uint64_t cumulative[AGENT_RTT_BOUNDS] = {};
    uint64_t count = 0;
    double sumSeconds = 0;
    // A STAMP target's own figures (stamp false: none).
    bool stamp = false;
    uint64_t reflectorCumulative[AGENT_RTT_BOUNDS] = {};  // T3 - T2, in the same buckets
    uint64_t reflectorCount = 0;
    double reflectorSumSeconds = 0;
    uint64_t oneWayCount = 0;  // replies; the sums of T2 - T1 and T4 - T3
    double outSumSeconds = 0, backSumSeconds = 0;
    bool synchronized = false;  // every reply so far with both clocks synchronised
    uint64_t lostOut = 0, lostBack = 0, lostUnattributed = 0;
    // First replies whose times cannot be right; resets of the reflector's count.
    uint64_t inconsistent = 0, reflectorResets = 0;
};

// The families of every target's figures:
//   kovrin_ping_requests_sent_total, kovrin_ping_replies_received_total,
//   kovrin_ping_requests_lost_total, kovrin_ping_replies_duplicate_total,
//   kovrin_ping_replies_late_total, kovrin_ping_replies_out_of_order_total,
//   kovrin_ping_round_trip_seconds (histogram) of the targets probed; kovrin_ping_target_up
//   (gauge, 0 for a target in error) and kovrin_ping_resolve_failures_total of every target;
//   the gauge kovrin_ping_targets; for STAMP targets also kovrin_ping_stamp_reflector_seconds
//   (histogram of the reflector's time),
//   kovrin_ping_stamp_one_way_seconds{direction="out"|"back"} (summary: count and sum),
//   kovrin_ping_stamp_clocks_synchronized and kovrin_ping_stamp_lost{direction="out"|"back"|
//   "unattributed"} (gauges), kovrin_ping_stamp_replies_inconsistent_total and
//   kovrin_ping_stamp_reflector_resets_total (counters); and the agent's
//   kovrin_ping_output_lines_dropped_total.
// (In a build with the metrics endpoint only.)
#if KOVRIN_HAVE_METRICS
kovrin_programs::MetricFamilies agentMetrics(const std::vector<AgentTargetFigures>& targets,
                                             uint64_t outputLinesDropped);
#endif
