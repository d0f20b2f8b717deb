// The Prometheus endpoint and its family builders (Metrics.h).
#include "Metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <sstream>
#include <utility>

namespace kovrin_programs {

namespace {

// Binds a TCP socket of the address to see whether the HTTP server will be able to: the
// server itself says only that it could not, not why. 0 or the error number.
int probeBind(const struct sockaddr* address, socklen_t length) {
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the server binds
    const int error = bind(fd, address, length) == 0 ? 0 : errno;
    close(fd);
    return error;
}

// A new sample of family with labels, its values still zero.
prometheus::ClientMetric& newSample(prometheus::MetricFamily& family, const MetricLabels& labels) {
    family.metric.emplace_back();
    prometheus::ClientMetric& metric = family.metric.back();
    metric.label = labels;
    return metric;
}

}  // namespace

// What the exposer asks for at each scrape: the program's families.
class MetricsEndpoint::Collector : public prometheus::Collectable {
public:
    explicit Collector(MetricsEndpoint::Collect collect) : collect_(std::move(collect)) {}
    MetricFamilies Collect() const override { return collect_(); }

private:
    MetricsEndpoint::Collect collect_;
};

MetricsEndpoint::MetricsEndpoint() = default;
MetricsEndpoint::~MetricsEndpoint() = default;

bool MetricsEndpoint::start(const char* listenText, Collect collect, std::string* error) {
    const std::string listen = parseMetricsListen(listenText, error);
    if (listen.empty()) return false;
    struct sockaddr_storage address;
    memset(&address, 0, sizeof address);
    socklen_t length = 0;
    const size_t colon = listen.rfind(':');
    const auto port = static_cast<uint16_t>(std::stoi(listen.substr(colon + 1)));
    if (listen[0] == '[') {
        auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, listen.substr(1, colon - 2).c_str(), &in6->sin6_addr);
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<struct sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        inet_pton(AF_INET, listen.substr(0, colon).c_str(), &in4->sin_addr);
        length = sizeof *in4;
    }
    const int bindError = probeBind(reinterpret_cast<struct sockaddr*>(&address), length);
    if (bindError != 0) {
        *error = "cannot listen for metrics on " + listen + ": " + strerror(bindError);
        return false;
    }
    // The exposer's threads take none of the stop and reload signals: they are the program's
    // own thread's to handle, and a signal landing on a server thread would only interrupt
    // its calls. The threads inherit the mask in force when they are made.
    sigset_t stops;
    sigset_t previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    struct RestoreMask {
        const sigset_t* mask;
        ~RestoreMask() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&previous};
    try {
        exposer_ = std::make_unique<prometheus::Exposer>(listen, 2);
        collector_ = std::make_shared<Collector>(std::move(collect));
        exposer_->RegisterCollectable(collector_);
        const std::vector<int> ports = exposer_->GetListeningPorts();
        port_ = ports.empty() ? port : static_cast<unsigned short>(ports.front());
    } catch (const std::exception& e) {
        exposer_.reset();
        *error = "cannot listen for metrics on " + listen + ": " + e.what();
        return false;
    }
    return true;
}

prometheus::MetricFamily makeFamily(const char* name, const char* help,
                                    prometheus::MetricType type) {
    prometheus::MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = type;
    return family;
}

MetricLabels withLabel(MetricLabels labels, const char* name, std::string value) {
    labels.push_back({name, std::move(value)});
    return labels;
}

void addSample(prometheus::MetricFamily& family, const MetricLabels& labels, double value) {
    prometheus::ClientMetric& metric = newSample(family, labels);
    if (family.type == prometheus::MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
}

void addHistogram(prometheus::MetricFamily& family, const MetricLabels& labels,
                  const double* bounds, const uint64_t* cumulative, int n, uint64_t count,
                  double sum) {
    prometheus::ClientMetric& metric = newSample(family, labels);
    metric.histogram.sample_count = count;
    metric.histogram.sample_sum = sum;
    metric.histogram.bucket.resize(static_cast<size_t>(n) + 1);
    for (int i = 0; i < n; ++i) {
        metric.histogram.bucket[i].upper_bound = bounds[i];
        metric.histogram.bucket[i].cumulative_count = cumulative[i];
    }
    metric.histogram.bucket[n].upper_bound = std::numeric_limits<double>::infinity();
    metric.histogram.bucket[n].cumulative_count = count;
}

void addSummary(prometheus::MetricFamily& family, const MetricLabels& labels, uint64_t count,
                double sum) {
    prometheus::ClientMetric& metric = newSample(family, labels);
    metric.summary.sample_count = count;
    metric.summary.sample_sum = sum;
}

std::string metricsText(const MetricFamilies& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace kovrin_programs
