// The programs' Prometheus endpoint: the listen address it accepts, what it serves over HTTP,
// kovrin-echo's families read from its threads' counters, and promtool's verdict on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EchoMetrics.h"
#include "Metrics.h"
#include "MetricsScrape.h"

namespace {

using kovrin_programs::MetricsEndpoint;
using SteadyClock = std::chrono::steady_clock;

// A TCP connection to the loopback address of family at port; -1 when it cannot be made.
int connectLoopback(int family, unsigned short port) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_storage to = {};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<struct sockaddr_in*>(&to);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in4;
    }
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&to), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends request on fd and reads until the server closes or timeoutMs passes: the answer, and
// in *closed whether the server closed (false: the time ran out).
std::string exchange(int fd, const std::string& request, int timeoutMs, bool* closed = nullptr) {
    if (!request.empty() && send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
    const auto until = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::string answer;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
        struct pollfd wait = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            return answer;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    if (closed != nullptr) *closed = false;
    return answer;
}

// An endpoint on 127.0.0.1 (or [::1]) serving one gauge.
struct ServedEndpoint {
    MetricsEndpoint endpoint;
    std::string error;
    explicit ServedEndpoint(const char* listen = "127.0.0.1:0") {
        endpoint.start(
            listen,
            [] {
                auto f = kovrin_programs::makeFamily("kovrin_test_up", "Served.",
                                                     prometheus::MetricType::Gauge);
                kovrin_programs::addSample(f, {}, 1);
                return kovrin_programs::MetricFamilies{f};
            },
            &error);
    }
};

TEST(MetricsEndpoint, AnswersEachRequestAsHttpSays) {
    ServedEndpoint served;
    ASSERT_NE(served.endpoint.port(), 0) << served.error;
    const struct {
        std::string request;
        const char* status;
        bool body;  // the exposition follows
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", "200 OK", true},
        {"GET /metrics?name[]=up HTTP/1.0\r\n\r\n", "200 OK", true},
        {"GET /metrics HTTP/1.0\n\n", "200 OK", true},  // bare line feeds
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "200 OK", false},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed", false},
        {"GET /metricsx HTTP/1.1\r\n\r\n", "404 Not Found", false},
        {"GET / HTTP/1.1\r\n\r\n", "404 Not Found", false},
        {"GET /metrics\r\n\r\n", "400 Bad Request", false},
        {"GET /metrics SPDY/3\r\n\r\n", "400 Bad Request", false},
        {"\r\n\r\n", "400 Bad Request", false},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a'),
         "431 Request Header Fields Too Large", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        const int fd = connectLoopback(AF_INET, served.endpoint.port());
        ASSERT_GE(fd, 0);
        bool closed = false;
        const std::string answer = exchange(fd, c.request, 5000, &closed);
        close(fd);
        EXPECT_TRUE(closed) << "one answer a connection";
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << answer;
        EXPECT_EQ(answer.find("kovrin_test_up 1\n") != std::string::npos, c.body) << answer;
        // What is sent is what the head says.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(answer, m, std::regex("Content-Length: ([0-9]+)\r\n")));
        const size_t head = answer.find("\r\n\r\n") + 4;
        if (c.request.rfind("HEAD", 0) != 0) {
            EXPECT_EQ(answer.size() - head, std::stoul(m[1]));
        }
    }
}

// gzip, as Prometheus asks for it, when the request's Accept-Encoding takes it.
TEST(MetricsEndpoint, CompressesWhenAskedTo) {
    ServedEndpoint served;
    ASSERT_NE(served.endpoint.port(), 0) << served.error;
    const struct {
        const char* acceptEncoding;
        bool gzip;
    } cases[] = {
        {"gzip", true},   {"identity, GZip;q=0.5", true}, {"gzip;q=0", false}, {"deflate", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acceptEncoding != nullptr ? c.acceptEncoding : "none");
        const int fd = connectLoopback(AF_INET, served.endpoint.port());
        ASSERT_GE(fd, 0);
        std::string request = "GET /metrics HTTP/1.1\r\n";
        if (c.acceptEncoding != nullptr)
            request += std::string("Accept-Encoding: ") + c.acceptEncoding + "\r\n";
        const std::string answer = exchange(fd, request + "\r\n", 5000);
        close(fd);
        const size_t head = answer.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << answer;
        EXPECT_EQ(answer.find("Content-Encoding: gzip\r\n") < head, c.gzip) << answer;
        std::string body = answer.substr(head + 4);
        if (c.gzip) {
            z_stream stream = {};
            ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
            std::string plain(4096, '\0');
            stream.next_in = reinterpret_cast<Bytef*>(body.data());
            stream.avail_in = static_cast<uInt>(body.size());
            stream.next_out = reinterpret_cast<Bytef*>(plain.data());
            stream.avail_out = static_cast<uInt>(plain.size());
            EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
            plain.resize(stream.total_out);
            inflateEnd(&stream);
            body = plain;
        }
        EXPECT_NE(body.find("kovrin_test_up 1\n"), std::string::npos) << body;
    }
}

