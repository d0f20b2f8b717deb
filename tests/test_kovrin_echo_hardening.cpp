// kovrin-echo against what an attacker or a careless operator does to it: loops with another
// reflector, many sources of one network, an overall budget, stops with a stuck output or a
// blocked send, a port someone else holds, memory it cannot have, and refused sends that must
// not end segmentation. Forged senders need a raw socket and the stuck send a network
// namespace of its own: without the right, those cases are skipped with a message.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Budget.h"
#include "ForgedSender.h"
#include "LoopbackFlood.h"
#include "RateLimit.h"
#include "Reflector.h"
#include "StampMode.h"
#include "kovrin/stamp.h"
#include "kovrin/stamp_reflector.h"
#include "test_kovrin_echo_fixture.h"

namespace {

using namespace kovrin_echo_test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool sanitized = true;  // a sanitizer's shadow memory does not fit under ulimit -v
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool sanitized = true;
#else
const bool sanitized = false;
#endif
#else
const bool sanitized = false;
#endif

// --- loops and amplification ----------------------------------------------------------------

// Two echo reflectors on different ports, one datagram forged from one to the other: each
// sends back what the other sent, at tens of thousands a second, until a limit stops it. The
// default limit does, in well under a second, by itself.
TEST(KovrinEchoHardening, TwoReflectorsFedOneForgedDatagramStopByThemselves) {
    ForgedSender forger;
    if (!forger.usable()) GTEST_SKIP() << "no raw socket (needs CAP_NET_RAW) to forge a sender";
    Echo a({"-4", "--threads", "1", "0"}), b({"-4", "--threads", "1", "0"});
    ASSERT_TRUE(a.ready && b.ready) << a.process.output() << b.process.output();
    ASSERT_TRUE(forger.send("127.0.0.1", b.port, a.port, "ping-pong"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
    // The loop ran while the burst of 1,000 lasted, then lost its one datagram.
    const long in = a.total("in") + b.total("in");
    EXPECT_GE(in, 1000) << a.process.output() << b.process.output();
    EXPECT_LE(in, 3000) << a.process.output() << b.process.output();
    EXPECT_EQ(a.total("dropped_limit") + b.total("dropped_limit"), 1);
}

// A session-sender's packet of the base length, sequence and SSID given, stamped now.
std::string stampRequest(uint32_t sequence, uint16_t ssid) {
    std::string request(kovrin::stamp::kBaseLength, '\0');
    kovrin::stamp::SenderFields fields;
    fields.sequence = sequence;
    fields.ssid = ssid;
    auto* bytes = reinterpret_cast<uint8_t*>(request.data());
    EXPECT_TRUE(kovrin::stamp::encodeSender(fields, kovrin::stamp::Mode::unauthenticated, bytes,
                                            request.size()));
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    kovrin::stamp::sealSender(bytes, kovrin::stamp::Mode::unauthenticated, now, nullptr);
    return request;
}

// A peer that sends the STAMP reflector's replies back cut to 14 to 44 bytes (a fixed-size
// buffer, a truncating relay) with every limit off: its first bounce is the start of a reply
// the reflector sent (its Timestamp is the reply's T3) and is refused, so each cut brings
// one answer and the exchange stops (before: 17,000 exchanges a second for ever at 14 to 35).
TEST(KovrinEchoHardening, AStampPeerThatCutsRepliesGetsOneAnswer) {
    Echo echo({"-4", "--threads", "1", "--mode", "stamp", "--limit", "0", "--budget", "0",
               "--budget-bytes", "0", "0"});
    ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
    const size_t cuts[] = {14, 20, 35, 36, 39, 44};
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
        Client peer(AF_INET);
        ASSERT_TRUE(peer.sendTo("127.0.0.1", echo.port, stampRequest(1, 1)));
        int answers = 0;
        // The first answer may take a while on a loaded machine; a loop shows within 300 ms.
        for (auto reply = peer.receive(5000); reply && answers < 100000;
             reply = peer.receive(300)) {
            ++answers;
            ASSERT_TRUE(peer.sendTo("127.0.0.1", echo.port, reply->first.substr(0, cut)));
        }
        EXPECT_EQ(answers, 1);
    }
    EXPECT_EQ(echo.stop(), 0);
    EXPECT_EQ(echo.total("stamp_own_replies"), static_cast<long>(std::size(cuts)))
        << echo.process.output();
    EXPECT_EQ(echo.total("stamp_reflected"), static_cast<long>(std::size(cuts)));
}

// A stateful reflector flooded with more new sessions than its table holds (120,000 from
// three sockets, one SSID each): every new session past its room is refused and counted, and
// live sessions' counters go on from where they were (before: one was reset six times in
// 4 s). One thread with a large receive buffer, and a live session asked every 100
// datagrams, whose answer comes once the thread has taken all that went before: neither the
// flood nor a live session's request is lost at the receive buffer, however slow the thread.
TEST(KovrinEchoHardening, AFloodOfStampSessionsResetsNoLiveCounter) {
    Echo echo({"-4", "--threads", "1", "--mode", "stamp", "--stateful", "--limit", "0", "--budget",
               "0", "--budget-bytes", "0", "--recv-buffer", "4194304", "0"});
    ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
    // A live session: each reply's number (the reflector's, first in the reply; the sender's
    // at offset 24) must be one more than the one before.
    struct Session {
        Client client{AF_INET};
        uint16_t ssid;
        uint32_t sent = 0, expected = 0;
        int wrong = 0, lost = 0;
        void exchange(uint16_t port) {
            const uint32_t sequence = sent++;
            client.sendTo("127.0.0.1", port, stampRequest(sequence, ssid));
            // Its reply: from the reflector, naming this request (a datagram that another
            // program on the host sends to this port is passed over).
            for (auto reply = client.receive(5000); reply; reply = client.receive(5000)) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(reply->first.data());
                if (reply->second != port || reply->first.size() < 28 ||
                    read32(bytes + 24) != sequence)
                    continue;
                wrong += read32(bytes) != expected;
                expected = read32(bytes) + 1;
                return;
            }
            ++lost;
        }
        static uint32_t read32(const uint8_t* p) {
            return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        }
    } paced, seldom;
    paced.ssid = 7;
    seldom.ssid = 8;
    std::vector<std::unique_ptr<Client>> flood;
    flood.reserve(3);
    for (int i = 0; i < 3; ++i) flood.push_back(std::make_unique<Client>(AF_INET));
    for (int n = 0; n < 120000; ++n) {
        flood[n % 3]->sendTo("127.0.0.1", echo.port,
                             stampRequest(0, static_cast<uint16_t>(1 + n / 3)));
        if (n % 100 == 99) paced.exchange(echo.port);
        // Ten thousand new sessions between two of its requests.
        if (n % 10000 == 9999) seldom.exchange(echo.port);
    }
    EXPECT_EQ(echo.stop(), 0);
    for (const Session* s : {&paced, &seldom}) {
        SCOPED_TRACE("SSID " + std::to_string(s->ssid));
        EXPECT_EQ(s->wrong, 0) << "the live session's counter started again";
        EXPECT_EQ(s->lost, 0) << echo.process.output();
    }
    EXPECT_GT(echo.total("stamp_sessions_refused"), 0) << echo.process.output();
    const kovrin::stamp::SessionTable table(kovrin_echo::STAMP_SESSIONS);
    EXPECT_LE(echo.total("stamp_sessions"), static_cast<long>(table.slots()));
    EXPECT_GE(echo.total("stamp_sessions"), static_cast<long>(table.capacity()));
}

// The limit keys on a source's network, the budget on the whole reflector: senders on many
// addresses of 127/8 (every one of them is the loopback's) cannot multiply either.
TEST(KovrinEchoHardening, LimitByPrefixAndBudgetHoldAgainstManyAddresses) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int addresses;  // senders on 127.0.0.1, 127.0.0.2, ...: one datagram each
        size_t size;
        long out;
        const char* dropKey;
    } cases[] = {
        {"a /24 is one source",
         {"--limit", "5", "--limit-prefix4", "24"},
         20,
         10,
         5,
         "dropped_limit"},
        {"a /32 is one source", {"--limit", "5"}, 20, 10, 20, "dropped_limit"},
        {"budget of replies", {"--limit", "0", "--budget", "8"}, 20, 10, 8, "dropped_budget"},
        {"budget of bytes",
         {"--limit", "0", "--budget", "0", "--budget-bytes", "65536"},
         6,
         20000,
         3,
         "dropped_budget"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-4", "--threads", "2", "0"});
        Echo echo(args);
        ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < c.addresses; ++i) {
            const std::string from =
                "127.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
            clients.emplace_back(new Client(AF_INET, 0, from.c_str()));
            ASSERT_TRUE(clients.back()->bound()) << from;
            ASSERT_TRUE(clients.back()->sendTo("127.0.0.1", echo.port, pattern(c.size)));
        }
        // Every reply that comes is there within a moment (loopback); then each socket's are
        // counted without waiting long.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long replies = 0;
        for (auto& client : clients) replies += client->countReplies(5);
        EXPECT_EQ(replies, c.out);
        EXPECT_EQ(echo.stop(), 0);
        EXPECT_EQ(echo.total("in"), c.addresses);
        EXPECT_EQ(echo.total("out"), c.out);
        EXPECT_EQ(echo.total(c.dropKey), c.addresses - c.out) << echo.process.output();
    }
}

