// The agent's metric families and round-trip buckets (AgentMetrics.h).
#include "AgentMetrics.h"

#include <algorithm>

namespace {

struct Bounds {
    uint64_t ns[AGENT_RTT_BOUNDS];
    double seconds[AGENT_RTT_BOUNDS];
    Bounds() {
        int i = 0;
        for (int e = 14; e < 32; ++e)
            for (int half = 0; half < 2; ++half, ++i)
                ns[i] = (uint64_t{1} << e) + half * (uint64_t{1} << (e - 1));
        ns[i] = uint64_t{1} << 32;
        for (i = 0; i < AGENT_RTT_BOUNDS; ++i) seconds[i] = static_cast<double>(ns[i]) / 1e9;
    }
};

const Bounds& bounds() {
    static const Bounds b;
    return b;
}

}  // namespace

const uint64_t* agentRttBoundsNs() { return bounds().ns; }
const double* agentRttBoundsSeconds() { return bounds().seconds; }

void RoundTripBuckets::add(uint64_t ns) {
    const uint64_t* b = bounds().ns;
    buckets_[std::lower_bound(b, b + AGENT_RTT_BOUNDS, ns) - b] += 1;
    ++count_;
    sumNs_ += static_cast<double>(ns);
}

void RoundTripBuckets::cumulative(uint64_t* out) const {
    uint64_t sum = 0;
    for (int i = 0; i < AGENT_RTT_BOUNDS; ++i) out[i] = sum += buckets_[i];
}

// The families, in a build with the metrics endpoint.
#if KOVRIN_HAVE_METRICS

namespace {

using kovrin_programs::MetricLabels;
using kovrin_programs::withLabel;
using prometheus::MetricType;

// The labels of every sample of target t: the agent's own, then those of its group.
MetricLabels targetLabels(const AgentTargetFigures& t) {
    MetricLabels labels = {{"target", t.target},
                           {"address", t.address},
                           {"port", t.port},
                           {"family", t.family},
                           {"mode", t.mode}};
    for (const auto& label : t.labels) labels.push_back({label.first, label.second});
    return labels;
}

}  // namespace

