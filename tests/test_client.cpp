// kovrin-ping as a real process: against a real FennowServerTest, against small test servers
// that stay silent, drop, duplicate, reorder, delay or forge replies, with its JSON read by a
// real parser, its exit statuses, signals, and its help and bad command lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EchoServerProcess.h"
#include "LoopbackPeer.h"
#include "PythonCheck.h"
#include "SlowReaderProcess.h"

namespace {

const char* const clientPath = KOVRIN_PING_PATH;

// The figures of the text summary.
struct Summary {
    long long sent = -1, received = -1, lost = -1, inFlight = -1;
    long long duplicates = -1, outOfOrder = -1, late = -1, unreachable = -1, notSent = -1;
    long long corrupted = -1, unrecognised = -1;
    double rateAsked = -1, rateSent = -1;
    long long slotsMissed = -1;
    double minMs = -1, meanMs = -1, stddevMs = -1, maxMs = -1;
    double p50 = -1, p90 = -1, p99 = -1, p999 = -1, jitterMs = -1;
    double sentBps = -1, receivedBps = -1;
};

Summary readSummary(const std::string& out) {
    Summary s;
    auto scan = [&out](const char* start, auto... fields) {
        size_t at = out.rfind(std::string("\n") + start);
        if (at == std::string::npos) return;
        sscanf(out.c_str() + at + 1, fields...);
    };
    scan("--- ", "%*[^\n]\n%lld sent, %lld received, %lld lost (%*[^)]), %lld in flight", &s.sent,
         &s.received, &s.lost, &s.inFlight);
    scan("--- ",
         "%*[^\n]\n%*[^\n]\n%lld duplicates, %lld out of order, %lld late, %lld port "
         "unreachable, %lld could not be sent, %lld corrupted, %lld not recognised",
         &s.duplicates, &s.outOfOrder, &s.late, &s.unreachable, &s.notSent, &s.corrupted,
         &s.unrecognised);
    // The rate achieved is "n/a" with fewer than two requests.
    scan("schedule ", "schedule %lf requests/s asked, %*[^,], %lld slots missed", &s.rateAsked,
         &s.slotsMissed);
    scan("schedule ", "schedule %*f requests/s asked, %lf sent", &s.rateSent);
    scan("round trip min/", "round trip min/mean/stddev/max = %lf/%lf/%lf/%lf ms", &s.minMs,
         &s.meanMs, &s.stddevMs, &s.maxMs);
    scan("round trip p50", "round trip p50/p90/p99/p99.9 = %lf/%lf/%lf/%lf ms", &s.p50, &s.p90,
         &s.p99, &s.p999);
    scan("jitter ", "jitter over the last 100 round trips %lf ms", &s.jitterMs);
    scan("bandwidth ", "bandwidth sent %lf B/s, received %lf B/s", &s.sentBps, &s.receivedBps);
    return s;
}

std::string requestPrefix(int seq) { return "seq=" + std::to_string(seq) + ";"; }

// A UDP socket bound to 127.0.0.2 and the given port: a sender at another local address
// with the same port as a peer on 127.0.0.1.
class OtherAddressSender {
public:
    explicit OtherAddressSender(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self = {};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(0x7f000002);
        self.sin_port = htons(port);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0;
    }
    ~OtherAddressSender() { ::close(fd_); }
    OtherAddressSender(const OtherAddressSender&) = delete;
    OtherAddressSender& operator=(const OtherAddressSender&) = delete;
    bool bound() const { return bound_; }
    bool sendTo(uint16_t port, const std::string& bytes) const {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(bytes.size());
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// The request with its sequence number's digits replaced by digits.
std::string withSequence(const std::string& request, const std::string& digits) {
    const size_t end = request.find(';');
    return "seq=" + digits + request.substr(end);
}

// The request with its token replaced by another of the same form.
std::string withOtherToken(const std::string& request) {
    std::string forged = request;
    const size_t at = forged.find(";id=") + 4;
    for (size_t i = at; i < at + 16; ++i) forged[i] = forged[i] == '0' ? '1' : '0';
    return forged;
}

// The request with its send time moved 4 s back, as a server that rewrites it would send it.
std::string withOtherTime(const std::string& request) {
    std::string forged = request;
    const size_t at = forged.find(";t=") + 3;
    unsigned long long sentNs = std::stoull(forged.substr(at, 16), nullptr, 16);
    sentNs = sentNs > 4000000000ULL ? sentNs - 4000000000ULL : sentNs + 1;
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", sentNs);
    forged.replace(at, 16, hex);
    return forged;
}

}  // namespace

// Every request answered by the echo server: one line per reply, the summary, exit status 0.
TEST(Client, TalksToTheEchoServer) {
    struct Case {
        const char* host;
        std::vector<std::string> flags;
        int requestSize;
        bool stamped;  // -D: each reply line starts with the wall-clock time
    };
    const Case cases[] = {
        {"127.0.0.1", {}, 64, false},
        {"localhost", {"--size", "200"}, 200, false},
        {"127.0.0.1", {"-D", "--window", "3"}, 64, true},
    };
    EchoServerProcess server(FENNOW_SERVER_PATH);
    ASSERT_TRUE(server.start()) << server.failure();
    const uint16_t port = server.port();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<std::string> args = {"-c", "3", "-i", "0.05", "-W", "2"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.emplace_back(c.host);
        args.push_back(std::to_string(port));
        ChildProcess client(clientPath, args);
        EXPECT_EQ(client.waitExit(10000), 0);
        const std::string& out = client.output();
        const std::string where = " (127.0.0.1) port " + std::to_string(port) + ": ";
        EXPECT_NE(out.find("PING " + std::string(c.host) + where + std::to_string(c.requestSize) +
                           " bytes per request\n"),
                  std::string::npos)
            << out;
        for (int seq = 1; seq <= 3; ++seq) {
            std::string reply = "256 bytes from 127.0.0.1 port " + std::to_string(port) +
                                ": seq=" + std::to_string(seq) + " time=";
            const size_t at = out.find(reply);
            ASSERT_NE(at, std::string::npos) << out;
            const size_t lineStart = out.rfind('\n', at) + 1;
            long long seconds = 0;
            int micro = -1;
            char close = 0;
            if (c.stamped) {
                EXPECT_EQ(sscanf(out.c_str() + lineStart, "[%lld.%6d%c", &seconds, &micro, &close),
                          3);
                EXPECT_GT(seconds, 1600000000);
                EXPECT_EQ(close, ']');
                EXPECT_EQ(out.compare(at - 2, 2, "] "), 0) << out;
            } else {
                EXPECT_EQ(lineStart, at) << out;
            }
        }
        EXPECT_NE(out.find("\n3 sent, 3 received, 0 lost (0.0% loss)"), std::string::npos) << out;
        EXPECT_NE(out.find("\n0 duplicates, 0 out of order, 0 late, 0 port unreachable, 0 could "
                           "not be sent, 0 corrupted, 0 not recognised\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Request timeout"), std::string::npos) << out;
        // Output to a pipe is plain lines: no progress line, no terminal controls.
        EXPECT_EQ(out.find_first_of("\r\033"), std::string::npos);

        Summary s = readSummary(out);
        EXPECT_GT(s.minMs, 0);
        EXPECT_LE(s.minMs, s.meanMs);
        EXPECT_LE(s.meanMs, s.maxMs);
        EXPECT_GE(s.stddevMs, 0);
        EXPECT_LE(s.minMs, s.p50);
        EXPECT_LE(s.p50, s.p90);
        EXPECT_LE(s.p90, s.p99);
        EXPECT_LE(s.p99, s.p999);
        EXPECT_LE(s.p999, s.maxMs);
        EXPECT_GE(s.jitterMs, 0);
        // The echo server answers every request with 256 bytes, so more comes back than goes
        // out whenever the request is smaller: the two directions are not swapped.
        EXPECT_GT(s.sentBps, 0);
        EXPECT_GT(s.receivedBps, s.sentBps);
    }
    EXPECT_EQ(server.stop(), "");  // sanitizer reports of the server land here
}

TEST(Client, HelpAndVersion) {
    ChildProcess version(clientPath, {"--version"});
    EXPECT_EQ(version.waitExit(), 0);
    EXPECT_EQ(version.output(), "kovrin-ping " KOVRIN_VERSION "\n");

    for (const char* flag : {"--help", "-h"}) {
        ChildProcess client(clientPath, {flag});
        EXPECT_EQ(client.waitExit(), 0);
        EXPECT_EQ(client.output().rfind("Usage: kovrin-ping [options] host [port]\n", 0), 0u)
            << client.output();
        for (const char* text :
             {"--count", "--interval", "--rate", "--window", "--size", "--timeout", "--deadline",
              "--timestamp", "--json", "--json-lines", "--version", "Exit status"})
            EXPECT_NE(client.output().find(text), std::string::npos) << text;
        EXPECT_EQ(client.errors(), "");
    }
}

// A bad command line sends nothing: a message on standard error and exit status 2 (every
// mistake is in the in-process table; these show the process's side).
TEST(Client, RefusesBadArguments) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "missing host"},
        {{"-W", "0", "127.0.0.1"}, "bad reply time-out"},
        {{"--bogus", "127.0.0.1"}, "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ChildProcess client(clientPath, c.args);
        EXPECT_EQ(client.waitExit(), 2);
        EXPECT_NE(client.errors().find(c.message), std::string::npos) << client.errors();
        EXPECT_EQ(client.output(), "");
    }
}