// IPv6 senders of one /64 are one source, as a process: addresses of two /64s on the loopback
// of a network namespace of the test's own.
TEST(KovrinEchoHardening, IPv6SendersOfOneSlash64AreOneSource) {
    if (geteuid() != 0 || access("/usr/sbin/ip", X_OK) != 0)
        GTEST_SKIP() << "needs root and ip to add addresses in a namespace of its own";
    std::string failure;
    long replies[2] = {0, 0};
    std::thread bed([&failure, &replies] {
        if (unshare(CLONE_NEWNET) != 0) {
            failure = "unshare: " + std::string(strerror(errno));
            return;
        }
        const char* const addresses[] = {"2001:db8::1", "2001:db8::2", "2001:db8::3",
                                         "2001:db8:0:1::1", "2001:db8:0:1::2"};
        std::vector<std::vector<std::string>> commands = {{"link", "set", "lo", "up"}};
        for (const char* a : addresses)
            commands.push_back({"-6", "addr", "add", std::string(a) + "/64", "dev", "lo", "nodad"});
        for (const auto& command : commands) {
            ChildProcess ip("/usr/sbin/ip", command);
            const auto status = ip.waitExit(5000);
            ip.kill(SIGKILL);
            if (!status || *status != 0) {
                failure = "ip " + command[0] + " " + command[1] + ": " + ip.errors();
                return;
            }
        }
        Echo echo({"-6", "--threads", "2", "--limit", "4", "0"});
        if (!echo.ready) {
            failure = "no ready line: " + echo.process.output();
            return;
        }
        std::vector<std::unique_ptr<Client>> clients;
        for (const char* a : addresses) {
            clients.emplace_back(new Client(AF_INET6, 0, a));
            for (int i = 0; i < 3; ++i)
                clients.back()->sendTo(a, echo.port, "from " + std::string(a));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (size_t c = 0; c < clients.size(); ++c)
            replies[c < 3 ? 0 : 1] += clients[c]->countReplies(5);
        if (echo.stop() != 0 || echo.total("dropped_limit") != 15 - 8)
            failure = "totals: " + echo.process.output();
    });
    bed.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(replies[0], 4);  // 9 datagrams from three addresses of 2001:db8::/64
    EXPECT_EQ(replies[1], 4);  // 6 from two of 2001:db8:0:1::/64
}

// The limit's prefixes in-process: IPv6 sources of one /64 are one, another /64 another;
// an IPv4 /N likewise, in both of its forms.
TEST(KovrinEchoHardening, LimitPrefixesAggregateSourcesOfOneNetwork) {
    const int64_t t = 1000000000000;
    auto v6 = [](const char* text) {
        kovrin::Endpoint address;
        EXPECT_EQ(kovrin::Endpoint::parse(text, 7, &address), 0) << text;
        return address;
    };
    auto allow = [&](kovrin_echo::RateLimit& limit, const kovrin::Endpoint& address) {
        return limit.allow(address, t);
    };
    struct Case {
        int prefix4, prefix6;
        const char *first, *sameSource, *otherSource;
    } cases[] = {
        {32, 64, "2001:db8::1", "2001:db8::ffff:2", "2001:db8:0:1::1"},
        {32, 128, "2001:db8::1", "2001:db8::1", "2001:db8::2"},
        {32, 48, "2001:db8::1", "2001:db8:0:ffff::1", "2001:db8:1::1"},
        {24, 64, "::ffff:192.0.2.1", "::ffff:192.0.2.200", "::ffff:192.0.3.1"},
        {16, 64, "::ffff:192.0.2.1", "::ffff:192.0.200.1", "::ffff:192.1.0.1"},
        {32, 64, "::ffff:192.0.2.1", "::ffff:192.0.2.1", "::ffff:192.0.2.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " /" + std::to_string(c.prefix4) + " /" +
                     std::to_string(c.prefix6));
        kovrin_echo::RateLimit limit(1, c.prefix4, c.prefix6);
        EXPECT_TRUE(allow(limit, v6(c.first)));
        EXPECT_FALSE(allow(limit, v6(c.sameSource)));
        EXPECT_TRUE(allow(limit, v6(c.otherSource)));
    }
}

// The budget in-process: a second's worth at once, then its rate; replies and bytes apart.
TEST(KovrinEchoHardening, BudgetGivesABurstThenItsRate) {
    const int64_t second = 1000000000, t = 5 * second;
    std::vector<iovec> replies(100, iovec{nullptr, 1000});
    bool go[100];
    kovrin_echo::Budget byCount(4, 0);
    EXPECT_EQ(byCount.allow(replies.data(), nullptr, 10, t, go), 4);
    EXPECT_TRUE(go[3] && !go[4]);
    EXPECT_EQ(byCount.allow(replies.data(), nullptr, 10, t, go), 0);
    EXPECT_FALSE(byCount.calm(t + second - 1));
    EXPECT_TRUE(byCount.calm(t + second));
    EXPECT_EQ(byCount.allow(replies.data(), nullptr, 10, t + second / 2, go), 2);
    EXPECT_EQ(byCount.allow(replies.data(), nullptr, 10, t + 10 * second, go), 4);
    kovrin_echo::Budget byBytes(0, 65536);
    EXPECT_EQ(byBytes.allow(replies.data(), nullptr, 10, t, go), 10);
    EXPECT_EQ(byBytes.allow(replies.data(), nullptr, 10, t, go), 10);
    EXPECT_EQ(byBytes.allow(replies.data(), nullptr, 100, t, go) + 20, 65);  // 65 of 1,000 bytes
}

// The budget's reserved share, on a clock of the test's own: a source answered for 10 s before
// a flood of new sources fills the budget keeps every reply (without the share it got 5 %);
// a source first seen during the flood does not become known however long it stays, and the
// flood gets what the known source leaves.
TEST(KovrinEchoHardening, BudgetKeepsAShareForSourcesKnownBeforeAFlood) {
    const int64_t ms = 1000000, t0 = int64_t{1000000} * ms;
    auto address = [](const std::string& text) {
        kovrin::Endpoint e;
        EXPECT_EQ(kovrin::Endpoint::parse(text.c_str(), 5000, &e), 0) << text;
        return e;
    };
    for (bool bytes : {false, true}) {
        SCOPED_TRACE(bytes ? "a budget of bytes" : "a budget of replies");
        // 100 replies (or 100 replies' bytes) a second.
        kovrin_echo::Budget budget(bytes ? 0 : 100, bytes ? 100 * 1000 : 0);
        const kovrin::Endpoint legit = address("192.0.2.1"), newcomer = address("192.0.2.2");
        std::vector<iovec> replies(34, iovec{nullptr, 1000});
        bool known[34], go[34];
        // 11 s of the legit source alone, 10 requests a second.
        int64_t now = t0;
        for (int i = 0; i < 110; ++i, now += 100 * ms) {
            known[0] = budget.known(legit, now);
            ASSERT_EQ(budget.allow(replies.data(), known, 1, now, go), 1) << i;
        }
        EXPECT_TRUE(known[0]) << "known after 10 s";
        // 12 s of flood: every 10 ms 32 requests from new addresses (3,200 a second), and
        // every 100 ms one from each of the two sources, last in the batch.
        int legitSent = 0, legitAnswered = 0, floodAnswered = 0;
        bool newcomerKnown = false;
        for (int tick = 0; tick < 1200; ++tick, now += 10 * ms) {
            int count = 0;
            for (int f = 0; f < 32; ++f, ++count) {
                const int n = tick * 32 + f;
                known[count] = budget.known(
                    address("10." + std::to_string(n >> 16 & 255) + "." +
                            std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255)),
                    now);
            }
            if (tick % 10 == 0) {
                newcomerKnown = newcomerKnown || budget.known(newcomer, now);
                known[count++] = false;
                known[count++] = budget.known(legit, now);
                ++legitSent;
            }
            budget.allow(replies.data(), known, count, now, go);
            for (int f = 0; f < 32; ++f) floodAnswered += go[f];
            if (tick % 10 == 0) legitAnswered += go[count - 1];
        }
        EXPECT_EQ(legitAnswered, legitSent);
        EXPECT_FALSE(newcomerKnown);
        // The budget held: 100 a second and a burst of a second's worth.
        EXPECT_LE(floodAnswered + legitAnswered, 12 * 100 + 100);
        EXPECT_GE(floodAnswered, 12 * 100 - 2 * legitSent - 100);
    }
}

