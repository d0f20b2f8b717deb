// kovrin-echo as a real process on 127.0.0.1 and ::1: the replies of both modes byte for byte,
// both families and IPv4-mapped senders, several threads on one port, the loop guard and the
// rate limit, the stop by signal with its totals (text and JSON), and bad command lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "EchoReply.h"
#include "RateLimit.h"
#include "Reflector.h"

namespace {

const char* const echoPath = KOVRIN_ECHO_PATH;

// A UDP socket of either family on a loopback address with a system-chosen port.
class Client {
public:
    // family AF_INET binds 127.0.0.1 and AF_INET6 ::1, or from when it is given (an
    // IPv4-mapped address makes an IPv4-mapped sender), on localPort.
    explicit Client(int family, uint16_t localPort = 0, const char* from = nullptr)
        : family_(family) {
        fd_ = socket(family, SOCK_DGRAM, 0);
        int size = 1 << 20, off = 0;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (family == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (from == nullptr) from = family == AF_INET ? "127.0.0.1" : "::1";
        sockaddr_storage self = address(from, localPort);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&self), lengthOf(self)) == 0;
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool bound() const { return bound_; }
    uint16_t localPort() const {
        sockaddr_storage self = {};
        socklen_t length = sizeof self;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length);
        return portOf(self);
    }

    // Sends bytes to host (numeric text of the client's family, or IPv4-mapped) and port.
    bool sendTo(const char* host, uint16_t port, const std::string& bytes) const {
        sockaddr_storage to = address(host, port);
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      lengthOf(to)) == static_cast<ssize_t>(bytes.size());
    }
    // The next datagram and its sender's port, or nothing within timeoutMs.
    std::optional<std::pair<std::string, uint16_t>> receive(int timeoutMs = 2000) const {
        pollfd entry = {fd_, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) != 1) return std::nullopt;
        std::string bytes(65536, '\0');
        sockaddr_storage from = {};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &length);
        if (n < 0) return std::nullopt;
        bytes.resize(static_cast<size_t>(n));
        return std::make_pair(bytes, portOf(from));
    }
    // How many datagrams arrive until none has come for quietMs.
    int countReplies(int quietMs = 300) const {
        int count = 0;
        for (int i = 0; i < 100000 && receive(quietMs); ++i) ++count;
        return count;
    }

private:
    sockaddr_storage address(const char* host, uint16_t port) const {
        sockaddr_storage a = {};
        if (family_ == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            inet_pton(AF_INET, host, &v4->sin_addr);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            inet_pton(AF_INET6, host, &v6->sin6_addr);
        }
        return a;
    }
    static socklen_t lengthOf(const sockaddr_storage& a) {
        return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }
    static uint16_t portOf(const sockaddr_storage& a) {
        return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&a)->sin_port
                                            : reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    }

    int family_;
    int fd_ = -1;
    bool bound_ = false;
};

bool hasIPv6() {
    Client probe(AF_INET6);
    return probe.bound();
}

