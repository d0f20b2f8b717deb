// kovrin-echo as a real process on 127.0.0.1 and ::1: the replies of both modes byte for byte,
// both families and IPv4-mapped senders, several threads on one port, the loop guard and the
// rate limit, the stop by signal with its totals (text and JSON), and bad command lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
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

#include "BuildFeatures.h"
#include "ChildProcess.h"
#include "EchoReply.h"
#include "RateLimit.h"
#include "Reflector.h"
#include "kovrin/stamp.h"
#include "test_kovrin_echo_fixture.h"

namespace {

using namespace kovrin_echo_test;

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
// must still answer two bursts of equal replies whole, in order, each counted once; and the
// second, smaller size must be tried segmented again (and refused again), leaving the limit
// just below it rather than at none.
TEST(KovrinEcho, RefusedSegmentedSendsGoOneApiece) {
    kovrin_echo::Options options;
    kovrin_echo::ThreadCounts counts;
    kovrin_echo::Reflector reflector(options, nullptr, nullptr, &counts);
    ASSERT_EQ(reflector.open(loopbackSocket()), 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(reflector.descriptor(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    Client client(AF_INET);
    const int burst = 40;
    int answered = 0;
    unsigned unanswered = 0;  // wake-up datagrams left unread by a stopping thread
    for (size_t size : {300, 100}) {
        // The burst waits in the socket before the reflector runs, so that it is taken in
        // batches (runs of equal replies) however slowly the thread starts.
        std::vector<std::string> sent;
        for (int i = 0; i < burst; ++i) {
            sent.push_back(pattern(size).replace(0, 4, std::to_string(1000 + i)));
            ASSERT_TRUE(client.sendTo("127.0.0.1", reflector.port(), sent.back()));
        }
        std::atomic<bool> stop(false);
        std::thread thread([&] { reflector.run(stop); });
        for (int i = 0; i < burst; ++i, ++answered) {
            auto reply = client.receive();
            ASSERT_TRUE(reply) << size << " " << i;
            EXPECT_EQ(reply->first, sent[i]) << size << " " << i;
        }
        // One more datagram ends the wait the thread is in once stop is set. A thread that
        // sees stop before it waits again leaves it unread: it is taken off the socket here,
        // so that the next burst's replies are not read one late.
        stop.store(true);
        ASSERT_TRUE(client.sendTo("127.0.0.1", reflector.port(), "x"));
        thread.join();
        char left[8];
        if (recv(reflector.descriptor(), left, sizeof left, MSG_DONTWAIT) == 1)
            ++unanswered;
        else
            EXPECT_TRUE(client.receive());
    }
    reflector.close();
    EXPECT_EQ(answered, 2 * burst);
    EXPECT_EQ(counts.ipv4.in.get(), 2u * burst + 2 - unanswered);
    EXPECT_EQ(counts.ipv4.out.get(), 2u * burst + 2 - unanswered);
    EXPECT_EQ(counts.ipv4.failed.get(), 0u);
    EXPECT_EQ(reflector.segmentLimit(), 99u);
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
        kovrin::Endpoint source;
        kovrin::Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                       &source);
        return limit.allow(source, at);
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

// Threads read the clock once a batch, so one may bring a reading a little older than the one
// another has just used: the burst is still whole, and still no more.
TEST(KovrinEchoLimit, AnOlderReadingFromAnotherThreadKeepsTheWholeBurst) {
    const int64_t t = int64_t{1000} * 1000000000;
    kovrin_echo::RateLimit limit(4);
    kovrin::Endpoint source;
    ASSERT_EQ(kovrin::Endpoint::parse("192.0.2.1", 7, &source), 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.allow(source, t + 1000)) << i;
    EXPECT_TRUE(limit.allow(source, t));
    EXPECT_FALSE(limit.allow(source, t));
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

// An authenticated STAMP request signed with key, and whether kovrin-echo on port answers
// it with a reply that key verifies.
bool answeredWithKey(const Client& client, uint16_t port, const std::string& key) {
    using namespace kovrin::stamp;
    Mac mac(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    uint8_t request[112] = {};
    SenderFields fields;
    fields.sequence = 1;
    if (!encodeSender(fields, Mode::authenticated, request, sizeof request)) return false;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    sealSender(request, Mode::authenticated, now, &mac);
    if (!client.sendTo("127.0.0.1", port,
                       std::string(reinterpret_cast<const char*>(request), sizeof request)))
        return false;
    const auto reply = client.receive(500);
    ReflectorPacket packet;
    return reply &&
           decodeReflector(reinterpret_cast<const uint8_t*>(reply->first.data()),
                           reply->first.size(), Mode::authenticated, &mac, &packet) == Status::ok;
}

// A hang-up (SIGHUP, a service manager's reload) re-reads the key file and keeps the reflector
// running; a key file that is now refused leaves the key in use, and says why.
TEST(KovrinEcho, AHangUpReReadsTheKeyFileAndGoesOn) {
    KOVRIN_NEEDS_HMAC();
    char folder[] = "/tmp/kovrin-echo-hup-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string key = std::string(folder) + "/key";
    const auto writeKey = [&key](const char* text, mode_t mode) {
        FILE* f = fopen(key.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
        ASSERT_EQ(chmod(key.c_str(), mode), 0);
    };
    writeKey("first\n", 0600);
    Echo echo({"-4", "-t", "2", "--mode", "stamp", "--key-file", key, "0"});
    ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output() << echo.process.errors();
    Client client(AF_INET);
    EXPECT_TRUE(answeredWithKey(client, echo.port, "first"));
    const struct {
        const char* contents;  // null: the file is left as it is
        mode_t mode;
        const char* says;
        const char* answeredKey;
        const char* refusedKey;
    } steps[] = {
        {"second\n", 0600, "kovrin-echo: hang-up: key re-read from ", "second", "first"},
        {"third\n", 0644, "group or others", "second", "third"},
        {"", 0600, "the key file is empty", "second", "first"},
    };
    size_t said = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.says);
        writeKey(step.contents, step.mode);
        echo.process.signal(SIGHUP);
        for (int i = 0; i < 50 && echo.process.errors().find('\n', said) == std::string::npos; ++i)
            echo.process.waitForOutput("never", 100);
        const size_t end = echo.process.errors().find('\n', said);
        ASSERT_NE(end, std::string::npos) << "no line for the hang-up";
        const std::string line = echo.process.errors().substr(said, end + 1 - said);
        said = end + 1;
        EXPECT_NE(line.find(step.says), std::string::npos) << line;
        EXPECT_EQ(line.find("third"), std::string::npos) << "never the key: " << line;
        const bool kept = std::string(step.says).find("re-read") == std::string::npos;
        EXPECT_EQ(line.find("; the key in use is kept\n") != std::string::npos, kept) << line;
        // Each thread takes the key in use before its next batch.
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(answeredWithKey(client, echo.port, step.answeredKey));
        EXPECT_FALSE(answeredWithKey(client, echo.port, step.refusedKey));
    }
    EXPECT_EQ(echo.stop(), 0);
    EXPECT_NE(echo.process.output().find("totals "), std::string::npos);
    unlink(key.c_str());
    rmdir(folder);
}

// Without a key file a hang-up has nothing to re-read: it says so and the reflector answers on.
TEST(KovrinEcho, AHangUpWithoutAKeyFileStopsNothing) {
    Echo echo({"-4", "0"});
    ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
    echo.process.signal(SIGHUP);
    for (int i = 0; i < 50 && echo.process.errors().empty(); ++i)
        echo.process.waitForOutput("never", 100);
    EXPECT_EQ(echo.process.errors(), "kovrin-echo: hang-up: no key file to re-read\n");
    Client client(AF_INET);
    ASSERT_TRUE(client.sendTo("127.0.0.1", echo.port, "x"));
    EXPECT_TRUE(client.receive());
    EXPECT_EQ(echo.stop(), 0);
    EXPECT_EQ(echo.total("in"), 1);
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

// Per family, how many datagrams came with which DSCP: only the values seen are listed, in
// the totals line and in JSON. An IPv4-mapped sender's TOS counts as IPv4.
TEST(KovrinEcho, CountsTheDscpOfWhatArrivesPerFamily) {
    if (!hasIPv6()) GTEST_SKIP() << "no ::1 on this machine";
    struct Case {
        int family;
        const char* from;
        int level, option;
        int tos;  // DSCP << 2, with ECN bits that must not count
        int count;
    } cases[] = {{AF_INET, "127.0.0.1", IPPROTO_IP, IP_TOS, 46 << 2, 3},
                 {AF_INET, "127.0.0.1", IPPROTO_IP, IP_TOS, (10 << 2) | 1, 2},
                 {AF_INET6, "::ffff:127.0.0.1", IPPROTO_IP, IP_TOS, 46 << 2, 1},
                 {AF_INET6, "::1", IPPROTO_IPV6, IPV6_TCLASS, (46 << 2) | 2, 1},
                 {AF_INET6, "::1", IPPROTO_IPV6, IPV6_TCLASS, 0, 2}};
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::vector<std::string> args = {"--threads", "2", "0"};
        if (json) args.insert(args.begin(), "--json");
        Echo echo(args);
        ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
        for (const Case& c : cases) {
            Client client(c.family, 0, c.from);
            ASSERT_TRUE(client.bound());
            const int fd = client.descriptor();
            ASSERT_EQ(setsockopt(fd, c.level, c.option, &c.tos, sizeof c.tos), 0) << c.from;
            const char* to = c.family == AF_INET ? "127.0.0.1" : c.from;
            for (int i = 0; i < c.count; ++i) {
                ASSERT_TRUE(client.sendTo(to, echo.port, "marked"));
                ASSERT_TRUE(client.receive());
            }
        }
        EXPECT_EQ(echo.stop(), 0);
        const std::string totals = echo.line(1);
        if (json) {
            EXPECT_NE(totals.find(R"("ipv4":{)"), std::string::npos) << totals;
            EXPECT_NE(totals.find(R"(,"dscp":{"10":2,"46":4}},"ipv6":{)"), std::string::npos)
                << totals;
            EXPECT_NE(totals.find(R"(,"dscp":{"0":2,"46":1}},"threads_in")"), std::string::npos)
                << totals;
        } else {
            EXPECT_NE(totals.find(" ipv4_dscp=10:2,46:4 ipv6_dscp=0:2,46:1"), std::string::npos)
                << totals;
        }
    }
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
        {{"--mode", "mirror"}, "mode must be echo, fennow or stamp: 'mirror'"},
        {{"--limit", "-3"}, "limit must be a number from 0 to 1000000000: '-3'"},
        {{"--limit-prefix4", "33"}, "IPv4 prefix must be a number from 1 to 32: '33'"},
        {{"--limit-prefix6", "0"}, "IPv6 prefix must be a number from 1 to 128: '0'"},
        {{"--budget", "x"}, "budget must be a number from 0 to 1000000000: 'x'"},
        {{"--budget-bytes", "1500"},
         "byte budget must be 0 or a number from 65536 to 10^12: '1500'"},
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
        {{"--xdp", "eth0", "--mode", "fennow"}, "--xdp answers echo and stamp modes, not fennow"},
        {{"--xdp", "eth0", "--xdp", "eth0"}, "--xdp names the interface twice: 'eth0'"},
        {{"--xdp", "an-interface-name-too-long"},
         "not an interface name: 'an-interface-name-too-long'"},
        {{"--xdp-mode", "skb"}, "--xdp-mode needs --xdp"},
        {{"--xdp", "eth0", "--xdp-mode", "driver"}, "XDP mode must be native or skb: 'driver'"},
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

// One reflector a port: a port that any other socket holds (without SO_REUSEPORT, with it as
// another kovrin-echo's are, or as any process of the same user may set it) is refused at
// start, as is an address this machine does not have (TEST-NET-1, never routed). Every line
// goes to standard error, the toolkit's too.
TEST(KovrinEcho, APortOrAddressItCannotHaveAloneExitsWithStatusOne) {
    Client holder(AF_INET);
    ASSERT_TRUE(holder.bound());
    Echo first({"-4", "--bind", "127.0.0.1", "0"});
    ASSERT_TRUE(first.ready && first.port != 0) << first.process.output();
    const int sharer = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(sharer, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    ASSERT_EQ(bind(sharer, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof any;
    getsockname(sharer, reinterpret_cast<sockaddr*>(&any), &length);
    const std::string held = std::to_string(holder.localPort()), ours = std::to_string(first.port),
                      shared = std::to_string(ntohs(any.sin_port));
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"-4", held}, "kovrin-echo: UDP port " + held + " on 0.0.0.0 is already in use"},
        {{"-p", ours}, "kovrin-echo: UDP port " + ours + " on :: is already in use"},
        {{"--bind", "127.0.0.1", ours},
         "kovrin-echo: UDP port " + ours + " on 127.0.0.1 is already in use"},
        {{"-4", shared}, "kovrin-echo: UDP port " + shared + " on 0.0.0.0 is already in use"},
        {{"--json", "--bind", "192.0.2.1", "0"},
         "kovrin-echo: cannot open and bind, UDP port 0 on 192.0.2.1: Cannot assign requested "
         "address\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ChildProcess process(echoPath, c.args);
        EXPECT_EQ(process.waitExit(5000), 1);
        process.kill(SIGKILL);
        EXPECT_EQ(process.errors().rfind(c.reason, 0), 0u) << process.errors();
        // One line with the reason.
        EXPECT_EQ(std::count(process.errors().begin(), process.errors().end(), '\n'), 1)
            << process.errors();
        EXPECT_EQ(process.output(), "");
    }
    close(sharer);
    // The first one still answers alone.
    Client client(AF_INET);
    ASSERT_TRUE(client.sendTo("127.0.0.1", first.port, "still mine"));
    EXPECT_TRUE(client.receive());
    EXPECT_EQ(first.stop(), 0);
}

}  // namespace