// As a process: a source answered for more than 10 s keeps its replies when a flood from
// 2,000 new addresses fills the budget eighty times over, and a source that starts during the
// flood shows what the flood does to a source without that history (before: both lost about
// as much, 87 of 1,000 replies with the default budget).
TEST(KovrinEchoHardening, ASourceKnownBeforeAFloodKeepsItsReplies) {
    // A large receive buffer: the known source's requests are not lost there while a thread
    // waits for a processor under load (the budget is what is tested).
    Echo echo({"-4", "--threads", "2", "--budget", "500", "--recv-buffer", "4194304", "0"});
    ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
    Client known(AF_INET), newcomer(AF_INET, 0, "127.0.0.2");
    ASSERT_TRUE(newcomer.bound());
    // Each request waits for its reply (or 300 ms), then the next goes 50 ms later.
    auto exchange = [&](const Client& client, int requests) {
        int replies = 0;
        for (int i = 0; i < requests; ++i) {
            client.sendTo("127.0.0.1", echo.port, "probe " + std::to_string(i));
            replies += client.receive(300).has_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return replies;
    };
    // More than 10 s of history (at least 210 round trips of 50 ms and more).
    const auto start = std::chrono::steady_clock::now();
    int primed = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(10500))
        primed += exchange(known, 1);
    EXPECT_GE(primed, 150);
    LoopbackFlood flood(echo.port, "flood", 2000, 40000);
    ASSERT_TRUE(flood.usable());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the budget is spent by then
    const int kept = exchange(known, 50);
    const int got = exchange(newcomer, 20);
    flood.stop();
    EXPECT_EQ(echo.stop(), 0);
    EXPECT_GE(kept, 45) << echo.process.output();
    EXPECT_LT(got, 18) << "the flood did not fill the budget: " << echo.process.output();
    EXPECT_GT(echo.total("dropped_budget"), 10000) << echo.process.output();
}

