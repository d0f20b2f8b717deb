// kovrin-ping as a real process: against a real FennowServerTest, against a peer that never
// answers or answers late, and with its help and bad command lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EchoServerProcess.h"
#include "LoopbackPeer.h"

namespace {

const char* const clientPath = KOVRIN_PING_PATH;

// The figures of the summary's round-trip and bandwidth lines.
struct Summary {
    double minMs = -1, avgMs = -1, maxMs = -1, jitterMs = -1;
    double sentBps = -1, receivedBps = -1;
};

Summary readSummary(const std::string& out) {
    Summary s;
    size_t at = out.find("round trip min/avg/max = ");
    if (at != std::string::npos)
        sscanf(out.c_str() + at, "round trip min/avg/max = %lf/%lf/%lf ms, jitter %lf ms", &s.minMs,
               &s.avgMs, &s.maxMs, &s.jitterMs);
    at = out.find("bandwidth sent ");
    if (at != std::string::npos)
        sscanf(out.c_str() + at, "bandwidth sent %lf B/s, received %lf B/s", &s.sentBps,
               &s.receivedBps);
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

}  // namespace

// Every request answered by the echo server: one line per reply, the summary, exit status 0.
TEST(Client, TalksToTheEchoServer) {
    struct Case {
        const char* host;
        std::vector<std::string> flags;
        int requestSize;
    };
    const Case cases[] = {
        {"127.0.0.1", {}, 64},
        {"localhost", {"--size", "200"}, 200},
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
            EXPECT_NE(out.find(reply), std::string::npos) << out;
        }
        EXPECT_NE(out.find("\n3 sent, 3 received, 0 lost (0.0% loss)"), std::string::npos) << out;
        EXPECT_EQ(out.find("Request timeout"), std::string::npos) << out;
        // Output to a pipe is plain lines: no progress line, no terminal controls.
        EXPECT_EQ(out.find_first_of("\r\033"), std::string::npos);

        Summary s = readSummary(out);
        EXPECT_GT(s.minMs, 0);
        EXPECT_LE(s.minMs, s.avgMs);
        EXPECT_LE(s.avgMs, s.maxMs);
        EXPECT_GE(s.jitterMs, 0);
        // The echo server answers every request with 256 bytes, so more comes back than goes
        // out whenever the request is smaller: the two directions are not swapped.
        EXPECT_GT(s.sentBps, 0);
        EXPECT_GT(s.receivedBps, s.sentBps);
    }
    EXPECT_EQ(server.stop(), "");  // sanitizer reports of the server land here
}

TEST(Client, HelpDescribesUsageAndExitStatus) {
    for (const char* flag : {"--help", "-h"}) {
        ChildProcess client(clientPath, {flag});
        EXPECT_EQ(client.waitExit(), 0);
        EXPECT_EQ(client.output().rfind("Usage: kovrin-ping [options] host [port]\n", 0), 0u)
            << client.output();
        for (const char* text : {"--count", "--interval", "--size", "--timeout", "Exit status"})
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

// A host that the resolver refuses before asking anyone: the toolkit's own lines, status 2.
TEST(Client, UnresolvableHostFails) {
    const std::string host = std::string(70, 'a') + ".invalid";
    ChildProcess client(clientPath, {"-c", "1", host, "9"});
    EXPECT_EQ(client.waitExit(), 2);
    EXPECT_NE(client.output().find("Unable to resolve hostname: " + host + "\n"), std::string::npos)
        << client.output();
    EXPECT_EQ(client.output().find("PING"), std::string::npos);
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
    EXPECT_NE(out.find("round trip min/avg/max = n/a, jitter n/a\n"), std::string::npos) << out;
    EXPECT_NE(out.find(", received n/a\n"), std::string::npos) << out;
}

// A reply is matched to the request that waits for it: the late answer to request 1 and a
// datagram from another port that names request 2 are both passed over.
TEST(Client, LateAndStrayRepliesAreNotCounted) {
    LoopbackPeer server;
    LoopbackPeer stranger;
    ChildProcess client(
        clientPath, {"-c", "2", "-i", "0", "-W", "1", "127.0.0.1", std::to_string(server.port())});
    auto first = server.receive(3000);
    ASSERT_TRUE(first);
    auto second = server.receive(3000);  // comes once request 1 has timed out
    ASSERT_TRUE(second);
    ASSERT_EQ(second->bytes.rfind(requestPrefix(2), 0), 0u);
    ASSERT_TRUE(stranger.sendTo(second->fromPort, requestPrefix(2) + std::string(40, 'z')));
    ASSERT_TRUE(server.sendTo(first->fromPort, first->bytes));
    ASSERT_TRUE(server.sendTo(second->fromPort, second->bytes));

    EXPECT_EQ(client.waitExit(6000), 1);
    const std::string& out = client.output();
    EXPECT_NE(out.find("Request timeout for seq=1\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find("64 bytes from 127.0.0.1 port " + std::to_string(server.port()) + ": seq=2 time="),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("bytes from 127.0.0.1 port " + std::to_string(server.port()) + ": seq=1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n2 sent, 1 received, 1 lost (50.0% loss)"), std::string::npos) << out;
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
    };
    const Case cases[] = {
        {"echo", 2,
         [](const std::string& r, int) {
             return std::vector<Answer>{{SERVER, r}};
         },
         "2 sent, 2 received, 0 lost", 0},
        {"number that wraps to the awaited one", 1,
         [](const std::string& r, int) {
             return std::vector<Answer>{{SERVER, withSequence(r, "18446744073709551617")}};
         },
         "1 sent, 0 received, 1 lost", 1},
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
         "3 sent, 0 received, 3 lost", 1},
        {"reply from another address, same port", 1,
         [](const std::string& r, int) {
             return std::vector<Answer>{{OTHER_ADDRESS, r}};
         },
         "1 sent, 0 received, 1 lost", 1},
        {"reply from another port", 1,
         [](const std::string& r, int) {
             return std::vector<Answer>{{OTHER_PORT, r}};
         },
         "1 sent, 0 received, 1 lost", 1},
        {"garbage before the reply", 1,
         [](const std::string& r, int) {
             std::string noise(30000, '\0');
             for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 131 + 7);
             return std::vector<Answer>{{SERVER, ""},       {SERVER, "x"},
                                        {SERVER, noise},    {SERVER, r.substr(0, 50)},
                                        {SERVER, "seq=1;"}, {SERVER, r}};
         },
         "1 sent, 1 received, 0 lost", 0},
        {"every reply three times", 2,
         [](const std::string& r, int) {
             return std::vector<Answer>{{SERVER, r}, {SERVER, r}, {SERVER, r}};
         },
         "2 sent, 2 received, 0 lost", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess client(clientPath, {"-c", std::to_string(c.requests), "-i", "0", "-W", "1",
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

// An interrupt ends the wait at once and still prints the summary; the request in flight
// counts as lost.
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
    EXPECT_NE(out.find("\n1 sent, 0 received, 1 lost (100.0% loss)"), std::string::npos) << out;
    EXPECT_EQ(out.find("Request timeout"), std::string::npos) << out;
}