TEST(MetricsEndpoint, ServesAnIpv6Address) {
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 loopback = {};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    const bool haveIpv6 = probe >= 0 && bind(probe, reinterpret_cast<struct sockaddr*>(&loopback),
                                             sizeof loopback) == 0;
    if (probe >= 0) close(probe);
    if (!haveIpv6) GTEST_SKIP() << "no IPv6 loopback address here";
    ServedEndpoint served("[::1]:0");
    ASSERT_NE(served.endpoint.port(), 0) << served.error;
    const int fd = connectLoopback(AF_INET6, served.endpoint.port());
    ASSERT_GE(fd, 0);
    EXPECT_NE(exchange(fd, "GET /metrics HTTP/1.0\r\n\r\n", 5000).find("kovrin_test_up 1\n"),
              std::string::npos);
    close(fd);
}

// Clients that connect and send part of a request, or nothing, and stay: more of them than
// the endpoint holds connections at once. A scrape beside them is answered at once, and one
// that never completes its request is cut after the request time (5 s).
TEST(MetricsEndpoint, SlowClientsDelayNoScrapeAndAreCut) {
    ServedEndpoint served;
    ASSERT_NE(served.endpoint.port(), 0) << served.error;
    std::vector<int> slow;
    for (int i = 0; i < 130; ++i) {
        const int fd = connectLoopback(AF_INET, served.endpoint.port());
        ASSERT_GE(fd, 0);
        if (i % 2 == 0) send(fd, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    const auto before = SteadyClock::now();
    const int trickle = connectLoopback(AF_INET, served.endpoint.port());
    ASSERT_GE(trickle, 0);
    send(trickle, "G", 1, MSG_NOSIGNAL);
    const int scrape = connectLoopback(AF_INET, served.endpoint.port());
    ASSERT_GE(scrape, 0);
    const std::string answer = exchange(scrape, "GET /metrics HTTP/1.0\r\n\r\n", 5000);
    const auto answered = SteadyClock::now() - before;
    close(scrape);
    EXPECT_NE(answer.find("kovrin_test_up 1\n"), std::string::npos) << answer;
    EXPECT_LT(answered, std::chrono::seconds(1));
    // A byte a second keeps nothing open past the request time.
    bool closed = false;
    for (int i = 0; i < 8 && !closed; ++i) exchange(trickle, "E", 1000, &closed);
    const auto cut = SteadyClock::now() - before;
    EXPECT_TRUE(closed) << "still open after 8 s";
    EXPECT_GE(cut, std::chrono::milliseconds(4500));
    close(trickle);
    for (const int fd : slow) close(fd);
}

TEST(MetricsListen, AcceptsNumericAddressAndPortOnly) {
    const struct {
        const char* text;
        const char* listen;  // null: refused
    } cases[] = {
        {"127.0.0.1:9100", "127.0.0.1:9100"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:9100", "[::1]:9100"},
        {"[::]:65535", "[::]:65535"},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:-1", nullptr},
        {"127.0.0.1:91x", nullptr},
        {"127.0.0.1", nullptr},
        {":9100", nullptr},
        {"::1:9100", nullptr},  // IPv6 without brackets: which colon ends it?
        {"localhost:9100", nullptr},
        {"[127.0.0.1]:9100", nullptr},
        {"", nullptr},
        {"127.0.0.1:9100,127.0.0.1:9101", nullptr},  // the server's own list syntax
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::string listen = kovrin_programs::parseMetricsListen(c.text, &error);
        EXPECT_EQ(!listen.empty(), c.listen != nullptr);
        if (c.listen != nullptr)
            EXPECT_EQ(listen, c.listen);
        else
            EXPECT_NE(error.find("ADDRESS:PORT"), std::string::npos) << error;
    }
}

TEST(MetricsEndpoint, ServesTheFamiliesAtEachScrape) {
    std::atomic<int> scrapes{0};
    MetricsEndpoint endpoint;
    std::string error;
    ASSERT_TRUE(endpoint.start(
        "127.0.0.1:0",
        [&scrapes] {
            auto f = kovrin_programs::makeFamily("kovrin_test_scrapes_total", "Scrapes served.",
                                                 prometheus::MetricType::Counter);
            kovrin_programs::addSample(f, {{"who", "test"}}, ++scrapes);
            return kovrin_programs::MetricFamilies{f};
        },
        &error))
        << error;
    ASSERT_NE(endpoint.port(), 0);
    EXPECT_NE(httpGet(endpoint.port()).find("kovrin_test_scrapes_total{who=\"test\"} 1\n"),
              std::string::npos);
    EXPECT_NE(httpGet(endpoint.port()).find("kovrin_test_scrapes_total{who=\"test\"} 2\n"),
              std::string::npos);
    // Nothing but /metrics is served.
    EXPECT_NE(httpGet(endpoint.port(), "/etc/passwd").find(" 404 "), std::string::npos);
}

TEST(MetricsEndpoint, AnAddressInUseOrNotLocalIsAClearError) {
    MetricsEndpoint first;
    std::string error;
    ASSERT_TRUE(first.start(
        "127.0.0.1:0", [] { return kovrin_programs::MetricFamilies(); }, &error));
    const std::string taken = "127.0.0.1:" + std::to_string(first.port());
    const struct {
        std::string listen;
        const char* says;
    } cases[] = {{taken, "Address already in use"},
                 {"192.0.2.1:9100", "Cannot assign requested address"},
                 {"localhost:9100", "ADDRESS:PORT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        MetricsEndpoint second;
        error.clear();
        EXPECT_FALSE(second.start(
            c.listen.c_str(), [] { return kovrin_programs::MetricFamilies(); }, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(second.port(), 0);
    }
}

TEST(EchoMetrics, SumTheThreadsPerFamilyAsTheTotalsLineDoes) {
    kovrin_echo::ThreadCounts counts[2];
    counts[0].ipv4.in.add(10);
    counts[0].ipv4.out.add(7);
    counts[0].ipv4.guard.add(1);
    counts[0].ipv4.limit.add(2);
    counts[1].ipv4.in.add(5);
    counts[1].ipv4.out.add(5);
    counts[1].ipv6.in.add(3);
    counts[1].ipv6.out.add(1);
    counts[1].ipv6.budget.add(1);
    counts[1].ipv6.failed.add(1);
    counts[0].ipv4.dscp[46].add(3);
    counts[1].ipv4.dscp[46].add(2);
    kovrin_echo::Options options;
    options.mode = kovrin_echo::Mode::Echo;
    const std::string text =
        kovrin_programs::metricsText(kovrin_echo::echoMetrics(options, counts, 2));
    const char* expected[] = {
        "kovrin_echo_datagrams_received_total{family=\"ipv4\",mode=\"echo\"} 15\n",
        "kovrin_echo_datagrams_received_total{family=\"ipv6\",mode=\"echo\"} 3\n",
        "kovrin_echo_datagrams_sent_total{family=\"ipv4\",mode=\"echo\"} 12\n",
        "kovrin_echo_datagrams_sent_total{family=\"ipv6\",mode=\"echo\"} 1\n",
        "kovrin_echo_datagrams_dropped_total{family=\"ipv4\",mode=\"echo\",reason=\"guard\"} 1\n",
        "kovrin_echo_datagrams_dropped_total{family=\"ipv4\",mode=\"echo\",reason=\"limit\"} 2\n",
        "kovrin_echo_datagrams_dropped_total{family=\"ipv6\",mode=\"echo\",reason=\"budget\"} 1\n",
        "kovrin_echo_datagrams_dropped_total{family=\"ipv6\",mode=\"echo\",reason=\"empty\"} 0\n",
        "kovrin_echo_send_failures_total{family=\"ipv6\",mode=\"echo\"} 1\n",
        "kovrin_echo_threads 2\n",
        "# TYPE kovrin_echo_datagrams_received_total counter\n",
    };
    for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
    const std::string byDscp =
        R"(kovrin_echo_datagrams_received_by_dscp_total{family="ipv4",mode="echo",dscp="46"} 5)";
    EXPECT_NE(text.find(byDscp + "\n"), std::string::npos);
    if (!havePromtool()) GTEST_SKIP() << "promtool is not installed";
    std::string said;
    EXPECT_EQ(promtoolCheck(text, &said), 0) << said;
    EXPECT_EQ(said, "");
}

TEST(Metrics, HistogramIsCumulativeWithInfinity) {
    auto f = kovrin_programs::makeFamily("kovrin_test_seconds", "A test histogram.",
                                         prometheus::MetricType::Histogram);
    const double bounds[] = {0.001, 0.01};
    const uint64_t cumulative[] = {2, 5};
    kovrin_programs::addHistogram(f, {{"target", "a"}}, bounds, cumulative, 2, 6, 0.5);
    const std::string text = kovrin_programs::metricsText({f});
    EXPECT_NE(text.find("kovrin_test_seconds_bucket{target=\"a\",le=\"0.001\"} 2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("kovrin_test_seconds_bucket{target=\"a\",le=\"+Inf\"} 6\n"),
              std::string::npos);
    EXPECT_EQ(text.find("+Inf", text.find("+Inf") + 1), std::string::npos) << "one +Inf bucket";
    EXPECT_NE(text.find("kovrin_test_seconds_count{target=\"a\"} 6\n"), std::string::npos);
    if (!havePromtool()) GTEST_SKIP() << "promtool is not installed";
    std::string said;
    EXPECT_EQ(promtoolCheck(text, &said), 0) << said;
    EXPECT_EQ(said, "");
}

TEST(EchoMetricsProcess, TheScrapeGivesTheTotalsLinesNumbers) {
    ChildProcess echo(KOVRIN_ECHO_PATH, {"-t", "2", "-b", "127.0.0.1", "--metrics-listen",
                                         "127.0.0.1:0", "--source", "reflector-1", "0"});
    ASSERT_TRUE(echo.waitForOutput("metrics_port=")) << echo.errors();
    std::smatch m;
    const std::string ready = echo.output();
    ASSERT_TRUE(std::regex_search(ready, m,
                                  std::regex("listening port=([0-9]+) .* metrics_port=([0-9]+)\n")))
        << ready;
    const auto udpPort = static_cast<uint16_t>(std::stoul(m[1]));
    const auto metricsPort = static_cast<unsigned short>(std::stoul(m[2]));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct timeval limit = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(udpPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        char buffer[64] = "metrics";
        sendto(fd, buffer, 7, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
        if (recv(fd, buffer, sizeof buffer, 0) == 7) ++answered;
    }
    close(fd);
    EXPECT_EQ(answered, 5);
    const std::string text = httpGet(metricsPort);
    // Every sample names the host that measured it (--source) first.
    EXPECT_NE(text.find(R"(kovrin_echo_datagrams_received_total{source="reflector-1",)"
                        R"(family="ipv4",mode="echo"} 5)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(kovrin_echo_datagrams_sent_total{source="reflector-1",)"
                        R"(family="ipv4",mode="echo"} 5)"),
              std::string::npos);
    EXPECT_NE(text.find(R"(kovrin_echo_build_info{source="reflector-1",)"), std::string::npos);
    const int status = echo.kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(echo.output().find("totals in=5 out=5 "), std::string::npos) << echo.output();
    if (!havePromtool()) GTEST_SKIP() << "promtool is not installed";
    std::string said;
    EXPECT_EQ(promtoolCheck(text.substr(text.find("\r\n\r\n") + 4), &said), 0) << said;
    EXPECT_EQ(said, "");
}

// Both programs' endpoints as the programs serve them: idle clients beside a scrape, then a
// stop that does not wait for them (the HTTP library it replaced took up to 2 s to stop).
TEST(MetricsProcess, IdleClientsDelayNeitherAScrapeNorTheStop) {
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* portIs;  // where the program tells the port of the system's choice
    } cases[] = {
        {KOVRIN_ECHO_PATH,
         {"-t", "1", "-b", "127.0.0.1", "--metrics-listen", "127.0.0.1:0", "0"},
         "metrics_port=([0-9]+)"},
        {KOVRIN_PING_PATH,
         {"-q", "-c", "0", "--metrics-listen", "127.0.0.1:0", "127.0.0.1:9"},
         "/metrics \\(port ([0-9]+)\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        ChildProcess child(c.program, c.args);
        unsigned short port = 0;
        for (int i = 0; i < 50 && port == 0 && !child.exited(); ++i) {
            child.waitForOutput("metrics_port=", 100);
            std::smatch m;
            const std::string said = child.output() + child.errors();
            if (std::regex_search(said, m, std::regex(c.portIs)))
                port = static_cast<unsigned short>(std::stoul(m[1]));
        }
        ASSERT_NE(port, 0) << child.output() << child.errors();
        std::vector<int> idle;
        for (int i = 0; i < 8; ++i) {
            idle.push_back(connectLoopback(AF_INET, port));
            send(idle.back(), "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
        }
        const auto before = SteadyClock::now();
        EXPECT_NE(scrapeMetrics(port).find("# TYPE "), std::string::npos);
        EXPECT_LT(SteadyClock::now() - before, std::chrono::seconds(1));
        const auto stopping = SteadyClock::now();
        const int status = child.kill(SIGTERM);
        EXPECT_LT(SteadyClock::now() - stopping, std::chrono::seconds(1));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (const int fd : idle) close(fd);
    }
}

}  // namespace