// Empty datagrams are not answered in fennow mode, and counted, so that the totals add up.
TEST(KovrinEchoHardening, FennowTotalsAddUpWithEmptyDatagrams) {
    Echo echo({"-4", "--mode", "fennow", "0"});
    ASSERT_TRUE(echo.ready && echo.port != 0) << echo.process.output();
    Client client(AF_INET);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.sendTo("127.0.0.1", echo.port, ""));
    ASSERT_TRUE(client.sendTo("127.0.0.1", echo.port, "x"));
    EXPECT_TRUE(client.receive());
    EXPECT_FALSE(client.receive(100));
    EXPECT_EQ(echo.stop(), 0);
    EXPECT_EQ(echo.total("in"), 11);
    EXPECT_EQ(echo.total("out"), 1);
    EXPECT_EQ(echo.total("dropped_empty"), 10);
    EXPECT_EQ(echo.total("ipv4_dropped_empty"), 10);
}

// The defaults: every mode has the overall budget (fennow mode's 256-byte replies most of
// all: many forged sources, each under its own limit, must not add up to a flood); echo and
// STAMP modes also limit each source.
TEST(KovrinEchoHardening, EveryModeHasTheOverallBudgetByDefault) {
    using kovrin_echo::Mode;
    for (Mode mode : {Mode::Echo, Mode::Fennow, Mode::Stamp}) {
        SCOPED_TRACE(kovrin_echo::modeName(mode));
        EXPECT_EQ(kovrin_echo::defaultBudget(mode), 10000);
        EXPECT_EQ(kovrin_echo::defaultBudgetBytes(mode), 12500000);
        EXPECT_EQ(kovrin_echo::defaultLimit(mode), mode == Mode::Fennow ? 0 : 1000);
    }
}