// A host that the resolver refuses before asking anyone: one line with the resolver's reason
// on standard error, nothing on standard output (JSON or not), status 2.
TEST(Client, UnresolvableHostFails) {
    const std::string host = std::string(70, 'a') + ".invalid";
    for (const char* mode : {"-q", "--json", "--json-lines"}) {
        SCOPED_TRACE(mode);
        ChildProcess client(clientPath, {mode, "-c", "1", host, "9"});
        EXPECT_EQ(client.waitExit(), 2);
        EXPECT_EQ(client.output(), "");
        const std::string& err = client.errors();
        EXPECT_EQ(err.rfind("kovrin-ping: cannot resolve host '" + host + "': ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// A bound peer that never answers: each request times out after the reply time-out, every
// request counts as lost, and the exit status says so.
TEST(Client, SilentPeerGivesLostRepliesAndFailure) {
    LoopbackPeer silent;
    ChildProcess client(
        clientPath, {"-c", "2", "-i", "0", "-W", "1", "127.0.0.1", std::to_string(silent.port())});
    for (int seq = 1; seq <= 2; ++seq) {
        auto request = silent.receive(3000);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->bytes.size(), 64u);
        EXPECT_EQ(request->bytes.rfind(requestPrefix(seq), 0), 0u) << request->bytes;
    }
    EXPECT_EQ(client.waitExit(6000), 1);
    const std::string& out = client.output();
    EXPECT_NE(out.find("Request timeout for seq=1\nRequest timeout for seq=2\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\n2 sent, 0 received, 2 lost (100.0% loss)"), std::string::npos) << out;
    EXPECT_NE(out.find("round trip min/mean/stddev/max = n/a\nround trip p50/p90/p99/p99.9 = "
                       "n/a\njitter over the last 100 round trips n/a\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(", received n/a\n"), std::string::npos) << out;
}

// A reply is matched to the request that waits for it: the answer to request 1 after its
// time-out is a late reply, not a reply to request 2, and a datagram from another port that
// names request 2 is passed over.
TEST(Client, LateAndStrayRepliesAreNotCounted) {
    LoopbackPeer server;
    LoopbackPeer stranger;
    ChildProcess client(clientPath, {"-c", "2", "-i", "0", "-W", "0.5", "127.0.0.1",
                                     std::to_string(server.port())});
    auto first = server.receive(3000);
    ASSERT_TRUE(first);
    auto second = server.receive(3000);  // comes once request 1 has timed out
    ASSERT_TRUE(second);
    ASSERT_EQ(second->bytes.rfind(requestPrefix(2), 0), 0u);
    ASSERT_TRUE(stranger.sendTo(second->fromPort, requestPrefix(2) + std::string(40, 'z')));
    ASSERT_TRUE(server.sendTo(first->fromPort, first->bytes));
    ASSERT_TRUE(server.sendTo(first->fromPort, first->bytes));  // a copy of the late one
    ASSERT_TRUE(server.sendTo(second->fromPort, second->bytes));

    EXPECT_EQ(client.waitExit(6000), 0);  // one reply came back
    const std::string& out = client.output();
    const std::string from = "64 bytes from 127.0.0.1 port " + std::to_string(server.port());
    EXPECT_NE(out.find("Request timeout for seq=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(from + ": seq=1 time="), std::string::npos) << out;
    EXPECT_NE(out.find(" ms (late)\n" + from + ": seq=1 time="), std::string::npos) << out;
    EXPECT_NE(out.find(" ms (DUP!)\n" + from + ": seq=2 time="), std::string::npos) << out;
    EXPECT_NE(out.find("\n2 sent, 1 received, 1 lost (50.0% loss)"), std::string::npos) << out;
    // A timed-out request's first copy is late, a second one the path's duplicate; the
    // stranger's datagram comes from another port and never reaches the connected socket.
    const Summary s = readSummary(out);
    EXPECT_EQ(s.late, 1);
    EXPECT_EQ(s.duplicates, 1);
    EXPECT_EQ(s.unrecognised, 0);
}

// Fake servers that try to pass something else for a reply. Each answers the requests it
// receives in its own way; the summary counts only replies that carry the run's token and the
// awaited number and come from the address and port the requests went to.
TEST(Client, CountsOnlyRealReplies) {
    LoopbackPeer server;
    LoopbackPeer otherPort;
    OtherAddressSender otherAddress(server.port());
    ASSERT_TRUE(otherAddress.bound()) << "cannot bind 127.0.0.2 port " << server.port();
    // What a fake server sends back for one request: from the server's socket unless other.
    enum From { SERVER, OTHER_PORT, OTHER_ADDRESS };
    struct Answer {
        From from;
        std::string bytes;
    };
    struct Case {
        const char* name;
        int requests;
        std::function<std::vector<Answer>(const std::string& request, int seq)> answer;
        const char* summary;
        int status;
        int corrupted;
        int unrecognised;
    };
    const Case cases[] = {
        {"echo", 2,
         [](const std::string& r, int) {
             return std::vector<Answer>{{SERVER, r}};
         },
         "2 sent, 2 received, 0 lost", 0, 0, 0},
        {"number that wraps to the awaited one", 1,
         [](const std::string& r, int) {
             return std::vector<Answer>{{SERVER, withSequence(r, "18446744073709551617")}};
         },
         "1 sent, 0 received, 1 lost", 1, 0, 1},
        {"replies sent ahead of the requests, with a guessed token", 3,
         [](const std::string& r, int seq) {
             std::vector<Answer> answers;
             if (seq != 1) return answers;
             for (int ahead = 1; ahead <= 3; ++ahead) {
                 answers.push_back({SERVER, requestPrefix(ahead) + std::string(60, 'a')});
                 answers.push_back(
                     {SERVER, withOtherToken(withSequence(r, std::to_string(ahead)))});
             }
             return answers;
         },
         "3 sent, 0 received, 3 lost", 1, 0, 6},
        {"reply from another address, same port", 1,
         [](const std::string& r, int) {
             return std::vector<Answer>{{OTHER_ADDRESS, r}};
         },
         "1 sent, 0 received, 1 lost", 1, 0, 0},
        {"reply from another port", 1,
         [](const std::string& r, int) {
             return std::vector<Answer>{{OTHER_PORT, r}};
         },
         "1 sent, 0 received, 1 lost", 1, 0, 0},
        {"garbage before the reply", 1,
         [](const std::string& r, int) {
             std::string noise(30000, '\0');
             for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 131 + 7);
             return std::vector<Answer>{{SERVER, ""},       {SERVER, "x"},
                                        {SERVER, noise},    {SERVER, r.substr(0, 40)},
                                        {SERVER, "seq=1;"}, {SERVER, r}};
         },
         "1 sent, 1 received, 0 lost", 0, 0, 5},
        {"every reply three times", 2,
         [](const std::string& r, int) {
             return std::vector<Answer>{{SERVER, r}, {SERVER, r}, {SERVER, r}};
         },
         "2 sent, 2 received, 0 lost", 0, 0, 0},
        // A server that rewrites the send time would make a round trip of its choice (4 s
        // under -W 0.5 here): the reply is corrupted, not used.
        {"send time rewritten", 1,
         [](const std::string& r, int) {
             return std::vector<Answer>{{SERVER, withOtherTime(r)}};
         },
         "1 sent, 0 received, 1 lost", 1, 1, 0},
        {"the run's token on a number never sent", 1,
         [](const std::string& r, int) {
             return std::vector<Answer>{{SERVER, withSequence(r, "7")}, {SERVER, r}};
         },
         "1 sent, 1 received, 0 lost", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess client(clientPath, {"-c", std::to_string(c.requests), "-i", "0", "-W", "0.5",
                                         "127.0.0.1", std::to_string(server.port())});
        for (int seq = 1; seq <= c.requests; ++seq) {
            auto request = server.receive(3000);
            ASSERT_TRUE(request);
            ASSERT_EQ(request->bytes.rfind(requestPrefix(seq), 0), 0u) << request->bytes;
            for (const Answer& a : c.answer(request->bytes, seq)) {
                const bool sent = a.from == SERVER ? server.sendTo(request->fromPort, a.bytes)
                                  : a.from == OTHER_PORT
                                      ? otherPort.sendTo(request->fromPort, a.bytes)
                                      : otherAddress.sendTo(request->fromPort, a.bytes);
                ASSERT_TRUE(sent);
            }
        }
        EXPECT_EQ(client.waitExit(3000 + 1500 * c.requests), c.status);
        EXPECT_NE(client.output().find("\n" + std::string(c.summary) + " ("), std::string::npos)
            << client.output();
        const Summary s = readSummary(client.output());
        EXPECT_EQ(s.corrupted, c.corrupted) << client.output();
        EXPECT_EQ(s.unrecognised, c.unrecognised) << client.output();
    }
}

// The reply time-out is a deadline: datagrams from the server that answer nothing, one every
// 100 ms, neither restart nor stretch the one-second wait.
TEST(Client, StrayDatagramsDoNotStretchTheTimeOut) {
    LoopbackPeer server;
    ChildProcess client(clientPath,
                        {"-c", "1", "-W", "1", "127.0.0.1", std::to_string(server.port())});
    auto request = server.receive(3000);
    ASSERT_TRUE(request);
    const auto start = std::chrono::steady_clock::now();
    std::optional<int> status;
    for (int i = 0; i < 40 && !status; ++i) {
        ASSERT_TRUE(server.sendTo(request->fromPort, "seq=0; not the reply " + std::to_string(i)));
        status = client.waitExit(100);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(status) << "still waiting after 4 s of stray datagrams";
    EXPECT_EQ(*status, 1);
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    EXPECT_NE(client.output().find("Request timeout for seq=1\n"), std::string::npos)
        << client.output();
}

// An interrupt ends the wait at once and still prints the summary; the request whose time-out
// has not run out is in flight, not lost.
TEST(Client, InterruptPrintsTheSummary) {
    LoopbackPeer silent;
    ChildProcess client(clientPath,
                        {"-c", "0", "-W", "30", "127.0.0.1", std::to_string(silent.port())});
    ASSERT_TRUE(silent.receive(3000));
    ASSERT_TRUE(client.waitForOutput("bytes per request\n"));
    usleep(200 * 1000);  // let the client reach its wait for the reply
    client.signal(SIGINT);
    EXPECT_EQ(client.waitExit(5000), 1);
    const std::string& out = client.output();
    EXPECT_NE(out.find("\n1 sent, 0 received, 0 lost (0.0% loss), 1 in flight, time "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Request timeout"), std::string::npos) << out;
}

// Small test servers that drop, duplicate, reorder, delay or hold replies: each shows up in its
// own count of the summary.
TEST(Client, CountsWhatTheServerDid) {
    using Serve = std::function<void(LoopbackPeer&)>;
    auto reply = [](LoopbackPeer& server, const std::optional<Datagram>& request) {
        ASSERT_TRUE(request);
        ASSERT_TRUE(server.sendTo(request->fromPort, request->bytes));
    };
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        Serve serve;
        long long sent, received, lost, duplicates, outOfOrder, late;
    };
    const Case cases[] = {
        {"drops every second reply",
         {"-c", "6", "-i", "0", "-W", "0.5"},
         [&](LoopbackPeer& server) {
             for (int seq = 1; seq <= 6; ++seq) {
                 auto request = server.receive(3000);
                 if (seq % 2 == 1) reply(server, request);
             }
         },
         6,
         3,
         3,
         0,
         0,
         0},
        // The last reply is sent once: the run ends when it comes.
        {"duplicates replies",
         {"-c", "3", "-i", "0", "-W", "1"},
         [&](LoopbackPeer& server) {
             for (int seq = 1; seq <= 3; ++seq) {
                 auto request = server.receive(3000);
                 reply(server, request);
                 if (seq < 3) reply(server, request);
             }
         },
         3,
         3,
         0,
         2,
         0,
         0},
        {"reorders two replies in flight",
         {"--window", "2", "-c", "2", "-i", "0", "-W", "2"},
         [&](LoopbackPeer& server) {
             auto first = server.receive(3000);
             auto second = server.receive(3000);
             reply(server, second);
             reply(server, first);
         },
         2,
         2,
         0,
         0,
         1,
         0},
        // Request 2 goes out when request 1 times out (0.6 s); both replies come at 0.8 s.
        {"delays a reply past its time-out",
         {"-c", "2", "-i", "0", "-W", "0.6"},
         [&](LoopbackPeer& server) {
             auto first = server.receive(3000);
             usleep(800 * 1000);
             reply(server, first);
             reply(server, server.receive(3000));
         },
         2,
         1,
         1,
         0,
         0,
         1},
        // Answers only once four requests are waiting: the window keeps four in flight.
        {"holds replies until four wait",
         {"--window", "4", "-c", "8", "-i", "0", "-W", "3"},
         [&](LoopbackPeer& server) {
             for (int round = 0; round < 2; ++round) {
                 std::vector<std::optional<Datagram>> held;
                 held.reserve(4);
                 for (int i = 0; i < 4; ++i) held.push_back(server.receive(3000));
                 for (const auto& request : held) reply(server, request);
             }
         },
         8,
         8,
         0,
         0,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server;
        std::vector<std::string> args = c.flags;
        args.emplace_back("127.0.0.1");
        args.push_back(std::to_string(server.port()));
        ChildProcess client(clientPath, args);
        c.serve(server);
        EXPECT_EQ(client.waitExit(8000), 0);
        const Summary s = readSummary(client.output());
        EXPECT_EQ(s.sent, c.sent) << client.output();
        EXPECT_EQ(s.received, c.received);
        EXPECT_EQ(s.lost, c.lost);
        EXPECT_EQ(s.duplicates, c.duplicates);
        EXPECT_EQ(s.outOfOrder, c.outOfOrder);
        EXPECT_EQ(s.late, c.late);
    }
}

// Ten requests in flight, nine answered after 20 ms and the tenth after 200 ms: the
// percentiles fall where that pattern puts them (lower bounds exact, upper bounds loose).
TEST(Client, PercentilesFollowTheDelays) {
    LoopbackPeer server;
    ChildProcess client(clientPath, {"--window", "10", "-c", "10", "-i", "0", "-W", "5",
                                     "127.0.0.1", std::to_string(server.port())});
    std::vector<Datagram> requests;
    for (int i = 0; i < 10; ++i) {
        auto request = server.receive(3000);
        ASSERT_TRUE(request);
        requests.push_back(*request);
    }
    usleep(20 * 1000);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(server.sendTo(requests[i].fromPort, requests[i].bytes));
    usleep(180 * 1000);
    ASSERT_TRUE(server.sendTo(requests[9].fromPort, requests[9].bytes));
    EXPECT_EQ(client.waitExit(8000), 0);
    const Summary s = readSummary(client.output());
    EXPECT_EQ(s.received, 10) << client.output();
    // min and max are exact; a percentile may lie up to its stated error (0.4 %) below.
    const double error = 1 - 0.004;
    EXPECT_GE(s.minMs, 20);
    EXPECT_GE(s.p50, 20 * error);
    EXPECT_LT(s.p50, 150);
    EXPECT_LT(s.p90, 150);          // rank 9 of 10: the last of the quick ones
    EXPECT_GE(s.p99, 200 * error);  // rank 10: the slow one
    EXPECT_GE(s.maxMs, 200);
    EXPECT_GT(s.stddevMs, 30);  // one of ten 180 ms away: about 54 ms
}

// The JSON output, read by python3's json module: one object for the run, or one per event
// and the summary last, with the documented fields.
TEST(Client, JsonOutputParses) {
    EchoServerProcess echo(FENNOW_SERVER_PATH);
    ASSERT_TRUE(echo.start()) << echo.failure();
    const std::string summaryCheck =
        "import json,sys\n"
        "lines = open(sys.argv[1], 'rb').read().decode('utf-8').splitlines()\n"
        "events = [json.loads(l) for l in lines]\n"
        "s = events[-1]\n"
        "assert s['type'] == 'summary', s\n"
        "for k in ('sent','received','lost','duplicates','out_of_order','late',\n"
        "          'port_unreachable','send_failures','in_flight','corrupted','unrecognised',\n"
        "          'datagrams_received','bytes_received','slots_missed'):\n"
        "    assert type(s[k]) is int and s[k] >= 0, k\n"
        "assert s['lost'] == s['sent'] - s['received'] - s['in_flight']\n"
        "assert s['datagrams_received'] == s['received'] + s['duplicates'] + s['late'] + \\\n"
        "    s['corrupted'] + s['unrecognised']\n"
        "r = s['rtt_ms']\n"
        "if r is not None:\n"
        "    assert r['min'] <= r['p50'] <= r['p90'] <= r['p99'] <= r['p99.9'] <= r['max'], r\n"
        "    assert r['min'] <= r['mean'] <= r['max'] and r['stddev'] >= 0, r\n"
        "print(' '.join([e['type'] for e in events[:-1]]))\n"
        "print('sent=%d received=%d lost=%d duplicates=%d late=%d rtt=%s port=%d host=%s' % (\n"
        "    s['sent'], s['received'], s['lost'], s['duplicates'], s['late'],\n"
        "    'null' if r is None else 'set', s['port'], s['host']))\n";
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::string port;      // empty: the silent peer's
        std::string expected;  // python's output after its exit status
    };
    LoopbackPeer silent;
    const std::string echoPort = std::to_string(echo.port());
    const Case cases[] = {
        {"summary only",
         {"--json", "-c", "3", "-i", "0"},
         echoPort,
         "0\n\nsent=3 received=3 lost=0 duplicates=0 late=0 rtt=set port=" + echoPort +
             " host=127.0.0.1\n"},
        {"one line per reply",
         {"--json-lines", "-D", "-c", "2", "-i", "0"},
         echoPort,
         "0\nreply reply\nsent=2 received=2 lost=0 duplicates=0 late=0 rtt=set port=" + echoPort +
             " host=127.0.0.1\n"},
        {"no reply",
         {"--json-lines", "-c", "1", "-W", "0.1"},
         "",
         "0\ntimeout\nsent=1 received=0 lost=1 duplicates=0 late=0 rtt=null port=" +
             std::to_string(silent.port()) + " host=127.0.0.1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.flags;
        args.emplace_back("127.0.0.1");
        args.push_back(c.port.empty() ? std::to_string(silent.port()) : c.port);
        ChildProcess client(clientPath, args);
        EXPECT_EQ(client.waitExit(5000), c.port.empty() ? 1 : 0);
        EXPECT_EQ(runPython(summaryCheck.c_str(), client.output()), c.expected) << client.output();
    }
    EXPECT_EQ(echo.stop(), "");
}

// Every kind of JSON event line: replies, duplicates, a timeout and a late reply.
TEST(Client, JsonLinesForEveryEvent) {
    LoopbackPeer server;
    ChildProcess client(clientPath, {"--json-lines", "-c", "3", "-i", "0", "-W", "0.8", "127.0.0.1",
                                     std::to_string(server.port())});
    auto first = server.receive(3000);
    ASSERT_TRUE(first);
    ASSERT_TRUE(server.sendTo(first->fromPort, first->bytes));
    ASSERT_TRUE(server.sendTo(first->fromPort, first->bytes));
    auto second = server.receive(3000);  // not answered in time
    ASSERT_TRUE(second);
    auto third = server.receive(3000);  // sent once request 2 timed out
    ASSERT_TRUE(third);
    ASSERT_TRUE(server.sendTo(second->fromPort, second->bytes));
    ASSERT_TRUE(server.sendTo(third->fromPort, third->bytes));
    EXPECT_EQ(client.waitExit(5000), 0);
    const std::string check =
        "import json,sys\n"
        "for line in open(sys.argv[1], 'rb'):\n"
        "    e = json.loads(line)\n"
        "    assert e['type'] == 'summary' or type(e['unix_time']) is float, e\n"
        "    print(e['type'], e.get('seq', ''), 'rtt' if 'rtt_ms' in e and e['type'] != "
        "'summary' else '')\n";
    EXPECT_EQ(runPython(check.c_str(), client.output()),
              "0\nreply 1 rtt\nduplicate 1 rtt\ntimeout 2 \nlate 2 rtt\nreply 3 rtt\nsummary  \n")
        << client.output();
}

// Exit statuses as ping gives them with a deadline: 1 when no reply came before it, 0 as soon
// as the count of replies came back, 1 when fewer than the count came back in time.
TEST(Client, DeadlineEndsTheRun) {
    EchoServerProcess echo(FENNOW_SERVER_PATH);
    ASSERT_TRUE(echo.start()) << echo.failure();
    LoopbackPeer silent;
    LoopbackPeer firstOnly;
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        uint16_t port;
        int status;
        long long received;
    };
    const Case cases[] = {
        {"silent peer", {"-w", "0.5", "-W", "5", "-i", "0.1"}, silent.port(), 1, 0},
        {"echo server, count reached", {"-w", "60", "-c", "3", "-i", "0.05"}, echo.port(), 0, 3},
        {"one reply of three",
         {"-w", "1.5", "-c", "3", "-W", "0.5", "-i", "0.1"},
         firstOnly.port(),
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.flags;
        args.emplace_back("127.0.0.1");
        args.push_back(std::to_string(c.port));
        ChildProcess client(clientPath, args);
        if (c.port == firstOnly.port()) {
            auto request = firstOnly.receive(3000);
            ASSERT_TRUE(request);
            ASSERT_TRUE(firstOnly.sendTo(request->fromPort, request->bytes));
        }
        // Well before a -W 5 or -w 60 could end it.
        EXPECT_EQ(client.waitExit(4000), c.status);
        EXPECT_EQ(readSummary(client.output()).received, c.received) << client.output();
        while (silent.receive(0) || firstOnly.receive(0)) {
        }
    }
    EXPECT_EQ(echo.stop(), "");
}

// Requests paced by --rate: ten at 50 a second take at least nine gaps of 20 ms.
TEST(Client, RatePacesTheRequests) {
    EchoServerProcess echo(FENNOW_SERVER_PATH);
    ASSERT_TRUE(echo.start()) << echo.failure();
    ChildProcess client(
        clientPath, {"-q", "--rate", "50", "-c", "10", "127.0.0.1", std::to_string(echo.port())});
    EXPECT_EQ(client.waitExit(5000), 0);
    const std::string& out = client.output();
    EXPECT_EQ(readSummary(out).received, 10) << out;
    double ms = 0;
    const size_t at = out.find(" lost (0.0% loss), 0 in flight, time ");
    ASSERT_NE(at, std::string::npos) << out;
    sscanf(out.c_str() + at, " lost (0.0%% loss), 0 in flight, time %lf ms", &ms);
    EXPECT_GE(ms, 175);
    EXPECT_EQ(echo.stop(), "");
}

// A port where nothing listens is reported at once, not after the reply time-out.
TEST(Client, PortUnreachableAtOnce) {
    // Outside the range of ports handed out for port 0, so that no test running beside this
    // one can be given it while the client sends there.
    const uint16_t closed = freeUdpPort();
    const auto start = std::chrono::steady_clock::now();
    ChildProcess client(clientPath,
                        {"-c", "2", "-i", "0.1", "-W", "30", "127.0.0.1", std::to_string(closed)});
    EXPECT_EQ(client.waitExit(10000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const std::string& out = client.output();
    const std::string line = "From 127.0.0.1 port " + std::to_string(closed) + ": seq=";
    EXPECT_NE(out.find(line + "1 port unreachable\n"), std::string::npos) << out;
    EXPECT_NE(out.find(line + "2 port unreachable\n"), std::string::npos) << out;
    const Summary s = readSummary(out);
    EXPECT_EQ(s.unreachable, 2);
    EXPECT_EQ(s.lost, 2);
    // Nothing came back but port unreachable: one line says where the reflectors listen.
    EXPECT_NE(client.errors().find("kovrin-ping: every request to 127.0.0.1 port " +
                                   std::to_string(closed) +
                                   " came back port unreachable: nothing listens there "
                                   "(kovrin-echo listens on 7 by default, FennowServerTest on "
                                   "8001)\n"),
              std::string::npos)
        << client.errors();
}

// Standard output that cannot be written is an error: status 2 and a message, and the
// summary then goes to standard error after it.
TEST(Client, FailedOutputIsAnError) {
    EchoServerProcess echo(FENNOW_SERVER_PATH);
    ASSERT_TRUE(echo.start()) << echo.failure();
    const std::string textSummary =
        "--- 127.0.0.1 port " + std::to_string(echo.port()) + " statistics ---\n";
    const std::pair<const char*, std::string> runs[] = {
        {"-c 2 -i 0", textSummary},
        {"--json -c 2 -i 0", R"({"type":"summary","host":"127.0.0.1")"},
        {"-q -c 1", textSummary},
    };
    for (const auto& [flags, summary] : runs) {
        SCOPED_TRACE(flags);
        ChildProcess client("/bin/sh", {"-c",
                                        std::string("exec \"$0\" ") + flags + " 127.0.0.1 " +
                                            std::to_string(echo.port()) + " >/dev/full",
                                        clientPath});
        EXPECT_EQ(client.waitExit(5000), 2);
        EXPECT_EQ(client.errors().find("kovrin-ping: cannot write to standard output\n" + summary),
                  0u)
            << client.errors();
    }
    // The help and the version likewise; and a closed standard output, whose descriptor the
    // socket would otherwise take (the lines then went to the echo server).
    const std::string port = std::to_string(echo.port());
    for (const char* command :
         {R"(exec "$0" --help >/dev/full)", R"(exec "$0" --version >/dev/full)",
          R"(exec "$0" -c 1 127.0.0.1 "$1" >&-)", R"(exec "$0" --help >&-)"}) {
        SCOPED_TRACE(command);
        ChildProcess client("/bin/sh", {"-c", command, clientPath, port});
        EXPECT_EQ(client.waitExit(5000), 2);
        EXPECT_EQ(client.errors(), "kovrin-ping: cannot write to standard output\n");
    }
    EXPECT_EQ(echo.stop(), "");
}

// A UDP socket on ::1 (any port) that sends each datagram back to its sender: the IPv6 echo
// service of the tests. bound() is false where the machine has no ::1.
class Ipv6Echo {
public:
    Ipv6Echo() {
        fd_ = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 self = {};
        self.sin6_family = AF_INET6;
        self.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof self;
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
                 getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length) == 0;
        port_ = ntohs(self.sin6_port);
    }
    ~Ipv6Echo() { ::close(fd_); }
    Ipv6Echo(const Ipv6Echo&) = delete;
    Ipv6Echo& operator=(const Ipv6Echo&) = delete;
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    // Echoes one datagram that comes within timeoutMs; false when none came.
    bool echoOne(int timeoutMs) const {
        pollfd entry = {fd_, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) != 1) return false;
        char buffer[65536];
        sockaddr_in6 from = {};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        return n >= 0 && sendto(fd_, buffer, static_cast<size_t>(n), 0,
                                reinterpret_cast<sockaddr*>(&from), length) == n;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    bool bound_ = false;
};

// kovrin-ping over IPv6 against an echo service on ::1: with -6, with brackets and by the
// text alone; its lines show the address as IPv6 text. -4 with IPv6 text and -6 with IPv4
// text are refused without a look-up.
TEST(Client, TalksIpv6) {
    Ipv6Echo echo;
    if (!echo.bound()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    const std::string port = std::to_string(echo.port());
    struct Case {
        std::vector<std::string> args;
        const char* host;  // as the header line names it
        bool standIn;      // kovrin-ping runs with the resolver stand-in (six.kovrin.test: ::1)
    };
    const Case cases[] = {
        {{"-6", "::1"}, "::1", false},
        {{"[::1]"}, "[::1]", false},
        {{"::1"}, "::1", false},
        {{"-6", "--json-lines", "[::1]"}, nullptr, false},
        // A name with an IPv6 address and no IPv4 one: over IPv6 without -6 too.
        {{"six.kovrin.test"}, "six.kovrin.test", true},
        {{"-6", "six.kovrin.test"}, "six.kovrin.test", true},
    };
    // Starts kovrin-ping with the stand-in loaded ahead of everything (AddressSanitizer, which
    // wants to come first, is told that it need not).
    const std::string preloaded =
        R"(stand_in=$1; shift; export LD_PRELOAD="$stand_in"; )"
        R"(export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"; )"
        R"(exec "$0" "$@")";
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {"-c", "2", "-i", "0", "-W", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(port);
        if (c.standIn)
            args.insert(args.begin(), {"-c", preloaded, clientPath, KOVRIN_RESOLVER_STAND_IN});
        ChildProcess client(c.standIn ? "/bin/sh" : clientPath, args);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(echo.echoOne(3000));
        EXPECT_EQ(client.waitExit(5000), 0) << client.errors();
        const std::string& out = client.output();
        if (c.host == nullptr) {
            EXPECT_EQ(runPython("import json,sys\n"
                                "for l in open(sys.argv[1]): e = json.loads(l); "
                                "print(e['type'], e.get('from', e.get('address')))\n",
                                out),
                      "0\nreply ::1\nreply ::1\nsummary ::1\n");
            continue;
        }
        EXPECT_NE(out.find("PING " + std::string(c.host) + " (::1) port " + port +
                           ": 64 bytes per request\n"),
                  std::string::npos)
            << out;
        for (const char* seq : {"1", "2"})
            EXPECT_NE(out.find("64 bytes from ::1 port " + port + ": seq=" + seq + " time="),
                      std::string::npos)
                << out;
        EXPECT_EQ(readSummary(out).received, 2);
    }
    struct Refused {
        std::vector<std::string> args;
        const char* message;
    };
    const Refused refused[] = {
        {{"-4", "::1"}, "kovrin-ping: -4 with the IPv6 address '::1'\n"},
        {{"-6", "127.0.0.1"}, "kovrin-ping: cannot resolve host '127.0.0.1' for IPv6: "},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        std::vector<std::string> args = r.args;
        args.push_back(port);
        ChildProcess client(clientPath, args);
        EXPECT_EQ(client.waitExit(5000), 2);
        EXPECT_NE(client.errors().find(r.message), std::string::npos) << client.errors();
        EXPECT_EQ(client.output(), "");
    }
}

namespace {

// kovrin-ping with a slow or stuck reader of its standard output.
struct SlowReaderClient : SlowReaderProcess {
    explicit SlowReaderClient(const std::vector<std::string>& args)
        : SlowReaderProcess(clientPath, args) {}
};

long long countLines(const std::string& out, const std::string& needle) {
    long long n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

// The deadline loses nothing that was not lost: on a lossless loopback every request sent
// before it is answered or in flight when it comes, and the schedule's every slot is a request
// sent or counted as missed. A silent peer's requests whose time-out has not run out are in
// flight, not lost.
TEST(Client, DeadlineCountsTheRequestsInFlight) {
    EchoServerProcess echo(FENNOW_SERVER_PATH);
    ASSERT_TRUE(echo.start()) << echo.failure();
    const std::string check =
        "import json,sys\n"
        "s = json.loads(open(sys.argv[1]).read())\n"
        "print(s['lost'], s['sent'] + s['slots_missed'], s['received'] + s['in_flight'] == "
        "s['sent'], s['rate_asked_per_s'])\n";
    ChildProcess client(clientPath, {"--json", "--rate", "1000", "-w", "2", "127.0.0.1",
                                     std::to_string(echo.port())});
    EXPECT_EQ(client.waitExit(6000), 0);
    EXPECT_EQ(runPython(check.c_str(), client.output()), "0\n0 2000 True 1000.0\n")
        << client.output();
    EXPECT_EQ(echo.stop(), "");

    LoopbackPeer silent;
    ChildProcess quiet(clientPath, {"-i", "0.1", "-W", "5", "-w", "0.5", "127.0.0.1",
                                    std::to_string(silent.port())});
    EXPECT_EQ(quiet.waitExit(4000), 1);
    const Summary s = readSummary(quiet.output());
    EXPECT_EQ(s.sent, 5) << quiet.output();
    EXPECT_EQ(s.inFlight, 5);
    EXPECT_EQ(s.lost, 0);
    EXPECT_EQ(quiet.output().find("Request timeout"), std::string::npos);
}

// -i sends one request every interval whatever the replies: with the default window a silent
// peer still gets one every 50 ms. A window of 1 holds the schedule back, and the slots it
// misses are counted and named on standard error.
TEST(Client, IntervalKeepsItsScheduleWithoutReplies) {
    LoopbackPeer silent;
    const std::string port = std::to_string(silent.port());
    ChildProcess client(clientPath, {"-q", "-i", "0.05", "-W", "5", "-w", "1", "127.0.0.1", port});
    EXPECT_EQ(client.waitExit(4000), 1);
    // A slot is missed only when the sender was held up for more than 100 ms.
    Summary s = readSummary(client.output());
    EXPECT_EQ(s.sent + s.slotsMissed, 20) << client.output();
    EXPECT_GE(s.sent, 18);

    ChildProcess held(
        clientPath, {"-q", "--window", "1", "-i", "0.05", "-W", "5", "-w", "1", "127.0.0.1", port});
    EXPECT_EQ(held.waitExit(4000), 1);
    s = readSummary(held.output());
    EXPECT_EQ(s.sent, 1) << held.output();
    EXPECT_EQ(s.slotsMissed, 19);
    EXPECT_NE(held.errors().find("kovrin-ping: 19 of 20 send slots were missed (95.0 %)"),
              std::string::npos)
        << held.errors();
    while (silent.receive(0)) {
    }
}

// --rate says when it cannot keep its schedule: a rate the window cannot carry misses slots,
// and the summary gives the rate asked, the rate achieved and the slots missed.
TEST(Client, RateThatCannotBeKeptSaysSo) {
    LoopbackPeer silent;
    ChildProcess client(clientPath, {"--json", "--rate", "200000", "--window", "1", "-w", "0.5",
                                     "127.0.0.1", std::to_string(silent.port())});
    EXPECT_EQ(client.waitExit(4000), 1);
    const std::string check =
        "import json,sys\n"
        "s = json.loads(open(sys.argv[1]).read())\n"
        "print(s['sent'], s['slots_missed'], s['rate_asked_per_s'], s['rate_achieved_per_s'])\n";
    EXPECT_EQ(runPython(check.c_str(), client.output()), "0\n1 99999 200000.0 None\n")
        << client.output();
    EXPECT_NE(client.errors().find("send slots were missed"), std::string::npos) << client.errors();
}

// A target that answers with something else is seen at once: a note on standard error for the
// first such datagram, a line for each with -v, and its count in the summary.
TEST(Client, DatagramsThatAreNoReplyAreNamed) {
    LoopbackPeer server;
    const std::string port = std::to_string(server.port());
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        std::vector<std::string> args = {"-c", "2", "-i", "0.1", "-W", "0.3", "127.0.0.1", port};
        if (verbose) args.insert(args.begin(), "-v");
        ChildProcess client(clientPath, args);
        for (int i = 0; i < 2; ++i) {
            auto request = server.receive(3000);
            ASSERT_TRUE(request);
            ASSERT_TRUE(server.sendTo(request->fromPort, "hello, client"));
        }
        EXPECT_EQ(client.waitExit(4000), 1);
        const std::string line = "13 bytes from 127.0.0.1 port " + port;
        EXPECT_EQ(countLines(client.output(), line + ": not a reply of this run\n"),
                  verbose ? 2 : 0)
            << client.output();
        EXPECT_EQ(countLines(client.errors(), line + " are no reply of this run"), verbose ? 0 : 1)
            << client.errors();
        EXPECT_EQ(readSummary(client.output()).unrecognised, 2);
    }
}

// A reader that goes away (kovrin-ping ... | head -1) is output that cannot be written: exit
// status 2 with its message, not death by SIGPIPE.
TEST(Client, ReaderThatGoesAwayGivesStatusTwo) {
    EchoServerProcess echo(FENNOW_SERVER_PATH);
    ASSERT_TRUE(echo.start()) << echo.failure();
    ChildProcess client("/bin/bash", {"-c",
                                      "\"$0\" -c 5 -i 0.1 127.0.0.1 \"$1\" | head -1; "
                                      "exit ${PIPESTATUS[0]}",
                                      clientPath, std::to_string(echo.port())});
    EXPECT_EQ(client.waitExit(5000), 2);
    EXPECT_EQ(client.output().rfind("PING 127.0.0.1", 0), 0u) << client.output();
    EXPECT_NE(client.errors().find("kovrin-ping: cannot write to standard output\n"),
              std::string::npos)
        << client.errors();
    EXPECT_EQ(echo.stop(), "");
}

// A stop while standard output is a full pipe that nobody reads still ends the run within the
// second it gives its output, with status 2; the summary it could not write there goes to
// standard error after the line that says so, as text or as JSON.
TEST(Client, StopEndsTheRunWhileOutputIsStuck) {
    EchoServerProcess echo(FENNOW_SERVER_PATH);
    ASSERT_TRUE(echo.start()) << echo.failure();
    const std::string port = std::to_string(echo.port());
    struct Case {
        std::vector<std::string> extra;
        std::string summaryStart;
    };
    const Case cases[] = {
        {{}, "--- 127.0.0.1 port " + port + " statistics ---\n"},
        {{"--json-lines"}, R"({"type":"summary","host":"127.0.0.1")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        std::vector<std::string> args = c.extra;
        args.insert(args.end(), {"-c", "0", "-i", "0", "127.0.0.1", port});
        SlowReaderClient client(args);
        ASSERT_GT(client.pid(), 0);
        ASSERT_TRUE(client.waitUntilOutputIsStuck()) << "the output never filled its pipe";
        const auto start = std::chrono::steady_clock::now();
        kill(client.pid(), SIGTERM);
        EXPECT_EQ(client.waitExit(5000, 0), 2);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        const std::string& err = client.errors();
        const std::string line = "kovrin-ping: cannot write to standard output\n";
        ASSERT_EQ(err.rfind(line, 0), 0u) << err;
        EXPECT_EQ(err.compare(line.size(), c.summaryStart.size(), c.summaryStart), 0) << err;
        if (c.extra.empty()) {
            EXPECT_GT(readSummary(err).received, 0) << err;
        } else {
            EXPECT_NE(err.find(R"(,"received":)"), std::string::npos) << err;
            EXPECT_EQ(err.substr(err.size() - 2), "}\n") << err;
        }
    }
    EXPECT_EQ(echo.stop(), "");
}

// With a slow reader and stop signals arriving while the output waits, every reply counted is
// printed and every one printed is counted.
TEST(Client, CountsEqualTheEventsUnderSignals) {
    EchoServerProcess echo(FENNOW_SERVER_PATH);
    ASSERT_TRUE(echo.start()) << echo.failure();
    SlowReaderClient client({"-c", "0", "-i", "0", "127.0.0.1", std::to_string(echo.port())});
    ASSERT_GT(client.pid(), 0);
    ASSERT_TRUE(client.waitUntilOutputIsStuck()) << "the output never filled its pipe";
    for (int i = 0; i < 3; ++i) {
        kill(client.pid(), i == 1 ? SIGTERM : SIGINT);
        client.readSome(2048);
        usleep(20000);
    }
    EXPECT_EQ(client.waitExit(5000, 16384), 0);
    const std::string& out = client.output();
    const Summary s = readSummary(out);
    ASSERT_GT(s.received, 0) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_EQ(countLines(out, " bytes from 127.0.0.1 port "), s.received + s.duplicates + s.late);
    EXPECT_EQ(echo.stop(), "");
}

// A run whose last request cannot be sent ends at once: nothing is left to wait for (an IPv6
// request larger than the loopback takes, with --df).
TEST(Client, LastRequestThatCannotBeSentEndsTheRun) {
    const std::string missing = ipv6LoopbackMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ChildProcess client(clientPath, {"-6", "--df", "-c", "1", "-s", "65507", "::1", "9"});
    EXPECT_EQ(client.waitExit(3000), 1);
    const Summary s = readSummary(client.output());
    EXPECT_EQ(s.notSent, 1) << client.output();
    EXPECT_EQ(s.lost, 1);
}

// Which clock took the round trips: the kernel's software stamps by default (on loopback
// every reply has both), the user clock when asked; hardware stamps are refused clearly where
// the interface has none (lo). The JSON says the same.
TEST(Client, SaysWhichClockTookTheRoundTrips) {
    EchoServerProcess echo(FENNOW_SERVER_PATH);
    ASSERT_TRUE(echo.start()) << echo.failure();
    const std::string port = std::to_string(echo.port());
    struct Case {
        std::vector<std::string> flags;
        std::string line;
    };
    const Case cases[] = {
        {{},
         "clock kernel: 20 of 20 round trips with the kernel's send time, 20 with its receive "
         "time, the rest on the user clock\n"},
        {{"--timestamps", "kernel"}, "clock kernel: 20 of 20 round trips"},
        {{"--timestamps", "user"},
         "clock user: 0 of 20 round trips with the kernel's send time, "
         "0 with its receive time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        std::vector<std::string> args = {"-q", "-c", "20", "-i", "0.002"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back("127.0.0.1:" + port);
        ChildProcess client(clientPath, args);
        EXPECT_EQ(client.waitExit(5000), 0);
        EXPECT_NE(client.output().find(c.line), std::string::npos) << client.output();
        EXPECT_EQ(client.errors(), "");
    }
    ChildProcess json(clientPath, {"--json", "-c", "3", "-i", "0", "127.0.0.1", port});
    EXPECT_EQ(json.waitExit(5000), 0);
    const std::string check =
        "import json,sys\n"
        "s = json.loads(open(sys.argv[1]).read())\n"
        "print(s['clock'], s['kernel_send_times'], s['kernel_receive_times'], "
        "s['receive_buffer_drops'])\n";
    EXPECT_EQ(runPython(check.c_str(), json.output()), "0\nkernel 3 3 0\n") << json.output();

    ChildProcess hardware(clientPath, {"--timestamps", "hardware", "-c", "1", "127.0.0.1", port});
    EXPECT_EQ(hardware.waitExit(5000), 2);
    EXPECT_NE(
        hardware.errors().find(
            "kovrin-ping: --timestamps hardware: interface lo offers no hardware time stamps"),
        std::string::npos)
        << hardware.errors();
    EXPECT_EQ(hardware.output(), "");
    EXPECT_EQ(echo.stop(), "");
}

// Replies that this host's own receive buffer dropped are counted apart from the path's loss,
// with a warning: a peer answers one request with a burst of 400 large copies into a receive
// buffer of a few kilobytes.
TEST(Client, OwnReceiveBufferDropsAreToldApart) {
    LoopbackPeer server;
    ChildProcess client(clientPath, {"-q", "-c", "2", "-i", "0.3", "-W", "1", "--recv-buffer",
                                     "4096", "127.0.0.1", std::to_string(server.port())});
    auto request = server.receive(3000);
    ASSERT_TRUE(request);
    const std::string copy = request->bytes + std::string(1400, 'p');
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(server.sendTo(request->fromPort, copy));
    // The next datagram read brings the count of those dropped before it.
    auto second = server.receive(3000);
    ASSERT_TRUE(second);
    ASSERT_TRUE(server.sendTo(second->fromPort, second->bytes));
    EXPECT_EQ(client.waitExit(4000), 0);
    const std::string& out = client.output();
    long long drops = 0;
    const size_t at = out.find(" datagrams dropped by this host's receive buffer (counted lost)");
    ASSERT_NE(at, std::string::npos) << out;
    sscanf(out.c_str() + out.rfind('\n', at) + 1, "%lld", &drops);
    EXPECT_GT(drops, 0);
    const Summary s = readSummary(out);
    EXPECT_EQ(s.received, 2) << out;
    EXPECT_EQ(1 + s.duplicates + drops, 400) << out;
    EXPECT_NE(client.errors().find("kovrin-ping: this host's receive buffer dropped " +
                                   std::to_string(drops) + " datagrams"),
              std::string::npos)
        << client.errors();
}

// --threads spreads the load over threads with a socket each, one summary over all: together
// they keep the schedule one thread keeps, and every reply counts once.
TEST(Client, ThreadsShareTheLoad) {
    LoopbackPeer silent;
    ChildProcess spread(clientPath, {"-q", "--threads", "3", "-i", "0.1", "-W", "5", "-w", "1",
                                     "127.0.0.1", std::to_string(silent.port())});
    ASSERT_TRUE(spread.waitForOutput("bytes per request\n"));
    usleep(300 * 1000);
    EXPECT_EQ(udpPortsOf(spread.pid()).size(), 3u);
    EXPECT_EQ(spread.waitExit(4000), 1);
    Summary s = readSummary(spread.output());
    EXPECT_EQ(s.sent + s.slotsMissed, 10) << spread.output();
    EXPECT_GE(s.sent, 9);
    EXPECT_EQ(s.inFlight, s.sent);
    while (silent.receive(0)) {
    }

    EchoServerProcess echo(FENNOW_SERVER_PATH);
    ASSERT_TRUE(echo.start()) << echo.failure();
    ChildProcess client(clientPath, {"-q", "--threads", "4", "-c", "400", "-i", "0", "127.0.0.1",
                                     std::to_string(echo.port())});
    EXPECT_EQ(client.waitExit(10000), 0);
    s = readSummary(client.output());
    EXPECT_EQ(s.sent, 400) << client.output();
    EXPECT_EQ(s.received, 400);
    EXPECT_EQ(s.duplicates, 0);
    EXPECT_GT(s.minMs, 0);
    EXPECT_LE(s.p50, s.maxMs);
    EXPECT_EQ(echo.stop(), "");
}

// The socket's buffers take the sizes asked for, or a note names the system's cap.
TEST(Client, BufferSizesAreSetOrTheCapNamed) {
    for (const char* cap : {"/proc/sys/net/core/rmem_max", "/proc/sys/net/core/wmem_max"}) {
        FILE* f = fopen(cap, "r");
        long long bytes = 0;
        const bool read = f != nullptr && fscanf(f, "%lld", &bytes) == 1;
        if (f != nullptr) fclose(f);
        if (!read || bytes >= 1073741824) GTEST_SKIP() << cap << " unknown or 1 GiB and more";
    }
    LoopbackPeer silent;
    ChildProcess client(
        clientPath, {"-q", "-c", "1", "-W", "0.1", "--recv-buffer", "1073741824", "--send-buffer",
                     "1073741824", "127.0.0.1", std::to_string(silent.port())});
    EXPECT_EQ(client.waitExit(3000), 1);
    // Both are capped below 1 GiB, and said so.
    EXPECT_NE(client.errors().find("kovrin-ping: the receive buffer is "), std::string::npos)
        << client.errors();
    EXPECT_NE(client.errors().find("bytes, not 1073741824: net.core.wmem_max caps it\n"),
              std::string::npos)
        << client.errors();
    ChildProcess small(clientPath, {"-q", "-c", "1", "-W", "0.1", "--recv-buffer", "65536",
                                    "127.0.0.1", std::to_string(silent.port())});
    EXPECT_EQ(small.waitExit(3000), 1);
    EXPECT_EQ(small.errors(), "");
    while (silent.receive(0)) {
    }
}
