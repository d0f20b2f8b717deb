// The STAMP session-reflector as a unit: what it answers and with what, what it drops and
// counts, and its session table (sequence numbers per session, bounded, shared by threads).
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "BuildFeatures.h"
#include "kovrin/stamp.h"
#include "kovrin/stamp_reflector.h"

using namespace kovrin::stamp;
using kovrin::Endpoint;
using Bytes = std::vector<uint8_t>;

namespace {

Endpoint endpoint(const char* text, unsigned short port) {
    Endpoint e;
    EXPECT_EQ(Endpoint::parse(text, port, &e), 0) << text;
    return e;
}

int64_t realtimeNs() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Bytes senderPacket(uint32_t sequence, uint16_t ssid, size_t length,
                   Mode mode = Mode::unauthenticated, Mac* mac = nullptr) {
    Bytes p(length);
    SenderFields f;
    f.sequence = sequence;
    f.ssid = ssid;
    f.error = errorEstimateFor(1e-3, false, false);
    EXPECT_TRUE(encodeSender(f, mode, p.data(), length));
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    sealSender(p.data(), mode, now, mac);
    return p;
}

struct Answer {
    size_t length;
    Drop drop;
    ReflectorPacket packet;
};

Answer answer(Reflector& r, const Bytes& request, const Endpoint& from, const Arrival& arrival,
              Mode mode = Mode::unauthenticated, Mac* mac = nullptr) {
    Bytes reply(2048, 0);
    Answer a{};
    int dscp = 0;
    a.length = r.answer(request.data(), request.size(), from, arrival, reply.data(), reply.size(),
                        &a.drop, &dscp);
    if (a.length > 0) {
        r.seal(reply.data());
        EXPECT_EQ(decodeReflector(reply.data(), a.length, mode, mac, &a.packet), Status::ok);
    }
    return a;
}

}  // namespace

TEST(StampReflectorUnit, StatelessReplyCarriesWhatArrived) {
    ReflectorCounts counts;
    ReflectorOptions options;
    options.ownPort = 40862;
    Reflector r(options, &counts);
    const Endpoint from = endpoint("192.0.2.7", 50000);
    Arrival arrival;
    arrival.timeNs = realtimeNs() - 5000000;  // the kernel saw it 5 ms ago
    arrival.ttl = 57;
    arrival.trafficClass = 0;
    const Bytes request = senderPacket(41, 0x1234, 100);
    const Answer a = answer(r, request, from, arrival);
    ASSERT_EQ(a.length, 100u) << "as long as the request";
    EXPECT_EQ(a.packet.sequence, 41u) << "stateless: the sender's number";
    EXPECT_EQ(a.packet.senderSequence, 41u);
    EXPECT_EQ(a.packet.ssid, 0x1234);
    EXPECT_EQ(a.packet.senderTtl, 57);
    EXPECT_EQ(a.packet.error.synchronized, readClockState().synchronized);
    EXPECT_GT(errorSeconds(a.packet.error), 0);
    int64_t t2 = 0, t3 = 0;
    ASSERT_TRUE(timestampNanoseconds(a.packet.receiveTimestamp, false, &t2));
    ASSERT_TRUE(timestampNanoseconds(a.packet.timestamp, false, &t3));
    EXPECT_NEAR(static_cast<double>(t2), static_cast<double>(arrival.timeNs), 1.0);
    EXPECT_GE(t3, t2 + 5000000 - 1) << "T3 is taken at the seal, after T2";
    EXPECT_EQ(counts.reflected.load(), 1u);

    // A TWAMP-Light request of 14 bytes gets the 44-byte base.
    EXPECT_EQ(answer(r, senderPacket(1, 0, 14), from, arrival).length, 44u);
}

