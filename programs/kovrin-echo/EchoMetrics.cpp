// kovrin-echo's metric families (EchoMetrics.h).
#include "EchoMetrics.h"

#include "ProgramCommon.h"

namespace kovrin_echo {

using kovrin_programs::addSample;
using kovrin_programs::makeFamily;
using kovrin_programs::MetricLabels;
using kovrin_programs::withLabel;
using prometheus::MetricType;

namespace {

// The XDP program's counters as metric families, one per kind of XDP_COUNTER_NAMES.
void addXdpMetrics(kovrin_programs::MetricFamilies& out, const Options& options,
                   const XdpTotals& totals) {
    const char* mode = modeName(options.mode);
    struct Kind {
        XdpMetric metric;
        const char* name;
        const char* help;
        const char* label;  // null: none
    };
    const Kind kinds[] = {
        {XdpMetric::Received, "kovrin_echo_xdp_datagrams_received_total",
         "Datagrams to the reflector's port that the XDP program saw, by sender family.", "family"},
        {XdpMetric::Sent, "kovrin_echo_xdp_datagrams_sent_total",
         "Replies the XDP program sent back on the interface, by destination family.", "family"},
        {XdpMetric::Dropped, "kovrin_echo_xdp_datagrams_dropped_total",
         "Datagrams the XDP program dropped: by the loop guard, the per-source limit, the "
         "overall budget, or as another reflector's reply.",
         "reason"},
        {XdpMetric::Passed, "kovrin_echo_xdp_datagrams_passed_total",
         "Datagrams the XDP program passed on to the sockets, by why it did not answer them.",
         "reason"},
        {XdpMetric::SessionsStarted, "kovrin_echo_xdp_stamp_sessions_started_total",
         "STAMP sessions the XDP program started (stateful).", nullptr},
    };
    for (const Kind& kind : kinds) {
        auto family = makeFamily(kind.name, kind.help, MetricType::Counter);
        for (const XdpCounterName& c : XDP_COUNTER_NAMES) {
            if (c.metric != kind.metric) continue;
            // As the sockets' families: family before mode, a reason after it.
            MetricLabels labels = {{"mode", mode}};
            if (kind.metric == XdpMetric::Received || kind.metric == XdpMetric::Sent)
                labels = {{"family", c.label}, {"mode", mode}};
            else if (kind.label != nullptr)
                labels = withLabel(labels, kind.label, c.label);
            addSample(family, labels, static_cast<double>(totals.count[c.counter]));
        }
        out.push_back(std::move(family));
    }
}

}  // namespace

kovrin_programs::MetricFamilies echoMetrics(const Options& options, const ThreadCounts* counts,
                                            int threads, const StampShared* stamp,
                                            const XdpPath* xdp) {
    const Totals totals = sumCounts(counts, threads, stamp);
    const char* mode = modeName(options.mode);
    struct PerFamily {
        const char* name;
        const FamilyTotals* totals;
    };
    const PerFamily families[] = {{"ipv4", &totals.ipv4}, {"ipv6", &totals.ipv6}};

    auto received = makeFamily("kovrin_echo_datagrams_received_total",
                               "Datagrams received, by sender family.", MetricType::Counter);
    auto byDscp = makeFamily("kovrin_echo_datagrams_received_by_dscp_total",
                             "Datagrams received, by the DSCP they carried (where the system "
                             "told it).",
                             MetricType::Counter);
    auto sent = makeFamily("kovrin_echo_datagrams_sent_total",
                           "Replies sent, by destination family.", MetricType::Counter);
    auto dropped = makeFamily("kovrin_echo_datagrams_dropped_total",
                              "Datagrams not answered: by the loop guard, the per-source limit, "
                              "the overall budget, or empty in fennow mode.",
                              MetricType::Counter);
    auto failed = makeFamily("kovrin_echo_send_failures_total",
                             "Replies the system refused to send (and senders that cannot be "
                             "answered, on port 0).",
                             MetricType::Counter);
    for (const PerFamily& f : families) {
        const MetricLabels labels = {{"family", f.name}, {"mode", mode}};
        addSample(received, labels, static_cast<double>(f.totals->in));
        addSample(sent, labels, static_cast<double>(f.totals->out));
        const struct {
            const char* reason;
            uint64_t count;
        } reasons[] = {{"guard", f.totals->guard},
                       {"limit", f.totals->limit},
                       {"budget", f.totals->budget},
                       {"empty", f.totals->empty}};
        for (const auto& r : reasons) {
            addSample(dropped, withLabel(labels, "reason", r.reason), static_cast<double>(r.count));
        }
        addSample(failed, labels, static_cast<double>(f.totals->failed));
        // A DSCP's series appears once a datagram with it came, as a counter that starts.
        for (int dscp = 0; dscp < DSCP_VALUES; ++dscp) {
            if (f.totals->dscp[dscp] == 0) continue;
            addSample(byDscp, withLabel(labels, "dscp", std::to_string(dscp)),
                      static_cast<double>(f.totals->dscp[dscp]));
        }
    }
    auto threadCount = makeFamily(
        "kovrin_echo_threads", "Threads answering, each with its own socket.", MetricType::Gauge);
    addSample(threadCount, {}, threads);
    kovrin_programs::MetricFamilies out;
    out.push_back(kovrin_programs::buildInfoFamily("kovrin_echo_build_info",
                                                   {{"xdp", XdpPath::built() ? "true" : "false"}}));
    for (auto* family : {&received, &byDscp, &sent, &dropped, &failed, &threadCount})
        out.push_back(std::move(*family));
    if (xdp != nullptr && xdp->active()) addXdpMetrics(out, options, xdp->totals());
    if (options.mode != Mode::Stamp) return out;
    // STAMP mode: what became of the test packets, and of the TLVs they carried.
    auto packets = makeFamily("kovrin_echo_stamp_packets_total",
                              "STAMP test packets: reflected, or dropped as malformed, with a bad "
                              "HMAC, as another reflector's reply, as the start of one of its own "
                              "replies, or as a new session its full table refused.",
                              MetricType::Counter);
    const StampTotals& counted = totals.stamp;
    for (size_t i = 0; i < STAMP_COUNT_FIELD_COUNT; ++i) {
        const StampCountField& f = STAMP_COUNT_FIELDS[i];
        if (f.result != nullptr)
            addSample(packets, {{"mode", mode}, {"result", f.result}},
                      static_cast<double>(counted.*f.value));
    }
    auto tlvs = makeFamily("kovrin_echo_stamp_tlvs_returned_total",
                           "Replies with a TLV returned unrecognised (U) or malformed (M).",
                           MetricType::Counter);
    addSample(tlvs, {{"mode", mode}, {"flag", "unrecognized"}},
              static_cast<double>(counted.tlvUnrecognized));
    addSample(tlvs, {{"mode", mode}, {"flag", "malformed"}},
              static_cast<double>(counted.tlvMalformed));
    out.push_back(std::move(packets));
    out.push_back(std::move(tlvs));
    return out;
}

bool startEchoMetrics(kovrin_programs::MetricsEndpoint& endpoint, const Options& options,
                      const ThreadCounts* counts, int threads, FILE* err, const StampShared* stamp,
                      const XdpPath* xdp) {
    if (options.metricsListen == nullptr) return true;
    std::string error;
    if (endpoint.start(options.metricsListen,
                       [&options, counts, threads, stamp, xdp] {
                           return echoMetrics(options, counts, threads, stamp, xdp);
                       },
                       &error,
                       {{"source", options.source.empty() ? kovrin_programs::defaultSourceName()
                                                          : options.source}}))
        return true;
    fprintf(err, "kovrin-echo: %s\n", error.c_str());
    return false;
}

}  // namespace kovrin_echo