// kovrin-echo started with args, its port read from its ready line.
struct Echo {
    explicit Echo(const std::vector<std::string>& args) : process(echoPath, args) {
        ready = process.waitForOutput("\n", 10000);
        std::smatch m;
        const std::string& out = process.output();
        if (std::regex_search(out, m, std::regex("port[=\":]+([0-9]+)")))
            port = static_cast<uint16_t>(std::stoi(m[1]));
    }
    // Stops it with sig; its exit status (or -1 when it did not exit normally) and the totals.
    int stop(int sig = SIGTERM) {
        int status = process.kill(sig);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The value of key=value in the totals line (after stop).
    long total(const std::string& key) const {
        std::smatch m;
        const std::string& out = process.output();
        if (!std::regex_search(out, m, std::regex(R"(\btotals\b.*?\b)" + key + "=([0-9]+)")))
            return -1;
        return std::stol(m[1]);
    }
    std::string line(int index) const {  // line index (0: the first) of the output
        const std::string& out = process.output();
        size_t start = 0;
        for (int i = 0; i < index && start != std::string::npos; ++i) {
            start = out.find('\n', start);
            if (start != std::string::npos) ++start;
        }
        if (start == std::string::npos || start >= out.size()) return "";
        return out.substr(start, out.find('\n', start) - start);
    }

    ChildProcess process;
    bool ready = false;
    uint16_t port = 0;
};

// The numbers of a comma-separated list ("3,0,5").
std::vector<int> numbersOf(const std::string& list) {
    std::vector<int> numbers;
    for (size_t at = 0; at < list.size();) {
        const size_t comma = list.find(',', at);
        numbers.push_back(std::stoi(list.substr(at, comma - at)));
        at = comma == std::string::npos ? list.size() : comma + 1;
    }
    return numbers;
}

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

std::string fennowReply(const std::string& datagram) {
    char reply[ECHO_REPLY_SIZE];
    const int count =
        datagram.size() < ECHO_REPLY_SIZE ? static_cast<int>(datagram.size()) : ECHO_REPLY_SIZE;
    buildEchoReply(datagram.data(), count, reply);
    return {reply, ECHO_REPLY_SIZE};
}

// --- replies --------------------------------------------------------------------------------

struct Sender {
    const char* name;
    int family;
    const char* from;  // the client's own address
    const char* to;    // the server's address as this client sends to it
};
const Sender senders[] = {{"IPv4", AF_INET, "127.0.0.1", "127.0.0.1"},
                          {"IPv6", AF_INET6, "::1", "::1"},
                          {"IPv4-mapped", AF_INET6, "::ffff:127.0.0.1", "::ffff:127.0.0.1"}};
const size_t sizes[] = {0, 1, 256, 65507};

TEST(KovrinEcho, BothModesAnswerEverySizeByteForByteOnBothFamilies) {
    if (!hasIPv6()) GTEST_SKIP() << "no ::1 on this machine";
    for (const char* mode : {"echo", "fennow"}) {
        Echo echo({"--mode", mode, "--threads", "2", "0"});
        ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
        int expectedOut = 0;
        for (const Sender& s : senders) {
            Client client(s.family, 0, s.from);
            ASSERT_TRUE(client.bound());
            for (size_t size : sizes) {
                SCOPED_TRACE(std::string(mode) + " " + s.name + " " + std::to_string(size));
                const std::string datagram = pattern(size);
                ASSERT_TRUE(client.sendTo(s.to, echo.port, datagram));
                const bool fennow = strcmp(mode, "fennow") == 0;
                if (fennow && size == 0) {  // FennowServerTest answers no empty datagram
                    EXPECT_FALSE(client.receive(200));
                    continue;
                }
                auto reply = client.receive();
                ASSERT_TRUE(reply);
                EXPECT_EQ(reply->second, echo.port);
                EXPECT_TRUE(reply->first == (fennow ? fennowReply(datagram) : datagram))
                    << reply->first.size() << " bytes";
                ++expectedOut;
            }
        }
        EXPECT_EQ(echo.stop(), 0);
        EXPECT_EQ(echo.total("in"), 12);
        EXPECT_EQ(echo.total("out"), expectedOut);
        EXPECT_EQ(echo.total("ipv4_in"), 8);  // IPv4-mapped senders are IPv4 hosts
        EXPECT_EQ(echo.total("ipv6_in"), 4);
    }
}

// A burst from one sender is answered in batches, runs of equal replies to one destination
// as one segmented send where the system can: every reply must still arrive as a datagram of
// its own, whole and in order, with segmentation and without.
TEST(KovrinEcho, ABurstFromOneSenderComesBackDatagramByDatagramInOrder) {
    const int burst = 100;
    struct Case {
        std::vector<std::string> args;
        bool fennow;
        int family;  // of the sender; on the dual-stack server an IPv4 one is IPv4-mapped
    } cases[] = {{{"0"}, false, AF_INET},
                 {{"0"}, false, AF_INET6},
                 {{"-4", "--mode", "fennow", "0"}, true, AF_INET},
                 {{"-4", "--no-segment", "0"}, false, AF_INET}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") +
                     (c.family == AF_INET ? " from IPv4" : " from IPv6"));
        if (c.family == AF_INET6 && !hasIPv6()) continue;
        Echo echo(c.args);
        ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
        Client client(c.family);
        const char* to = c.family == AF_INET ? "127.0.0.1" : "::1";
        std::vector<std::string> sent;
        for (int i = 0; i < burst; ++i) {
            // Mostly one size, with a shorter and a longer datagram among them.
            std::string datagram = pattern(i % 17 == 5 ? 40 : i % 23 == 7 ? 900 : 300);
            datagram.replace(0, 4, std::to_string(1000 + i));
            sent.push_back(datagram);
            ASSERT_TRUE(client.sendTo(to, echo.port, datagram));
        }
        for (int i = 0; i < burst; ++i) {
            auto reply = client.receive();
            ASSERT_TRUE(reply) << i;
            ASSERT_EQ(reply->first, c.fennow ? fennowReply(sent[i]) : sent[i]) << i;
        }
        EXPECT_EQ(echo.stop(), 0);
        EXPECT_EQ(echo.total("out"), burst);
    }
}

