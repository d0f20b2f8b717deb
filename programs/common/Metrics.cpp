// The Prometheus endpoint and its family builders (Metrics.h).
#include "Metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <prometheus/text_serializer.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "kovrin/stamp_mac.h"

#ifndef KOVRIN_BUILD_VERSION
#define KOVRIN_BUILD_VERSION "unknown"
#endif

namespace kovrin_programs {

namespace {

// A new sample of family with labels, its values still zero.
prometheus::ClientMetric& newSample(prometheus::MetricFamily& family, const MetricLabels& labels) {
    family.metric.emplace_back();
    prometheus::ClientMetric& metric = family.metric.back();
    metric.label = labels;
    return metric;
}

}  // namespace

// The endpoint's HTTP server: one thread that waits with poll on the listening socket, a
// wake-up descriptor and every connection, so that a client that is slow to send its request
// or to read the answer holds no thread and delays no other scrape. What it serves is the
// part of HTTP/1.x a scrape uses: GET or HEAD of /metrics, one answer a connection, closed
// after it.
class MetricsEndpoint::Server {
public:
    // Serves on the listening socket, which it then owns.
    Server(int listening, Collect collect)
        : listening_(listening), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          collect_(std::move(collect)) {}
    ~Server() {
        for (const Connection& c : connections_) close(c.fd);
        close(listening_);
        if (wake_ >= 0) close(wake_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until wakeUp is called.
    void run();
    // Whether it has the descriptor that wakeUp signals (the system may refuse one).
    bool canWake() const { return wake_ >= 0; }
    // Makes run return at once, whatever its connections are doing.
    void wakeUp() const {
        const uint64_t one = 1;
        const ssize_t written = write(wake_, &one, sizeof one);
        (void)written;  // a counter that is already set wakes it just as well
    }

    std::thread thread;

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int fd;
        Clock::time_point since;     // accepted
        Clock::time_point deadline;  // cut when not done by then
        std::string in;              // the request so far
        std::string out;             // the answer, once the request is complete
        size_t sent = 0;
        bool draining = false;  // answered; reading what is left until the client closes
    };

    void acceptAll(Clock::time_point now);
    // Reads, answers, writes or drains as far as the connection allows; false when it is done.
    bool advance(Connection& c, short events, Clock::time_point now);
    std::string answer(const std::string& request);

    int listening_;
    int wake_;
    Collect collect_;
    std::vector<Connection> connections_;
    Clock::time_point acceptPausedUntil_{};
};

namespace {

// A request whose head is not in by then is cut; an answer not taken by then is cut.
constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr auto kAnswerTime = std::chrono::seconds(10);
// What is read of a request: its head (the request line and headers) and no more.
constexpr size_t kMaxRequestBytes = 8192;
// Connections held at once; one more closes the oldest, so that any number of clients that
// connect and stay cannot keep a new scrape out.
constexpr size_t kMaxConnections = 64;

std::string statusAnswer(const char* status, const char* extraHeader) {
    const std::string body = std::string(status) + "\n";
    return std::string("HTTP/1.1 ") + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extraHeader + "Connection: close\r\n\r\n" + body;
}

// Whether the request's Accept-Encoding takes gzip (Prometheus asks for it): a token gzip
// whose quality, if given, is not zero.
bool acceptsGzip(const std::string& request) {
    std::string lower(request.size(), '\0');
    std::transform(request.begin(), request.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t header = lower.find("\naccept-encoding:");
    if (header == std::string::npos) return false;
    const size_t end = lower.find_first_of("\r\n", header + 1);
    std::istringstream value(lower.substr(header + 17, end - header - 17));
    for (std::string item; std::getline(value, item, ',');) {
        item.erase(
            std::remove_if(item.begin(), item.end(), [](char c) { return c == ' ' || c == '\t'; }),
            item.end());
        const size_t semicolon = item.find(';');
        if (item.substr(0, semicolon) != "gzip") continue;
        if (semicolon == std::string::npos) return true;
        const std::string quality = item.substr(semicolon + 1);
        return quality.rfind("q=", 0) != 0 || std::strtod(quality.c_str() + 2, nullptr) > 0;
    }
    return false;
}

// Replaces body with its gzip form (zlib's fastest level: the exposition is repetitive text
// that even that shrinks several times over). False, body unchanged, when zlib fails.
bool compress(std::string* body) {
    z_stream stream = {};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;  // 15 + 16: a window of 2^15 in a gzip wrapper
    std::string out(deflateBound(&stream, static_cast<uLong>(body->size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(body->data());
    stream.avail_in = static_cast<uInt>(body->size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (done) body->swap(out);
    return done;
}

}  // namespace

std::string MetricsEndpoint::Server::answer(const std::string& request) {
    // The request line: METHOD SP TARGET SP HTTP/1.x, then the headers, of which only
    // Accept-Encoding matters here.
    const size_t lineEnd = request.find_first_of("\r\n");
    const std::string line = request.substr(0, lineEnd);
    const size_t firstSpace = line.find(' ');
    const size_t secondSpace =
        firstSpace == std::string::npos ? std::string::npos : line.find(' ', firstSpace + 1);
    if (secondSpace == std::string::npos || line.compare(secondSpace + 1, 7, "HTTP/1.") != 0 ||
        line.find(' ', secondSpace + 1) != std::string::npos)
        return statusAnswer("400 Bad Request", "");
    const std::string method = line.substr(0, firstSpace);
    const std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    if (target.substr(0, target.find('?')) != "/metrics") return statusAnswer("404 Not Found", "");
    if (method != "GET" && method != "HEAD")
        return statusAnswer("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
    std::string body;
    try {
        body = metricsText(collect_());
    } catch (const std::exception&) {
        return statusAnswer("500 Internal Server Error", "");
    }
    const bool gzip = acceptsGzip(request) && compress(&body);
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n" +
        std::string(gzip ? "Content-Encoding: gzip\r\n" : "") +
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return method == "HEAD" ? head : head + body;
}

void MetricsEndpoint::Server::acceptAll(Clock::time_point now) {
    for (;;) {
        const int fd = accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the pending connection stays queued, and
            // accepting waits a moment rather than spinning on a socket that stays ready.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPausedUntil_ = now + std::chrono::milliseconds(100);
            return;  // EAGAIN: none left; a connection already gone: the next one
        }
        if (connections_.size() >= kMaxConnections) {
            auto oldest = connections_.begin();
            for (auto c = connections_.begin(); c != connections_.end(); ++c)
                if (c->since < oldest->since) oldest = c;
            close(oldest->fd);
            connections_.erase(oldest);
        }
        connections_.push_back(Connection{fd, now, now + kRequestTime, {}, {}});
    }
}

bool MetricsEndpoint::Server::advance(Connection& c, short events, Clock::time_point now) {
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && c.out.empty()) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n == 0) return false;  // gone before the request was complete, or drained
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            if (c.draining) continue;
            c.in.append(buffer, static_cast<size_t>(n));
            const size_t end = c.in.find("\r\n\r\n");
            const size_t bareEnd = c.in.find("\n\n");
            if (end == std::string::npos && bareEnd == std::string::npos) {
                if (c.in.size() <= kMaxRequestBytes) continue;
                c.out = statusAnswer("431 Request Header Fields Too Large", "");
            } else {
                c.out = answer(c.in);
            }
            c.in.clear();
            c.deadline = now + kAnswerTime;
            break;
        }
    }
    if (c.out.empty()) return true;
    while (c.sent < c.out.size()) {
        const ssize_t n =
            send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.sent += static_cast<size_t>(n);
    }
    // All sent: end the writing side and read what the client still sends until it closes,
    // for a close with unread data would reset the connection and could lose the answer's
    // tail on its way.
    shutdown(c.fd, SHUT_WR);
    c.out.clear();
    c.out.shrink_to_fit();
    c.draining = true;
    return true;
}

void MetricsEndpoint::Server::run() {
    std::vector<struct pollfd> waits;
    for (;;) {
        const Clock::time_point now = Clock::now();
        waits.clear();
        waits.push_back({wake_, POLLIN, 0});
        const bool accepting = now >= acceptPausedUntil_;
        waits.push_back({accepting ? listening_ : -1, POLLIN, 0});
        Clock::time_point next = accepting ? Clock::time_point::max() : acceptPausedUntil_;
        for (const Connection& c : connections_) {
            waits.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
            next = std::min(next, c.deadline);
        }
        int timeoutMs = -1;  // nothing to wait for but an event
        if (next != Clock::time_point::max())
            timeoutMs = std::max(
                0,
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
        if (poll(waits.data(), waits.size(), timeoutMs) < 0 && errno != EINTR) return;
        if (waits[0].revents != 0) return;
        const Clock::time_point after = Clock::now();
        // Connections in the order polled; the ones done or out of time are closed.
        size_t kept = 0;
        for (size_t i = 0; i < connections_.size(); ++i) {
            Connection& c = connections_[i];
            const short events = waits[i + 2].revents;
            const bool going = (events == 0 || advance(c, events, after)) && after < c.deadline;
            if (!going) {
                close(c.fd);
                continue;
            }
            if (kept != i) connections_[kept] = std::move(c);
            ++kept;
        }
        connections_.resize(kept);
        if ((waits[1].revents & POLLIN) != 0) acceptAll(after);
    }
}

MetricsEndpoint::MetricsEndpoint() = default;

MetricsEndpoint::~MetricsEndpoint() {
    if (server_ == nullptr) return;
    server_->wakeUp();
    server_->thread.join();
}

bool MetricsEndpoint::start(const char* listenText, Collect collect, std::string* error,
                            MetricLabels everySample) {
    if (!everySample.empty())
        collect = [inner = std::move(collect), labels = std::move(everySample)] {
            MetricFamilies families = inner();
            labelEverySample(&families, labels);
            return families;
        };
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
    const auto fail = [&](int number) {
        *error = "cannot listen for metrics on " + listen + ": " + strerror(number);
        return false;
    };
    const int listening = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listening < 0) return fail(errno);
    const int on = 1;
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a restart rebinds
    if (bind(listening, reinterpret_cast<struct sockaddr*>(&address), length) != 0 ||
        ::listen(listening, 128) != 0 ||
        getsockname(listening, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
        const int number = errno;
        close(listening);
        return fail(number);
    }
    auto server = std::make_unique<Server>(listening, std::move(collect));
    if (!server->canWake()) return fail(errno);
    // The server's thread takes none of the stop and reload signals: they are the program's
    // own thread's to handle, and a signal landing on the server would only interrupt its
    // calls. A thread inherits the mask in force when it is made.
    sigset_t stops;
    sigset_t previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    try {
        server->thread = std::thread([s = server.get()] { s->run(); });
    } catch (const std::system_error& e) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return fail(e.code().value());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    server_ = std::move(server);
    port_ = address.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port)
                : ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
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

prometheus::MetricFamily buildInfoFamily(const char* name, const MetricLabels& features) {
    // The library says whether it can compute the HMAC: a build without libcrypto keeps the
    // same interface and refuses every key.
    static const bool hmac = [] {
        const uint8_t key = 0;
        return kovrin::stamp::Mac(&key, 1).valid();
    }();
    prometheus::MetricFamily family =
        makeFamily(name,
                   "What this build is: its version and whether each feature is in it "
                   "(\"true\" or \"false\"); always 1.",
                   prometheus::MetricType::Gauge);
    MetricLabels labels = {
        {"version", KOVRIN_BUILD_VERSION}, {"hmac", hmac ? "true" : "false"}, {"metrics", "true"}};
    labels.insert(labels.end(), features.begin(), features.end());
    addSample(family, labels, 1);
    return family;
}

void labelEverySample(MetricFamilies* families, const MetricLabels& labels) {
    for (prometheus::MetricFamily& family : *families)
        for (prometheus::ClientMetric& metric : family.metric)
            metric.label.insert(metric.label.begin(), labels.begin(), labels.end());
}

std::string metricsText(const MetricFamilies& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace kovrin_programs
