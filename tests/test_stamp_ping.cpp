// kovrin-ping --stamp's arithmetic: a reply's figures from its four times and whether they can
// be right; a session-sender's replies matched to its requests and sorted; the reflector's
// numbering and the loss told apart by direction from it.
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "StampPing.h"
#include "StampReplies.h"

TEST(StampPingFigures, FromTheFourTimes) {
    // Out 3 ms, 2 ms at the reflector, back 5 ms; then the same with the reflector's clock
    // 100 ms ahead: the round trip and the reflector's time stay, the one-way figures move.
    const StampFigures f = stampFigures(1000000, 4000000, 6000000, 11000000, true, true);
    EXPECT_EQ(f.roundTripNs, 8000000);
    EXPECT_EQ(f.reflectorNs, 2000000);
    EXPECT_EQ(f.outNs, 3000000);
    EXPECT_EQ(f.backNs, 5000000);
    EXPECT_TRUE(f.synchronized);
    const StampFigures g = stampFigures(1000000, 104000000, 106000000, 11000000, true, false);
    EXPECT_EQ(g.roundTripNs, 8000000);
    EXPECT_EQ(g.reflectorNs, 2000000);
    EXPECT_EQ(g.outNs, 103000000);
    EXPECT_EQ(g.backNs, -95000000);
    EXPECT_FALSE(g.synchronized) << "either S bit clear";
}

TEST(StampPingFigures, ReflectorTimesOnThisHostsUtcClock) {
    // A PTP-format time is TAI: T2 and T3 lose TAI's lead over UTC; an NTP-format time is
    // UTC already and stays as the wire gives it.
    const int64_t taiOffsetNs = int64_t{37} * 1000000000;
    for (const bool ptp : {false, true}) {
        kovrin::stamp::ReflectorPacket reply;
        reply.error.ptp = ptp;
        reply.receiveTimestamp = (uint64_t{1800000000} << 32) | 1000;
        reply.timestamp = (uint64_t{1800000001} << 32) | 2000;
        int64_t wireT2 = 0, wireT3 = 0;
        ASSERT_TRUE(kovrin::stamp::timestampNanoseconds(reply.receiveTimestamp, ptp, &wireT2));
        ASSERT_TRUE(kovrin::stamp::timestampNanoseconds(reply.timestamp, ptp, &wireT3));
        int64_t t2 = 0, t3 = 0;
        reflectorTimes(reply, taiOffsetNs, &t2, &t3);
        EXPECT_EQ(t2, ptp ? wireT2 - taiOffsetNs : wireT2) << "ptp " << ptp;
        EXPECT_EQ(t3, ptp ? wireT3 - taiOffsetNs : wireT3) << "ptp " << ptp;
    }
}