// What is sent where the server does not listen must land in a socket of the test's own on
// that port, never in another process's that happens to hold it.
TEST(KovrinEcho, RestrictedToOneFamilyAnswersThatFamilyAlone) {
    if (!hasIPv6()) GTEST_SKIP() << "no ::1 on this machine";
    struct Case {
        const char* option;
        int answered;  // the family the server listens on; the other is not answered
    } cases[] = {{"-4", AF_INET}, {"-6", AF_INET6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // The other family's port, taken by the test; a port that another process holds
        // there is passed over for another.
        const int other = c.answered == AF_INET ? AF_INET6 : AF_INET;
        std::unique_ptr<Echo> started;
        std::unique_ptr<Client> taken;
        for (int attempt = 0; attempt < 20 && !(taken && taken->bound()); ++attempt) {
            taken.reset();
            started = std::make_unique<Echo>(std::vector<std::string>{c.option, "0"});
            ASSERT_TRUE(started->ready && started->port != 0) << started->process.output();
            taken = std::make_unique<Client>(other, started->port);
        }
        ASSERT_TRUE(taken->bound());
        Echo& echo = *started;
        Client& stand = *taken;
        Client answered(c.answered), unanswered(other);
        const char* here = c.answered == AF_INET ? "127.0.0.1" : "::1";
        const char* there = other == AF_INET ? "127.0.0.1" : "::1";
        ASSERT_TRUE(answered.sendTo(here, echo.port, "here"));
        ASSERT_TRUE(unanswered.sendTo(there, echo.port, "there"));
        EXPECT_TRUE(answered.receive());
        auto stray = stand.receive();
        ASSERT_TRUE(stray);
        EXPECT_EQ(stray->first, "there");
        EXPECT_FALSE(unanswered.receive(100));
        EXPECT_EQ(echo.stop(), 0);
        EXPECT_EQ(echo.total("in"), 1);
    }
}

TEST(KovrinEcho, BoundToOneAddressAnswersOnlyThere) {
    if (!hasIPv6()) GTEST_SKIP() << "no ::1 on this machine";
    // 127.0.0.1 on the port, taken by the test (another port when another process holds it).
    std::unique_ptr<Echo> started;
    std::unique_ptr<Client> taken;
    for (int attempt = 0; attempt < 20 && !(taken && taken->bound()); ++attempt) {
        taken.reset();
        started = std::make_unique<Echo>(std::vector<std::string>{"--bind", "::1", "0"});
        ASSERT_TRUE(started->ready && started->port != 0) << started->process.output();
        taken = std::make_unique<Client>(AF_INET, started->port);
    }
    ASSERT_TRUE(taken->bound());
    Echo& echo = *started;
    EXPECT_NE(echo.line(0).find("address=::1"), std::string::npos) << echo.line(0);
    Client v6(AF_INET6), v4(AF_INET);
    ASSERT_TRUE(v6.sendTo("::1", echo.port, "here"));
    EXPECT_TRUE(v6.receive());
    ASSERT_TRUE(v4.sendTo("127.0.0.1", echo.port, "not here"));
    EXPECT_TRUE(taken->receive());
    EXPECT_FALSE(v4.receive(100));
    EXPECT_EQ(echo.stop(), 0);
    EXPECT_EQ(echo.total("in"), 1);
}

TEST(KovrinEcho, ThreadsDefaultToTheProcessorsItMayRunOn) {
    if (access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "no taskset";
    // taskset sets the processors and then runs kovrin-echo in its own process.
    ChildProcess process("/usr/bin/taskset",
                         {"-c", "0", echoPath, "-4", "--bind", "127.0.0.1", "0"});
    ASSERT_TRUE(process.waitForOutput("\n"));
    EXPECT_NE(process.output().find(" address=127.0.0.1 family=ipv4 threads=1 "), std::string::npos)
        << process.output();
    EXPECT_EQ(WEXITSTATUS(process.kill(SIGTERM)), 0);
}

TEST(KovrinEcho, SeveralThreadsShareOnePortAndAnswerEverySender) {
    const int threads = 4, clients = 32;
    Echo echo({"-4", "--threads", std::to_string(threads), "--json", "0"});
    ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
    const std::vector<uint16_t> ports = udpPortsOf(echo.process.pid());
    EXPECT_EQ(ports, std::vector<uint16_t>(threads, echo.port));
    std::vector<std::unique_ptr<Client>> senders4;
    for (int i = 0; i < clients; ++i) {
        senders4.emplace_back(new Client(AF_INET));
        ASSERT_TRUE(senders4.back()->sendTo("127.0.0.1", echo.port, "hello " + std::to_string(i)));
    }
    for (int i = 0; i < clients; ++i) {
        auto reply = senders4[i]->receive();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->first, "hello " + std::to_string(i));
    }
    EXPECT_EQ(echo.stop(), 0);
    // 32 senders spread over 4 sockets by the system's hash: more than one thread took some.
    std::smatch m;
    const std::string totals = echo.line(1);
    ASSERT_TRUE(std::regex_search(totals, m, std::regex("\"threads_in\":\\[([0-9,]+)\\]")))
        << totals;
    int busy = 0, sum = 0;
    for (int n : numbersOf(m[1])) {
        busy += n > 0;
        sum += n;
    }
    EXPECT_EQ(sum, clients);
    EXPECT_GE(busy, 2) << totals;
}

// A segmented send that the system refuses is sent again one reply apiece. A socket without
// UDP checksums (SO_NO_CHECK) refuses every segmented send, so on it a reflector in-process
// must still answer two bursts of equal replies (a second, smaller size is tried segmented
// again and refused again) whole, in order, each counted once.
TEST(KovrinEcho, RefusedSegmentedSendsGoOneApiece) {
    kovrin_echo::Options options;
    kovrin_echo::ThreadCounts counts;
    kovrin_echo::Reflector reflector(options, nullptr, &counts);
    ASSERT_EQ(reflector.open(AF_INET, false, "127.0.0.1", 0), 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(reflector.descriptor(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    std::atomic<bool> stop(false);
    std::thread thread([&] { reflector.run(stop); });
    Client client(AF_INET);
    const int burst = 40;
    int answered = 0;
    for (size_t size : {300, 100}) {
        std::vector<std::string> sent;
        for (int i = 0; i < burst; ++i) {
            sent.push_back(pattern(size).replace(0, 4, std::to_string(1000 + i)));
            ASSERT_TRUE(client.sendTo("127.0.0.1", reflector.port(), sent.back()));
        }
        for (int i = 0; i < burst; ++i, ++answered) {
            auto reply = client.receive();
            ASSERT_TRUE(reply) << size << " " << i;
            EXPECT_EQ(reply->first, sent[i]) << size << " " << i;
        }
    }
    stop.store(true);
    reflector.wake();
    thread.join();
    reflector.close();
    EXPECT_EQ(answered, 2 * burst);
    EXPECT_EQ(counts.ipv4.in, 2u * burst);
    EXPECT_EQ(counts.ipv4.out, 2u * burst);
    EXPECT_EQ(counts.ipv4.failed, 0u);
}

// --- the guard and the limit ----------------------------------------------------------------

TEST(KovrinEcho, GuardDropsServerRepliesAndReflectorPortsAndCountsThem) {
    Echo echo({"-4", "0"});
    ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
    Client client(AF_INET);
    // FennowServerTest's reply to "ping", sent back as if bounced: never answered.
    const int bounced = 5;
    for (int i = 0; i < bounced; ++i)
        ASSERT_TRUE(client.sendTo("127.0.0.1", echo.port, fennowReply("ping")));
    ASSERT_TRUE(client.sendTo("127.0.0.1", echo.port, "ping"));
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "ping");
    EXPECT_FALSE(client.receive(200));
    long refused = bounced;
    // From the port of a classic reflecting service (chargen, 19): an echo would bounce there.
    Client chargen(AF_INET, 19);
    if (chargen.bound()) {
        ASSERT_TRUE(chargen.sendTo("127.0.0.1", echo.port, "from chargen"));
        EXPECT_FALSE(chargen.receive(300));
        ++refused;
    }
    EXPECT_EQ(echo.stop(), 0);
    EXPECT_EQ(echo.total("dropped_guard"), refused);
    EXPECT_EQ(echo.total("in"), refused + 1);
    EXPECT_EQ(echo.total("out"), 1);
}

TEST(KovrinEcho, LimitCapsRepliesPerSourceAddressAndCountsTheRest) {
    if (!hasIPv6()) GTEST_SKIP() << "no ::1 on this machine";
    const int limit = 5, burst = 20, ports = 4, threads = 4;
    Echo echo({"--limit", std::to_string(limit), "--threads", std::to_string(threads), "0"});
    ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
    // 127.0.0.1 from IPv4 sockets and as IPv4-mapped senders is one source; ::1 another. Each
    // form sends from several ports, which the system spreads over the threads' sockets: the
    // limit must hold across them.
    struct Form {
        int family;
        const char* address;
        std::vector<std::unique_ptr<Client>> clients;
    } forms[] = {
        {AF_INET, "127.0.0.1", {}}, {AF_INET6, "::ffff:127.0.0.1", {}}, {AF_INET6, "::1", {}}};
    for (Form& f : forms)
        for (int p = 0; p < ports; ++p) f.clients.emplace_back(new Client(f.family, 0, f.address));
    for (int i = 0; i < burst; ++i)
        for (Form& f : forms)
            ASSERT_TRUE(f.clients[static_cast<size_t>(i % ports)]->sendTo(
                f.address, echo.port, f.address + std::to_string(i)));
    int replies[3] = {0, 0, 0};
    for (int f = 0; f < 3; ++f)
        for (auto& client : forms[f].clients) replies[f] += client->countReplies();
    const int local4 = replies[0] + replies[1], local6 = replies[2];
    // The sends take milliseconds; the credit that refills meanwhile is far below one reply.
    EXPECT_EQ(local4, limit);
    EXPECT_EQ(local6, limit);
    EXPECT_EQ(echo.stop(), 0);
    EXPECT_EQ(echo.total("in"), 3 * burst);
    EXPECT_EQ(echo.total("out"), local4 + local6);
    EXPECT_EQ(echo.total("dropped_limit"), 3 * burst - local4 - local6);
    EXPECT_EQ(echo.total("ipv6_dropped_limit"), burst - local6);
    // More than one thread took datagrams (12 sender ports over 4 sockets).
    std::smatch m;
    const std::string& out = echo.process.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("threads_in=([0-9,]+)"))) << out;
    const std::vector<int> received = numbersOf(m[1]);
    EXPECT_GE(std::count_if(received.begin(), received.end(), [](int n) { return n > 0; }), 2)
        << out;
}

// The limit's arithmetic, in-process with a clock of our own: a burst of PPS, then one reply
// per 1/PPS second; sources apart by address, not by port; IPv4 and IPv4-mapped alike.
TEST(KovrinEchoLimit, BurstThenOnePerIntervalPerSourceAddress) {
    const int64_t second = 1000000000;
    kovrin_echo::RateLimit limit(4);
    auto v4 = [](const char* text, uint16_t port) {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, text, &a.sin_addr);
        return a;
    };
    sockaddr_in a1 = v4("192.0.2.1", 1000), a2 = v4("192.0.2.1", 2000), b = v4("192.0.2.2", 1000);
    sockaddr_in6 mapped = {};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:192.0.2.1", &mapped.sin6_addr);
    auto allow = [&](const auto& address, int64_t at) {
        return limit.allow(reinterpret_cast<const sockaddr*>(&address), sizeof address, at);
    };
    const int64_t t = 1000 * second;
    // A burst of 4 from one address, over two ports and both forms; a fifth is refused.
    EXPECT_TRUE(allow(a1, t));
    EXPECT_TRUE(allow(a2, t));
    EXPECT_TRUE(allow(mapped, t));
    EXPECT_TRUE(allow(a1, t));
    EXPECT_FALSE(allow(a2, t));
    EXPECT_FALSE(allow(mapped, t + second / 8));
    // Another address has its own credit.
    EXPECT_TRUE(allow(b, t));
    // A quarter of a second gives one reply back, and only one.
    EXPECT_TRUE(allow(a1, t + second / 4));
    EXPECT_FALSE(allow(a1, t + second / 4));
    // A quiet second gives the whole burst back.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(allow(a2, t + 2 * second)) << i;
    EXPECT_FALSE(allow(a2, t + 2 * second));
}