kovrin_programs::MetricFamilies agentMetrics(const std::vector<AgentTargetFigures>& targets,
                                             uint64_t outputLinesDropped) {
    using kovrin_programs::addSample;
    using kovrin_programs::makeFamily;
    struct Count {
        const char* name;
        const char* help;
        uint64_t AgentTargetFigures::*field;
    };
    const Count counts[] = {
        {"kovrin_ping_requests_sent_total", "Requests sent to the target.",
         &AgentTargetFigures::sent},
        {"kovrin_ping_replies_received_total", "First replies to a request within its time-out.",
         &AgentTargetFigures::received},
        {"kovrin_ping_requests_lost_total",
         "Requests without a reply within their time-out (timed out, port unreachable, not "
         "sent).",
         &AgentTargetFigures::lost},
        {"kovrin_ping_replies_duplicate_total", "Further replies to an answered request.",
         &AgentTargetFigures::duplicates},
        {"kovrin_ping_replies_late_total", "Replies after their request's time-out.",
         &AgentTargetFigures::late},
        {"kovrin_ping_replies_out_of_order_total",
         "First replies to a request older than one already answered.",
         &AgentTargetFigures::outOfOrder},
    };
    kovrin_programs::MetricFamilies out;
    out.push_back(kovrin_programs::buildInfoFamily("kovrin_ping_build_info"));
    for (const Count& c : counts) {
        auto family = makeFamily(c.name, c.help, MetricType::Counter);
        family.metric.reserve(targets.size());
        for (const AgentTargetFigures& t : targets)
            if (t.up) addSample(family, targetLabels(t), static_cast<double>(t.*c.field));
        out.push_back(std::move(family));
    }
    auto histogram = makeFamily("kovrin_ping_round_trip_seconds",
                                "Round trips of the first replies within their time-out.",
                                MetricType::Histogram);
    histogram.metric.reserve(targets.size());
    for (const AgentTargetFigures& t : targets)
        if (t.up)
            kovrin_programs::addHistogram(histogram, targetLabels(t), agentRttBoundsSeconds(),
                                          t.cumulative, AGENT_RTT_BOUNDS, t.count, t.sumSeconds);
    out.push_back(std::move(histogram));
    auto reflector = makeFamily("kovrin_ping_stamp_reflector_seconds",
                                "STAMP: the reflector's time from receiving a request to sending "
                                "its reply (T3 - T2).",
                                MetricType::Histogram);
    auto oneWay = makeFamily("kovrin_ping_stamp_one_way_seconds",
                             "STAMP: the one-way delays out (T2 - T1) and back (T4 - T3); true "
                             "only while kovrin_ping_stamp_clocks_synchronized is 1.",
                             MetricType::Summary);
    auto synchronized =
        makeFamily("kovrin_ping_stamp_clocks_synchronized",
                   "STAMP: 1 while every reply had both clocks synchronised.", MetricType::Gauge);
    auto lost = makeFamily("kovrin_ping_stamp_lost",
                           "STAMP: lost requests by direction, from a stateful reflector's "
                           "sequence numbers (those it cannot tell apart, and all of them "
                           "while the reflector is not known to be stateful: unattributed).",
                           MetricType::Gauge);
    const Count stampCounts[] = {
        {"kovrin_ping_stamp_replies_inconsistent_total",
         "STAMP: first replies whose times cannot be right (T2 or T3 no time, T3 before T2, "
         "the reflector's time longer than the round trip): in no figure, not lost.",
         &AgentTargetFigures::inconsistent},
        {"kovrin_ping_stamp_reflector_resets_total",
         "STAMP: times the reflector's count went back (it restarted or lost the session).",
         &AgentTargetFigures::reflectorResets},
    };
    kovrin_programs::MetricFamilies stampCountFamilies;
    for (const Count& c : stampCounts)
        stampCountFamilies.push_back(makeFamily(c.name, c.help, MetricType::Counter));
    for (const AgentTargetFigures& t : targets) {
        if (!t.stamp) continue;
        const MetricLabels labels = targetLabels(t);
        kovrin_programs::addHistogram(reflector, labels, agentRttBoundsSeconds(),
                                      t.reflectorCumulative, AGENT_RTT_BOUNDS, t.reflectorCount,
                                      t.reflectorSumSeconds);
        kovrin_programs::addSummary(oneWay, withLabel(labels, "direction", "out"), t.oneWayCount,
                                    t.outSumSeconds);
        kovrin_programs::addSummary(oneWay, withLabel(labels, "direction", "back"), t.oneWayCount,
                                    t.backSumSeconds);
        addSample(synchronized, labels, t.synchronized ? 1 : 0);
        const struct {
            const char* direction;
            uint64_t count;
        } directions[] = {
            {"out", t.lostOut}, {"back", t.lostBack}, {"unattributed", t.lostUnattributed}};
        for (const auto& d : directions) {
            addSample(lost, withLabel(labels, "direction", d.direction),
                      static_cast<double>(d.count));
        }
        for (size_t i = 0; i < stampCountFamilies.size(); ++i)
            addSample(stampCountFamilies[i], labels, static_cast<double>(t.*stampCounts[i].field));
    }
    if (!reflector.metric.empty()) {
        for (auto* family : {&reflector, &oneWay, &synchronized, &lost})
            out.push_back(std::move(*family));
        for (auto& family : stampCountFamilies) out.push_back(std::move(family));
    }
    auto up = makeFamily("kovrin_ping_target_up",
                         "1 while the target is probed; 0 for a target in error (its host "
                         "cannot be resolved, or its socket or key file cannot be opened).",
                         MetricType::Gauge);
    auto resolveFailures =
        makeFamily("kovrin_ping_resolve_failures_total",
                   "Look-ups of the target's host that failed.", MetricType::Counter);
    for (const AgentTargetFigures& t : targets) {
        addSample(up, targetLabels(t), t.up ? 1 : 0);
        addSample(resolveFailures, targetLabels(t), static_cast<double>(t.resolveFailures));
    }
    out.push_back(std::move(up));
    out.push_back(std::move(resolveFailures));
    auto gauge = makeFamily("kovrin_ping_targets",
                            "Targets the agent has, those in error included "
                            "(kovrin_ping_target_up).",
                            MetricType::Gauge);
    addSample(gauge, {}, static_cast<double>(targets.size()));
    out.push_back(std::move(gauge));
    auto dropped = makeFamily("kovrin_ping_output_lines_dropped_total",
                              "Lines of output dropped because standard output could not take "
                              "them at once.",
                              MetricType::Counter);
    addSample(dropped, {}, static_cast<double>(outputLinesDropped));
    out.push_back(std::move(dropped));
    return out;
}

#endif  // KOVRIN_HAVE_METRICS