// A reply's times checked whatever the clocks read: T2 and T3 must be times, T3 not before T2,
// the reflector's time within the round trip (equal to it is a round trip of 0, still right).
TEST(StampPingFigures, TimesThatCannotBeRight) {
    const int64_t base = int64_t{1800000000} * 1000000000;  // T1
    auto ntp = [](int64_t ns) {
        struct timespec t;
        t.tv_sec = static_cast<time_t>(ns / 1000000000);
        t.tv_nsec = static_cast<long>(ns % 1000000000);
        return kovrin::stamp::toNtp(t);
    };
    struct Case {
        const char* what;
        uint64_t t2, t3;  // as the wire carries them
        bool ptp;
        StampTimes times;
    } cases[] = {
        {"out 1 ms, 2 ms at the reflector, back 1 ms", ntp(base + 1000000), ntp(base + 3000000),
         false, StampTimes::consistent},
        {"the reflector's time all of the round trip", ntp(base), ntp(base + 4000000), false,
         StampTimes::consistent},
        {"a reflector clock an hour off: the intervals still hold",
         ntp(base + int64_t{3600} * 1000000000), ntp(base + int64_t{3600} * 1000000000 + 10), false,
         StampTimes::consistent},
        {"T3 a second before T2", ntp(base + 1000000), ntp(base - 999000000), false,
         StampTimes::backwards},
        {"T2 all zeros", 0, ntp(base + 2000000), false, StampTimes::missing},
        {"T3 all zeros", ntp(base + 2000000), 0, false, StampTimes::missing},
        {"a PTP nanoseconds field of 10^9", (uint64_t{1800000000} << 32) | 1000000000u,
         (uint64_t{1800000000} << 32) | 2000, true, StampTimes::missing},
        {"the reflector's time a second, the round trip 4 ms", ntp(base + 1000000),
         ntp(base + 1001000000), false, StampTimes::longerThanRoundTrip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kovrin::stamp::ReflectorPacket reply;
        reply.receiveTimestamp = c.t2;
        reply.timestamp = c.t3;
        reply.error.ptp = c.ptp;
        StampFigures f;
        EXPECT_EQ(replyFigures(reply, base, base + 4000000, false, 0, &f), c.times)
            << stampTimesName(replyFigures(reply, base, base + 4000000, false, 0, &f));
    }
}

// A session's replies sorted as they come: the first reply to a request counts once, however
// many copies and however late; a late one neither counts as received nor frees a place in
// flight twice; the first request's copy is answered with a T2 of its own; a first reply whose
// times cannot be right settles its request but is counted apart.
TEST(StampReplies, SortsEachReplyByItsRequest) {
    StampReplies replies;
    StampRequest requests[5];
    for (uint32_t i = 0; i < 5; ++i) {
        requests[i].used = true;
        requests[i].sequence = i;
        replies.awaiting();
    }
    replies.copySent();
    replies.expired();  // request 2 timed out
    requests[2].expired = true;
    const StampTimes right = StampTimes::consistent;
    // Back in another order than the reflector numbered them.
    struct Step {
        const char* what;
        uint32_t request, reflectorSequence;
        uint64_t t2;
        StampTimes times;
        StampReplyKind kind;
    } steps[] = {
        {"the first back", 1, 1, 10, right, StampReplyKind::reply},
        {"a copy of it", 1, 1, 10, right, StampReplyKind::duplicate},
        {"a later request", 3, 4, 30, right, StampReplyKind::reply},
        {"an earlier one after it: out of order", 0, 0, 1, right, StampReplyKind::reply},
        {"the first reply again, copied on the way", 0, 0, 1, right, StampReplyKind::duplicate},
        {"the first request's copy: a T2 of its own", 0, 2, 2, right, StampReplyKind::copy},
        {"after its time-out", 2, 3, 20, right, StampReplyKind::late},
        {"a copy of the late one", 2, 3, 20, right, StampReplyKind::duplicate},
        {"times that cannot be right", 4, 5, 40, StampTimes::backwards,
         StampReplyKind::inconsistent},
        {"and a copy of that", 4, 5, 40, StampTimes::backwards, StampReplyKind::duplicate},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        kovrin::stamp::ReflectorPacket reply;
        reply.senderSequence = s.request;
        reply.sequence = s.reflectorSequence;
        reply.receiveTimestamp = s.t2;
        const StampReplyKind kind = replies.sort(reply, s.times, &requests[s.request]);
        EXPECT_EQ(kind, s.kind) << stampReplyKindName(kind);
        EXPECT_TRUE(requests[s.request].answered);
    }
    EXPECT_EQ(replies.received(), 3u);
    EXPECT_EQ(replies.inconsistent(), 1u);
    EXPECT_EQ(replies.answered(), 4u);
    EXPECT_EQ(replies.duplicates(), 4u);
    EXPECT_EQ(replies.late(), 1u);
    EXPECT_EQ(replies.outOfOrder(), 1u);
    EXPECT_EQ(replies.inFlight(), 0u);
    EXPECT_EQ(replies.numbering(), ReflectorNumbering::stateful);
    EXPECT_EQ(replies.lastSender(), 3u) << "neither a late reply nor bad times number";
    EXPECT_EQ(replies.resets(), 0u);
}

// What a session's replies say of the reflector's numbering and of the loss by direction. Each
// case: the requests sent (the first twice), the first replies to come back as (sender's
// number, reflector's number), and the reflector's number on the reply to the first request's
// copy (-1: none came). A stateful reflector counts the copy: while nothing is lost on the way
// out its numbers are the sender's plus one.
TEST(StampReplies, NumberingAndLossByDirection) {
    using Replies = std::vector<std::pair<uint32_t, uint32_t>>;
    // Replies to requests 0..n-1 but those in lost, numbered as a stateful reflector does
    // when those in lostOut never reached it; from resetAt on its count starts again at 0.
    auto stateful = [](uint32_t n, const std::vector<uint32_t>& lostOut,
                       const std::vector<uint32_t>& lostBack, uint32_t resetAt = UINT32_MAX) {
        Replies r;
        uint32_t count = 2;  // request 0 and its copy took 0 and 1
        for (uint32_t s = 0; s < n; ++s) {
            auto in = [s](const std::vector<uint32_t>& v) {
                return std::find(v.begin(), v.end(), s) != v.end();
            };
            if (s == resetAt) count = 0;
            if (in(lostOut)) continue;
            const uint32_t number = s == 0 ? 0 : count;
            if (s > 0) ++count;
            if (!in(lostBack)) r.emplace_back(s, number);
        }
        return r;
    };
    auto stateless = [](uint32_t n, const std::vector<uint32_t>& lost) {
        Replies r;
        for (uint32_t s = 0; s < n; ++s)
            if (std::find(lost.begin(), lost.end(), s) == lost.end()) r.emplace_back(s, s);
        return r;
    };
    const auto unknown = ReflectorNumbering::unknown;
    const auto stateless_ = ReflectorNumbering::stateless;
    const auto stateful_ = ReflectorNumbering::stateful;
    struct Case {
        const char* what;
        uint32_t sent;
        Replies replies;
        int64_t copyNumber;
        ReflectorNumbering numbering;
        uint64_t out, back, unattributed, resets;
    } cases[] = {
        {"stateful, nothing lost", 10, stateful(10, {}, {}), 1, stateful_, 0, 0, 0, 0},
        {"stateful, two lost on the way out", 10, stateful(10, {3, 4}, {}), 1, stateful_, 2, 0, 0,
         0},
        {"stateful, two lost on the way back only", 10, stateful(10, {}, {3, 4}), 1, stateful_, 0,
         2, 0, 0},
        {"stateful, one lost each way", 10, stateful(10, {3}, {6}), 1, stateful_, 1, 1, 0, 0},
        {"stateful, the copy's reply lost: the later numbers still tell", 10, stateful(10, {}, {5}),
         -1, stateful_, 0, 1, 0, 0},
        {"stateful, the last three lost: not told apart", 10, stateful(7, {}, {}), 1, stateful_, 0,
         0, 3, 0},
        {"stateless: the copy answered with the sender's number", 10, stateless(10, {3, 7}), 0,
         stateless_, 0, 0, 2, 0},
        {"stateless or not: the copy's reply lost", 10, stateless(10, {3}), -1, unknown, 0, 0, 1,
         0},
        {"no reply at all", 5, {}, -1, unknown, 0, 0, 5, 0},
        {"a reflector counting more than it was sent loses nothing more",
         10,
         {{0, 0}, {1, 5}, {2, 6}, {3, 7}, {4, 8}},
         1,
         stateful_,
         0,
         0,
         5,
         0},
        {"a reset of its count: no loss", 30, stateful(30, {}, {}, 20), 1, stateful_, 0, 0, 0, 1},
        {"after a reset, one lost each way", 30, stateful(30, {24}, {27}, 20), 1, stateful_, 1, 1,
         0, 1},
        {"losses before a reset are not told apart", 30, stateful(30, {4}, {3, 8}, 20), 1,
         stateful_, 0, 0, 3, 1},
        // The reflector took 6 before 5, and the replies crossed again on the way back.
        {"reordered both ways is no reset",
         10,
         {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 7}, {6, 6}, {7, 8}, {8, 9}, {9, 10}},
         1,
         stateful_,
         0,
         0,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StampReplies replies;
        std::vector<StampRequest> requests(c.sent);
        for (uint32_t i = 0; i < c.sent; ++i) {
            requests[i].used = true;
            requests[i].sequence = i;
            replies.awaiting();
        }
        replies.copySent();
        uint64_t t2 = 1;
        for (const auto& r : c.replies) {
            kovrin::stamp::ReflectorPacket reply;
            reply.senderSequence = r.first;
            reply.sequence = r.second;
            reply.receiveTimestamp = t2++;
            EXPECT_EQ(replies.sort(reply, StampTimes::consistent, &requests[r.first]),
                      StampReplyKind::reply);
            if (r.first == 0 && c.copyNumber >= 0) {
                reply.sequence = static_cast<uint32_t>(c.copyNumber);
                reply.receiveTimestamp = t2++;
                EXPECT_EQ(replies.sort(reply, StampTimes::consistent, requests.data()),
                          StampReplyKind::copy);
            }
        }
        for (StampRequest& r : requests)
            if (!r.answered) replies.expired();
        EXPECT_EQ(replies.numbering(), c.numbering) << reflectorNumberingName(replies.numbering());
        const uint64_t lost = c.sent - replies.answered();
        const DirectionalLoss loss = replies.lossByDirection(lost, requests);
        EXPECT_EQ(loss.known, c.numbering == stateful_ && !c.replies.empty());
        EXPECT_EQ(loss.out, c.out);
        EXPECT_EQ(loss.back, c.back);
        EXPECT_EQ(loss.unattributed, c.unattributed);
        EXPECT_EQ(replies.resets(), c.resets);
    }
}

TEST(StampReplies, AnswersOnlyItsOwnRequest) {
    StampRequest request;
    request.used = true;
    request.sequence = 7;
    request.wireT1 = 0x1122334455667788u;
    struct Case {
        const char* what;
        bool used;
        uint32_t senderSequence;
        uint64_t senderTimestamp;
        uint16_t ssid;
        bool answers;
    } cases[] = {
        {"its number, T1 and SSID", true, 7, 0x1122334455667788u, 42, true},
        {"a reflector that carries no SSID", true, 7, 0x1122334455667788u, 0, true},
        {"another session's SSID", true, 7, 0x1122334455667788u, 43, false},
        {"another T1: an earlier request in the same slot", true, 7, 0x1122334455667789u, 42,
         false},
        {"another number", true, 8, 0x1122334455667788u, 42, false},
        {"a slot never used", false, 7, 0x1122334455667788u, 42, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        request.used = c.used;
        kovrin::stamp::ReflectorPacket reply;
        reply.senderSequence = c.senderSequence;
        reply.senderTimestamp = c.senderTimestamp;
        reply.ssid = c.ssid;
        EXPECT_EQ(answersRequest(reply, request, 42), c.answers);
    }
}
