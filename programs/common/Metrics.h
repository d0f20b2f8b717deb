// The programs' Prometheus endpoint: serves their figures in the Prometheus text exposition
// over HTTP (GET /metrics), serialized by prometheus-cpp, and the helpers that build the
// metric families a program hands it. A program gives a function that reads its own
// counters when a scrape comes (in the endpoint's thread), so its hot paths do no more than
// they did without the endpoint.
#pragma once

#include <prometheus/metric_family.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MetricsListen.h"

namespace kovrin_programs {

using MetricFamilies = std::vector<prometheus::MetricFamily>;
using MetricLabels = std::vector<prometheus::ClientMetric::Label>;

class MetricsEndpoint {
public:
    using Collect = std::function<MetricFamilies()>;

    MetricsEndpoint();
    // Stops serving: its connections are closed and its thread ended.
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Serves collect's families at http://<listenText>/metrics (as parseMetricsListen
    // reads it) from a thread of its own until destroyed: clients that are slow to send or
    // to read hold up no other (a request not in within 5 s is cut, an answer not taken
    // within 10 s), and the destructor returns at once whatever they do. False, with *error
    // set, when the text is bad or the address cannot be bound. Every sample served carries
    // everySample's labels first (the program's source: which host measured it).
    bool start(const char* listenText, Collect collect, std::string* error,
               MetricLabels everySample = {});
    // The TCP port it listens on (the one chosen for port 0); 0 before start.
    unsigned short port() const { return port_; }

private:
    class Server;
    std::unique_ptr<Server> server_;
    unsigned short port_ = 0;
};

// A family of type with its name and help text, and no samples yet.
prometheus::MetricFamily makeFamily(const char* name, const char* help,
                                    prometheus::MetricType type);
// labels with one label more, name=value, after them.
MetricLabels withLabel(MetricLabels labels, const char* name, std::string value);
// One sample of a counter or gauge family.
void addSample(prometheus::MetricFamily& family, const MetricLabels& labels, double value);
// One histogram: cumulative[i] values at or below bounds[i] seconds (ascending, n of them),
// count values in all (the +Inf bucket), their sum in seconds.
void addHistogram(prometheus::MetricFamily& family, const MetricLabels& labels,
                  const double* bounds, const uint64_t* cumulative, int n, uint64_t count,
                  double sum);

// One summary without quantiles: count values, their sum (a mean over any range of time).
void addSummary(prometheus::MetricFamily& family, const MetricLabels& labels, uint64_t count,
                double sum);

// The <name> gauge (kovrin_echo_build_info, kovrin_ping_build_info) that says what this build
// is, as Prometheus's *_build_info convention has it: one sample of value 1 whose labels are
// the project's version and, for each feature, "true" when this build has it, else "false":
// hmac (STAMP's authenticated mode, from libcrypto) and metrics (this endpoint), then the
// program's own features in features (kovrin-echo's xdp).
prometheus::MetricFamily buildInfoFamily(const char* name, const MetricLabels& features = {});

// Puts labels before the labels of every sample of families.
void labelEverySample(MetricFamilies* families, const MetricLabels& labels);

// The text exposition of families, as the endpoint serves it.
std::string metricsText(const MetricFamilies& families);

}  // namespace kovrin_programs