TEST(StampReflectorUnit, DropsAndCountsWhatIsNoSenderPacket) {
    const std::string key = "reflector key";
    ReflectorCounts counts;
    ReflectorOptions options;
    options.ownPort = 40862;
    Reflector plain(options, &counts);
    options.mode = Mode::authenticated;
    options.key = &key;
    Reflector authenticated(options, &counts);
    Mac good(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    Mac wrong(reinterpret_cast<const uint8_t*>("other key"), 9);

    const Endpoint from = endpoint("2001:db8::1", 50000);
    Arrival cut;
    cut.truncated = true;
    // Our own reply, fed back: a reflector's packet, never answered.
    Bytes reply(44);
    {
        const Bytes request = senderPacket(3, 9, 44);
        Drop drop;
        int dscp;
        ASSERT_EQ(plain.answer(request.data(), 44, from, Arrival(), reply.data(), reply.size(),
                               &drop, &dscp),
                  44u);
        plain.seal(reply.data());
    }
    Bytes shortened = senderPacket(1, 1, 112, Mode::authenticated, &good);
    shortened.pop_back();
    struct Case {
        const char* what;
        Reflector* reflector;
        Bytes datagram;
        Endpoint from;
        Arrival arrival;
        Drop drop;
    } cases[] = {
        {"13 bytes", &plain, Bytes(13, 0), from, Arrival(), Drop::malformed},
        {"empty", &plain, Bytes(), from, Arrival(), Drop::malformed},
        {"cut on receipt", &plain, senderPacket(1, 1, 44), from, cut, Drop::malformed},
        {"from STAMP's port", &plain, senderPacket(1, 1, 44), endpoint("192.0.2.1", 862), Arrival(),
         Drop::reflectorPacket},
        {"from our own port", &plain, senderPacket(1, 1, 44), endpoint("192.0.2.1", 40862),
         Arrival(), Drop::reflectorPacket},
        {"a reflector's reply", &plain, reply, from, Arrival(), Drop::reflectorPacket},
        {"authenticated: the base only", &authenticated, senderPacket(1, 1, 44), from, Arrival(),
         Drop::malformed},
        {"authenticated: 111 bytes", &authenticated, shortened, from, Arrival(), Drop::malformed},
        {"authenticated: wrong key", &authenticated,
         senderPacket(1, 1, 112, Mode::authenticated, &wrong), from, Arrival(), Drop::badHmac},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(2048, 0xEE);
        Drop drop = Drop::none;
        int dscp = 0;
        EXPECT_EQ(c.reflector->answer(c.datagram.data(), c.datagram.size(), c.from, c.arrival,
                                      out.data(), out.size(), &drop, &dscp),
                  0u);
        EXPECT_EQ(drop, c.drop);
        EXPECT_EQ(out[0], 0xEE) << "nothing written";
    }
    EXPECT_EQ(counts.malformed.load(), 5u);
    EXPECT_EQ(counts.reflectorPackets.load(), 3u);
    EXPECT_EQ(counts.badHmac.load(), 1u);

    // The right key is answered, the reply's HMAC made with it (in a build without the HMAC
    // no key is right).
    const Answer a = answer(authenticated, senderPacket(5, 2, 112, Mode::authenticated, &good),
                            from, Arrival(), Mode::authenticated, &good);
    EXPECT_EQ(a.length, haveHmac() ? 112u : 0u);
    EXPECT_EQ(a.packet.senderSequence, haveHmac() ? 5u : 0u);
    // A reply larger than the room given is not written.
    Bytes small(100);
    Drop drop;
    int dscp;
    const Bytes big = senderPacket(1, 1, 200);
    EXPECT_EQ(plain.answer(big.data(), big.size(), from, Arrival(), small.data(), small.size(),
                           &drop, &dscp),
              0u);
    EXPECT_EQ(drop, Drop::malformed);
}

TEST(StampReflectorUnit, StatefulCountsEachSessionFromZero) {
    SessionTable sessions;
    ReflectorCounts counts;
    ReflectorOptions options;
    options.sessions = &sessions;
    Reflector r(options, &counts);
    const Endpoint a = endpoint("192.0.2.1", 5000), mapped = endpoint("::ffff:192.0.2.1", 5000);
    const Endpoint otherPort = endpoint("192.0.2.1", 5001);
    struct Step {
        Endpoint from;
        uint16_t ssid;
        uint32_t senderSequence, expected;
    } steps[] = {
        {a, 7, 100, 0},       {a, 7, 101, 1}, {mapped, 7, 102, 2},  // IPv4 and its mapped form: one
        {otherPort, 7, 0, 0}, {a, 8, 0, 0},   {a, 7, 105, 3},       // the sender lost 103 and 104
    };
    for (const Step& s : steps) {
        const Answer reply =
            answer(r, senderPacket(s.senderSequence, s.ssid, 44), s.from, Arrival());
        EXPECT_EQ(reply.packet.sequence, s.expected);
        EXPECT_EQ(reply.packet.senderSequence, s.senderSequence);
    }
    EXPECT_EQ(sessions.started(), 3u);
}

// A source of many sessions: one address, a port and an SSID per session.
Endpoint sessionSender(unsigned i) {
    return endpoint(i % 2 == 0 ? "198.51.100.1" : "2001:db8::5",
                    static_cast<unsigned short>(1024 + i % 50000));
}
uint16_t sessionSsid(unsigned i) { return static_cast<uint16_t>(i / 50000 + 1); }

// Its capacity of live sessions always fits, and none of them is ever taken while it lives:
// a flood of new sessions is refused and counted, and every live counter goes on counting.
TEST(StampSessionTable, KeepsEveryLiveSessionAndRefusesNewOnesWhenFull) {
    for (size_t capacity : {size_t{1024}, size_t{65536}}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        SessionTable table(capacity, 10);
        EXPECT_EQ(table.capacity(), capacity);
        EXPECT_GE(table.slots(), capacity);
        const auto live = static_cast<unsigned>(capacity);
        uint32_t sequence = 99;
        for (unsigned i = 0; i < live; ++i) {
            ASSERT_TRUE(table.next(sessionSender(i), sessionSsid(i), 100, &sequence)) << i;
            ASSERT_EQ(sequence, 0u);
        }
        EXPECT_EQ(table.refused(), 0u);
        // Twice as many new sessions as there are slots: the rest of the slots fill, then
        // every new one is refused.
        const size_t flood = 2 * table.slots();
        size_t taken = 0;
        for (size_t i = 0; i < flood; ++i)
            taken += table.next(endpoint("203.0.113.9", static_cast<unsigned short>(i % 60000)),
                                static_cast<uint16_t>(1000 + i / 60000), 105, &sequence);
        EXPECT_LE(live + taken, table.slots());
        EXPECT_EQ(table.refused(), flood - taken);
        EXPECT_EQ(table.next(endpoint("192.0.2.200", 7), 1, 105), 0u) << "refused: 0";
        // Every session that was there counts on from 1: none was reset.
        unsigned reset = 0;
        for (unsigned i = 0; i < live; ++i)
            reset += !table.next(sessionSender(i), sessionSsid(i), 109, &sequence) || sequence != 1;
        EXPECT_EQ(reset, 0u);
        EXPECT_EQ(table.started(), live + taken);
        // Once they have been idle for 10 s their slots go to new sessions.
        EXPECT_TRUE(table.next(endpoint("192.0.2.200", 7), 1, 119, &sequence));
        EXPECT_EQ(table.active(119), 1u);
    }
}

TEST(StampSessionTable, IdleSessionsEndAndStartAgain) {
    SessionTable table(1024, 10);
    const Endpoint e = endpoint("203.0.113.5", 4000);
    EXPECT_EQ(table.next(e, 1, 200), 0u);
    EXPECT_EQ(table.next(e, 1, 205), 1u);
    EXPECT_EQ(table.next(e, 1, 214), 2u) << "used 9 s ago: alive";
    EXPECT_EQ(table.next(e, 1, 224), 0u) << "idle for 10 s: it starts again";
    EXPECT_EQ(table.active(224), 1u);
    EXPECT_EQ(table.active(234), 0u);
    EXPECT_EQ(table.started(), 2u);
}

// A stateful reflector whose table is full answers no new session (a reply numbered by the
// sender would read as loss or a reset), and says why; its live sessions are answered on.
TEST(StampReflectorUnit, AFullTableAnswersNoNewSession) {
    SessionTable sessions(1, 300);
    ReflectorCounts counts;
    ReflectorOptions options;
    options.sessions = &sessions;
    Reflector r(options, &counts);
    unsigned answered = 0, refused = 0;
    const auto tries = static_cast<unsigned>(2 * sessions.slots());
    for (unsigned i = 0; i < tries; ++i) {
        const Answer a =
            answer(r, senderPacket(7, 1, 44), endpoint("192.0.2.1", 2000 + i), Arrival());
        answered += a.length > 0;
        refused += a.drop == Drop::sessionRefused;
    }
    EXPECT_GE(answered, sessions.capacity());
    EXPECT_LE(answered, sessions.slots());
    EXPECT_EQ(answered + refused, tries);
    EXPECT_EQ(sessions.refused(), refused);
    EXPECT_EQ(counts.reflected.load(), answered);
}

// The start of a reply this thread sealed, whole or cut to its Error Estimate and more, is its
// own; a sender's packet, one that agrees with the reply's T3 alone, a timestamp of 0 and a
// reply it no longer remembers are not.
TEST(StampReflectorUnit, KnowsTheStartOfItsOwnReplies) {
    for (Mode mode : {Mode::unauthenticated, Mode::authenticated}) {
        if (mode == Mode::authenticated && !haveHmac()) continue;  // no HMAC to seal with
        SCOPED_TRACE(mode == Mode::authenticated ? "authenticated" : "unauthenticated");
        const std::string key = "reflector key";
        ReflectorCounts counts;
        ReflectorOptions options;
        options.mode = mode;
        options.key = &key;
        Reflector r(options, &counts);
        Mac mac(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        RecentTransmits recent;
        const size_t size = mode == Mode::authenticated ? 112 : 44;
        const size_t start = ownReplyLength(mode);
        EXPECT_EQ(start, mode == Mode::authenticated ? 26u : 14u);
        const Bytes request = senderPacket(3, 9, size, mode, &mac);
        Bytes reply(size);
        Drop drop;
        int dscp;
        ASSERT_EQ(r.answer(request.data(), size, endpoint("192.0.2.1", 5000), Arrival(),
                           reply.data(), reply.size(), &drop, &dscp),
                  size);
        EXPECT_FALSE(isOwnReply(reply.data(), size, mode, recent)) << "not yet remembered";
        r.seal(reply.data());
        recent.remember(reply.data(), mode);
        EXPECT_TRUE(isOwnReply(reply.data(), size, mode, recent));
        EXPECT_TRUE(isOwnReply(reply.data(), start, mode, recent)) << "cut after its start";
        EXPECT_FALSE(isOwnReply(reply.data(), start - 1, mode, recent)) << "cut within it";
        EXPECT_FALSE(isOwnReply(request.data(), size, mode, recent)) << "a sender's packet";
        // A sender whose T1 reads the same nanosecond, with another sequence number or Error
        // Estimate.
        for (size_t at : {size_t{3}, start - 1}) {
            Bytes other = reply;
            other[at] ^= 1;
            EXPECT_FALSE(isOwnReply(other.data(), size, mode, recent)) << "byte " << at;
        }
        const Bytes zero(size, 0);
        EXPECT_FALSE(isOwnReply(zero.data(), size, mode, recent)) << "a timestamp of 0";
        // Many later replies push it out of the set, whose slots hold the newest.
        for (uint64_t t = 1; t <= 20 * RecentTransmits::kSlots; ++t) {
            Bytes other(size, 0);
            for (int b = 0; b < 8; ++b)
                other[start - 10 + b] = static_cast<uint8_t>(t >> (56 - 8 * b));
            recent.remember(other.data(), mode);
        }
        EXPECT_FALSE(isOwnReply(reply.data(), size, mode, recent));
    }
}

TEST(StampSessionTable, ThreadsEachWithTheirSenders) {
    SessionTable table;
    const int threads = 4, sessionsEach = 50, rounds = 200;
    std::vector<std::thread> workers;
    workers.reserve(threads);
    std::vector<int> wrong(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round)
                for (int s = 0; s < sessionsEach; ++s) {
                    const Endpoint e = endpoint(
                        "192.0.2.9", static_cast<unsigned short>(2000 + t * sessionsEach + s));
                    if (table.next(e, 1, 1) != static_cast<uint32_t>(round)) ++wrong[t];
                }
        });
    }
    for (std::thread& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(table.active(1), static_cast<size_t>(threads * sessionsEach));
}