// The per-source limit's defaults as the ready line shows them: echo mode limits each source,
// fennow mode does not; 0 turns it off.
TEST(KovrinEchoHardening, EchoModeIsLimitedByDefault) {
    struct Case {
        std::vector<std::string> args;
        const char* limit;
    } cases[] = {{{"0"}, " limit=1000\n"},
                 {{"--limit", "0", "0"}, " limit=0\n"},
                 {{"--mode", "fennow", "0"}, " limit=0\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-4", "--threads", "1"});
        Echo echo(args);
        ASSERT_TRUE(echo.ready) << echo.process.output();
        EXPECT_NE(echo.process.output().find(c.limit), std::string::npos) << echo.process.output();
        EXPECT_EQ(echo.stop(), 0);
    }
}

// --- segmentation ---------------------------------------------------------------------------

// Datagrams forged from an address the host will not send to (127.255.255.255, the
// loopback's broadcast) make their segmented reply fail with EACCES: that costs those
// replies alone, and the next burst still goes segmented at the full size.
TEST(KovrinEchoHardening, RefusalsForOtherReasonsLeaveSegmentation) {
    ForgedSender forger;
    if (!forger.usable()) GTEST_SKIP() << "no raw socket (needs CAP_NET_RAW) to forge a sender";
    kovrin_echo::Options options;
    kovrin_echo::ThreadCounts counts;
    kovrin_echo::Reflector reflector(options, nullptr, nullptr, &counts);
    ASSERT_EQ(reflector.open(loopbackSocket()), 0);
    const size_t full = reflector.segmentLimit();
    if (full == 0) GTEST_SKIP() << "no UDP segmentation on this system";
    // The forged burst waits in the socket before the reflector runs, so that it is taken
    // in batches: runs of equal replies to one destination, sent segmented.
    const int forged = 30;
    for (int i = 0; i < forged; ++i)
        ASSERT_TRUE(forger.send("127.255.255.255", 5000, reflector.port(), pattern(300)));
    std::atomic<bool> stop(false);
    std::thread thread([&] { reflector.run(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Client client(AF_INET);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(client.sendTo("127.0.0.1", reflector.port(), pattern(300)));
    EXPECT_EQ(client.countReplies(), 10);
    stop.store(true);
    reflector.wake();
    thread.join();
    reflector.close();
    EXPECT_EQ(counts.ipv4.failed.get(), static_cast<uint64_t>(forged));
    EXPECT_EQ(counts.ipv4.out.get(), 10u);
    EXPECT_EQ(reflector.segmentLimit(), full);
}

// --- stops that stop ------------------------------------------------------------------------

// Starts kovrin-echo with args, its standard output the write end of a pipe already full
// that nobody reads, and standard error into errFd. Its PID, or -1.
pid_t startWithFullOutput(const std::vector<std::string>& args, int* outRead, int errFd) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(out[1], block.data(), block.size()) > 0) {
    }
    while (write(out[1], block.data(), 1) > 0) {
    }
    fcntl(out[1], F_SETFL, 0);
    std::vector<std::string> argv = {echoPath};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, echoPath, &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    *outRead = out[0];
    return pid;
}

// Waits up to timeout for pid to exit; its wait status, or -1 (it is then killed).
int waitWithin(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    for (int waited = 0; waited < timeout.count(); waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Its port, read from /proc once its sockets are bound.
uint16_t portOfProcess(pid_t pid, size_t sockets) {
    for (int i = 0; i < 500; ++i) {
        const std::vector<uint16_t> ports = udpPortsOf(pid);
        if (ports.size() >= sockets) return ports[0];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// With its standard output a full pipe that nobody reads, the ready line cannot be written;
// it still answers, and every stop signal ends it within 3 seconds with the exit status of
// totals it could not write.
TEST(KovrinEchoHardening, StopsWithinBoundedTimeWhenItsOutputIsStuck) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        int errors[2];
        ASSERT_EQ(pipe2(errors, O_CLOEXEC | O_NONBLOCK), 0);
        int output = -1;
        const pid_t pid = startWithFullOutput({"-4", "--threads", "2", "0"}, &output, errors[1]);
        close(errors[1]);
        ASSERT_GT(pid, 0);
        const uint16_t port = portOfProcess(pid, 2);
        ASSERT_NE(port, 0);
        Client client(AF_INET);
        ASSERT_TRUE(client.sendTo("127.0.0.1", port, "stuck output"));
        EXPECT_TRUE(client.receive());
        const auto start = std::chrono::steady_clock::now();
        kill(pid, sig);
        const int status = waitWithin(pid, std::chrono::seconds(5));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_LT(took, std::chrono::seconds(3));
        char text[4096] = {};
        const ssize_t n = read(errors[0], text, sizeof text - 1);
        // The totals, which standard output could not take, on standard error.
        const std::string said(text, n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_EQ(said.rfind("kovrin-echo: cannot write the totals to standard output\ntotals in=1 "
                             "out=1 ",
                             0),
                  0u)
            << said;
        close(errors[0]);
        close(output);
    }
}

// A thread blocked in a send (its replies held by a link shaped to 100 bit/s, a send buffer
// of the smallest size) is given up on the stop: SIGTERM ends it within 3 seconds with its
// totals. The shaping is done on the loopback of a network namespace of the test's own, for
// the replies alone (their source port).
TEST(KovrinEchoHardening, StopsWithinBoundedTimeWhenASendIsBlocked) {
    if (geteuid() != 0 || access("/usr/sbin/tc", X_OK) != 0)
        GTEST_SKIP() << "needs root and tc to shape a link in a namespace of its own";
    std::string failure;
    // Namespaces belong to a thread: this one moves into a new one, and what it starts
    // (tc, ip, kovrin-echo) and the sockets it opens live there.
    std::thread bed([&failure] {
        if (unshare(CLONE_NEWNET) != 0) {
            failure = "unshare: " + std::string(strerror(errno));
            return;
        }
        auto run = [](const std::vector<std::string>& args) {
            ChildProcess process(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
            const auto status = process.waitExit(5000);
            process.kill(SIGKILL);
            return status && *status == 0 ? std::string() : process.errors() + " " + args[1];
        };
        failure = run({"/usr/sbin/ip", "link", "set", "lo", "up"});
        if (!failure.empty()) return;
        Echo echo({"-4", "--threads", "1", "--limit", "0", "--send-buffer", "1", "0"});
        if (!echo.ready) {
            failure = "no ready line: " + echo.process.output();
            return;
        }
        const std::string port = std::to_string(echo.port);
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"/usr/sbin/tc", "qdisc", "add", "dev", "lo", "root",
                                       "handle", "1:", "htb", "default", "20"},
              {"/usr/sbin/tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:10",
               "htb", "rate", "100bit", "ceil", "100bit", "burst", "1600"},
              {"/usr/sbin/tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:20",
               "htb", "rate", "10gbit"},
              {"/usr/sbin/tc", "qdisc", "add", "dev", "lo", "parent", "1:10", "pfifo", "limit",
               "100000"},
              {"/usr/sbin/tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip",
               "u32", "match", "ip", "sport", port, "0xffff", "flowid", "1:10"}}) {
            failure = run(command);
            if (!failure.empty()) return;
        }
        Client client(AF_INET);
        for (int i = 0; i < 200; ++i) client.sendTo("127.0.0.1", echo.port, pattern(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto start = std::chrono::steady_clock::now();
        const int status = echo.stop();
        const auto took = std::chrono::steady_clock::now() - start;
        if (status != 0) failure = "exit status " + std::to_string(status);
        if (took > std::chrono::seconds(3))
            failure += " took " + std::to_string(took.count() / 1000000) + " ms";
        // Some of the 200 are lost at its receive buffer while its thread is blocked.
        if (echo.total("in") <= 0 || echo.total("in") > 200)
            failure += " totals: " + echo.process.output();
        if (echo.total("send_failed") <= 0)
            failure += " nothing was held: " + echo.process.output();
    });
    bed.join();
    EXPECT_EQ(failure, "");
}

// --- memory ---------------------------------------------------------------------------------

// An idle reflector of 64 threads holds little memory: its buffers are not touched until
// datagrams fill them.
TEST(KovrinEchoHardening, AnIdleReflectorOfManyThreadsStaysSmall) {
    if (sanitized) GTEST_SKIP() << "a sanitizer's shadow memory is resident too";
    Echo echo({"--bind", "127.0.0.1", "--threads", "64", "0"});
    ASSERT_TRUE(echo.ready) << echo.process.output();
    const long kb = residentKb(echo.process.pid());
    EXPECT_GT(kb, 0);
    EXPECT_LT(kb, 64 * 1024) << kb << " kB";
    EXPECT_EQ(echo.stop(), 0);
}

// What cannot fit is refused with its reason and exit status 1, under a limit of the address
// space too (never an abort).
TEST(KovrinEchoHardening, MemoryOrThreadsItCannotHaveExitWithStatusOne) {
    if (sanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under ulimit -v";
    struct Case {
        const char* limitKb;  // of the address space; "unlimited" for none
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {"unlimited", {"--threads", "1024", "--batch", "1024"}, "need 65536 MiB of receive"},
        {"300000", {"--threads", "8", "--batch", "1024"}, "need 512 MiB of receive buffers"},
        {"300000", {"--threads", "256", "--batch", "1"}, "cannot start a thread: "},
    };
    const long long memory =
        static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.limitKb) + " " + c.args[1]);
        if (std::string(c.limitKb) == "unlimited" && memory >= (64LL << 30)) continue;
        std::vector<std::string> args = {
            "-c", "ulimit -v " + std::string(c.limitKb) + R"( && exec "$0" "$@")", echoPath,
            "--bind", "127.0.0.1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.emplace_back("0");
        ChildProcess process("/bin/sh", args);
        const auto status = process.waitExit(10000);
        process.kill(SIGKILL);
        ASSERT_TRUE(status) << process.output();
        EXPECT_EQ(*status, 1) << process.errors();
        EXPECT_NE(process.errors().find(c.reason), std::string::npos) << process.errors();
        EXPECT_EQ(process.output(), "");
    }
}

}  // namespace