// --- stopping and the totals ----------------------------------------------------------------

TEST(KovrinEcho, StopsCleanlyOnSigintAndSigtermWithItsTotals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Echo echo({"-4", "--threads", "3", "0"});
        ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
        Client client(AF_INET);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(client.sendTo("127.0.0.1", echo.port, "x"));
            ASSERT_TRUE(client.receive());
        }
        EXPECT_EQ(echo.stop(sig), 0);
        EXPECT_EQ(echo.total("in"), 3);
        EXPECT_EQ(echo.total("out"), 3);
        EXPECT_EQ(echo.total("ipv4_out"), 3);
        EXPECT_EQ(echo.total("ipv6_in"), 0);
        EXPECT_EQ(echo.total("dropped_guard"), 0);
        EXPECT_EQ(echo.total("dropped_limit"), 0);
        EXPECT_EQ(echo.process.errors(), "");
    }
}

TEST(KovrinEcho, JsonLinesParseWithARealParser) {
    if (!hasIPv6()) GTEST_SKIP() << "no ::1 on this machine";
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
    Echo echo({"--json", "--threads", "2", "--mode", "fennow", "0"});
    ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
    Client v4(AF_INET), v6(AF_INET6);
    ASSERT_TRUE(v4.sendTo("127.0.0.1", echo.port, "one"));
    ASSERT_TRUE(v4.receive());
    ASSERT_TRUE(v6.sendTo("::1", echo.port, "two"));
    ASSERT_TRUE(v6.receive());
    ASSERT_TRUE(v6.sendTo("::1", echo.port, fennowReply("bounced")));  // the guard's
    EXPECT_FALSE(v6.receive(200));
    ASSERT_EQ(echo.stop(), 0);
    const char* script =
        "import json, sys\n"
        "ready, totals = json.loads(sys.argv[1]), json.loads(sys.argv[2])\n"
        "assert ready['event'] == 'listening' and totals['event'] == 'totals'\n"
        "print(ready['port'], ready['mode'], ready['threads'], totals['in'], totals['out'],\n"
        "      totals['dropped_guard'], totals['ipv4']['in'], totals['ipv6']['out'],\n"
        "      totals['ipv6']['dropped_guard'], sum(totals['threads_in']))\n";
    ChildProcess python("/usr/bin/python3", {"-c", script, echo.line(0), echo.line(1)});
    ASSERT_EQ(python.waitExit(10000), 0) << python.errors();
    EXPECT_EQ(python.output(), std::to_string(echo.port) + " fennow 2 3 2 1 1 1 1 3\n");
}

// --- the command line -----------------------------------------------------------------------

TEST(KovrinEcho, BadCommandLinesFailWithAClearReason) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--frobnicate"}, "unknown option: '--frobnicate'"},
        {{"-x"}, "unknown option: '-x'"},
        {{"--threads"}, "option needs a value: '--threads'"},
        {{"--threads", "0"}, "threads must be a number from 1 to 1024: '0'"},
        {{"-t", "many"}, "threads must be a number from 1 to 1024: 'many'"},
        {{"--mode", "mirror"}, "mode must be echo or fennow: 'mirror'"},
        {{"--limit", "-3"}, "limit must be a number from 1 to 1000000000: '-3'"},
        {{"--batch", "2000"}, "batch must be a number from 1 to 1024: '2000'"},
        {{"70000"}, "port must be a number from 0 to 65535: '70000'"},
        {{"--port", "7x"}, "port must be a number from 0 to 65535: '7x'"},
        {{"-p", "9", "9"}, "the port is given twice: '9'"},
        {{"9", "10"}, "unexpected argument: '10'"},
        {{"-4", "-6"}, "-4 and -6 exclude each other"},
        {{"--bind", "localhost"}, "not a numeric IPv4 or IPv6 address: 'localhost'"},
        {{"-4", "--bind", "::1"}, "-4 with an IPv6 address: '::1'"},
        {{"-6", "--bind", "127.0.0.1"}, "-6 with an IPv4 address: '127.0.0.1'"},
        {{"--recv-buffer", "0"}, "buffer size must be a number of bytes from 1 to 2^30: '0'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ChildProcess process(echoPath, c.args);
        EXPECT_EQ(process.waitExit(5000), 2);
        process.kill(SIGKILL);  // reaps it and reads what is left; it has exited already
        EXPECT_EQ(process.output(), "");
        EXPECT_EQ(process.errors(), std::string("kovrin-echo: ") + c.reason +
                                        "\nTry 'kovrin-echo --help' for more information.\n");
    }
}

TEST(KovrinEcho, HelpAndVersionGoToStandardOutput) {
    ChildProcess help(echoPath, {"--help"});
    EXPECT_EQ(help.waitExit(), 0);
    help.kill(SIGKILL);
    EXPECT_EQ(help.output().rfind("Usage: kovrin-echo [options] [port]\n", 0), 0u);
    EXPECT_NE(help.output().find("Exit status:"), std::string::npos);
    ChildProcess version(echoPath, {"--version"});
    EXPECT_EQ(version.waitExit(), 0);
    version.kill(SIGKILL);
    EXPECT_TRUE(std::regex_match(version.output(), std::regex("kovrin-echo [0-9.]+\n")))
        << version.output();
}

TEST(KovrinEcho, SocketsThatCannotBeBoundExitWithStatusOne) {
    // A port held by a socket without SO_REUSEPORT, and an address this machine does not have
    // (TEST-NET-1, never routed). Every line of it goes to standard error, the toolkit's too.
    Client holder(AF_INET);
    ASSERT_TRUE(holder.bound());
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {{{"-4", std::to_string(holder.localPort())}, "Address already in use"},
                 {{"--json", "--bind", "192.0.2.1", "0"}, "Cannot assign requested address"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ChildProcess process(echoPath, c.args);
        EXPECT_EQ(process.waitExit(5000), 1);
        process.kill(SIGKILL);
        EXPECT_NE(process.errors().find("kovrin-echo: cannot open and bind"), std::string::npos)
            << process.errors();
        EXPECT_NE(process.errors().find(c.reason), std::string::npos) << process.errors();
        EXPECT_NE(process.errors().find("KOVRINnet_udp_c::init: Cannot bind local address.\n"),
                  std::string::npos)
            << process.errors();
        EXPECT_EQ(process.output(), "");
    }
}

}  // namespace
