// kovrin-ping's accounting in-process: one target's session fed requests, datagrams and times
// by hand (what each becomes, what is counted, what the events say), and the send schedule
// that keeps one slot every gap, catches up and counts what it missed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "PingMessage.h"
#include "PingSchedule.h"
#include "PingSession.h"

namespace {

const uint64_t TOKEN = 0x0123456789abcdefULL;
const uint64_t MS = 1000000;

struct Recorder : PingEventSink {
    std::vector<PingEvent> events;
    void event(const PingEvent& e) override { events.push_back(e); }
    std::string kinds() const {
        static const char* const names[] = {"reply",   "dup",         "late",      "timeout",
                                            "unreach", "sendfailure", "corrupted", "unrecognised"};
        std::string text;
        for (const PingEvent& e : events) {
            if (!text.empty()) text += ' ';
            text += names[static_cast<int>(e.kind)];
            if (e.seq != 0) text += std::to_string(e.seq);
        }
        return text;
    }
};

// A session with a 100 ms time-out, a window of 4 and no schedule (every request may go).
struct Fixture {
    Recorder sink;
    PingSession session;
    explicit Fixture(uint64_t count = 0)
        : session(
              [count] {
                  PingSessionConfig c;
                  c.token = TOKEN;
                  c.timeoutNs = 100 * MS;
                  c.window = 4;
                  c.count = count;
                  c.from = "192.0.2.1";
                  c.port = 7;
                  return c;
              }(),
              sink) {
        session.start(0);
    }
    // Sends one request at nowNs; its text, as an echo would send it back.
    std::string send(uint64_t nowNs) {
        std::string request(PING_MIN_SIZE, 'a');
        session.stampNext(request.data(), nowNs);
        return request;
    }
    void receive(const std::string& datagram, uint64_t nowNs) {
        session.received(datagram.data(), datagram.size(), static_cast<int>(datagram.size()),
                         nowNs);
    }
};

// The request text with another send time in it (as a server that rewrites it would send).
std::string withTime(const std::string& request, uint64_t sentNs) {
    std::string forged = request;
    PingStamp stamp;
    EXPECT_TRUE(readReplyStamp(forged.data(), static_cast<int>(forged.size()), &stamp));
    stamp.sentNs = sentNs;
    stampRequest(forged.data(), stamp);
    return forged;
}

}  // namespace

// What each datagram becomes, step by step: the counts and the events agree at every point.
TEST(ClientSession, EachDatagramIsCountedOnceAsWhatItIs) {
    Fixture f;
    const std::string r1 = f.send(0);
    const std::string r2 = f.send(1 * MS);
    const std::string r3 = f.send(2 * MS);

    // The carried time is not the request's: corrupted, not used; the true reply still counts.
    f.receive(withTime(r1, 0 + 4004 * MS), 5 * MS);
    f.receive("SERVER RECEIVED: " + r1, 5 * MS);
    // A copy of an answered request is a duplicate; its round trip from the stored send time.
    f.receive(r1, 6 * MS);
    // A number the run never sent, with its token: corrupted.
    std::string never = r3;
    PingStamp stamp{9, TOKEN, 2 * MS};
    stampRequest(never.data(), stamp);
    f.receive(never, 7 * MS);
    // No stamp, or another run's token: not recognised.
    f.receive("hello", 8 * MS);
    std::string otherRun = r2;
    stamp = {2, TOKEN ^ 1, 1 * MS};
    stampRequest(otherRun.data(), stamp);
    f.receive(otherRun, 8 * MS);
    // Request 2 times out; a first copy after that is late, every further one a duplicate.
    f.session.expire(102 * MS);
    f.receive(r2, 150 * MS);
    f.receive(r2, 151 * MS);
    // Request 3's reply comes after its time-out, before the run looked: the loss comes first.
    f.receive(r3, 300 * MS);

    EXPECT_EQ(f.sink.kinds(),
              "corrupted1 reply1 dup1 corrupted9 unrecognised unrecognised timeout2 late2 dup2 "
              "timeout3 late3");
    const PingTotals& t = f.session.totals();
    EXPECT_EQ(t.sent, 3u);
    EXPECT_EQ(t.received, 1u);
    EXPECT_EQ(t.duplicates, 2u);
    EXPECT_EQ(t.late, 2u);
    EXPECT_EQ(t.corrupted, 2u);
    EXPECT_EQ(t.unrecognised, 2u);
    EXPECT_EQ(t.datagramsReceived, 9u);
    EXPECT_EQ(f.session.roundTrips().count(), 1u);
    EXPECT_DOUBLE_EQ(f.session.roundTrips().maxMs(), 5.0);
    EXPECT_DOUBLE_EQ(f.sink.events[2].rttMs, 6.0);    // the duplicate of 1
    EXPECT_DOUBLE_EQ(f.sink.events[7].rttMs, 149.0);  // late 2
    EXPECT_EQ(f.sink.events[1].bytes, static_cast<int>(r1.size()) + 17);
    EXPECT_STREQ(f.sink.events[1].from, "192.0.2.1");
    EXPECT_EQ(f.sink.events[1].port, 7u);
    f.session.finish(300 * MS);
    EXPECT_EQ(f.session.totals().lost, 2u);
    EXPECT_EQ(f.session.totals().inFlight, 0u);
}

// Every byte that arrives is counted, whatever the datagram turns out to be, with its whole
// size beyond what was kept of it.
TEST(ClientSession, CountsEveryByteReceived) {
    Fixture f;
    const std::string r1 = f.send(0);
    f.receive(r1, 1 * MS);
    f.receive(r1, 2 * MS);
    f.receive("x", 3 * MS);
    f.session.received(r1.data(), r1.size(), 9000, 4 * MS);
    EXPECT_EQ(f.session.totals().bytesReceived, 2 * r1.size() + 1 + 9000);
    EXPECT_EQ(f.session.totals().datagramsReceived, 4u);
}

// A run that ends while requests wait for their replies reports them in flight, not lost.
TEST(ClientSession, RequestsStillAwaitedAtTheEndAreInFlight) {
    Fixture f;
    const std::string r1 = f.send(0);
    f.send(50 * MS);
    f.send(60 * MS);
    f.receive(r1, 10 * MS);
    f.session.expire(120 * MS);  // request 2's time-out (150 ms) has not run out
    f.session.finish(120 * MS);
    const PingTotals& t = f.session.totals();
    EXPECT_EQ(t.sent, 3u);
    EXPECT_EQ(t.received, 1u);
    EXPECT_EQ(t.inFlight, 2u);
    EXPECT_EQ(t.lost, 0u);
    EXPECT_EQ(f.sink.kinds(), "reply1");
}

// The window bounds what is in flight, the count what is sent; a port-unreachable report ends
// the oldest request; requests a stop kept from going out are taken back.
TEST(ClientSession, WindowCountAndFailures) {
    Fixture f(6);
    EXPECT_EQ(f.session.sendable(0, 64), 4u);
    const std::string r1 = f.send(0);
    f.send(0);
    f.send(0);
    f.send(0);
    EXPECT_EQ(f.session.sendable(0, 64), 0u);
    f.receive(r1, 1 * MS);
    EXPECT_EQ(f.session.sendable(1 * MS, 64), 1u);
    f.session.portUnreachable();  // ends request 2
    EXPECT_EQ(f.session.sendable(1 * MS, 64), 2u);
    f.send(2 * MS);
    f.send(2 * MS);
    EXPECT_EQ(f.session.sendable(2 * MS, 64), 0u);  // the count is reached
    f.session.withdraw(1);                          // request 6 never went
    EXPECT_EQ(f.session.totals().sent, 5u);
    EXPECT_EQ(f.session.inFlight(), 3u);
    f.session.sendFailed(5, false);
    EXPECT_EQ(f.sink.kinds(), "reply1 unreach2 sendfailure5");
    EXPECT_EQ(f.session.totals().portUnreachable, 1u);
    EXPECT_EQ(f.session.totals().sendFailures, 1u);
    EXPECT_EQ(f.session.inFlight(), 2u);
}

// A reply to a request older than the states kept is late, with no round trip to give.
TEST(ClientSession, ReplyOlderThanTheKeptStatesIsLateWithoutATime) {
    Fixture f;
    const std::string first = f.send(0);
    for (int i = 0; i < 2048; ++i) {
        const std::string r = f.send(1 * MS);
        f.receive(r, 2 * MS);
    }
    f.sink.events.clear();
    f.receive(first, 3 * MS);
    ASSERT_EQ(f.sink.kinds(), "late1");
    EXPECT_TRUE(std::isnan(f.sink.events[0].rttMs));
}

// The schedule: one slot every gap from the start; behind, the slots since come due at once
// (the caller sends them in bursts of its size), and those beyond the backlog are missed; at
// the end, slots that came due and were not used are missed.
TEST(ClientSchedule, KeepsItsSlotsAndCountsTheMissedOnes) {
    PingSchedule s(10, 3);
    s.start(0);
    EXPECT_EQ(s.due(0, 64), 1u);
    s.take(1);
    EXPECT_EQ(s.due(9, 64), 0u);
    EXPECT_EQ(s.nextNs(), 10u);
    EXPECT_EQ(s.due(35, 64), 3u);  // 10, 20, 30
    EXPECT_EQ(s.due(35, 2), 2u);   // a burst of 2 at most
    s.take(2);
    EXPECT_EQ(s.due(35, 64), 1u);  // 30 is still due
    s.take(1);
    EXPECT_EQ(s.missed(), 0u);
    EXPECT_EQ(s.due(100, 64), 3u);  // 40 to 100 came due: 40, 50, 60, 70 are missed
    EXPECT_EQ(s.missed(), 4u);
    EXPECT_EQ(s.nextNs(), 80u);
    s.take(3);
    s.finish(125);  // 110 and 120 were never used
    EXPECT_EQ(s.missed(), 6u);

    PingSchedule none(0, 1);
    none.start(5);
    EXPECT_EQ(none.due(0, 7), 7u);
    none.finish(1000);
    EXPECT_EQ(none.missed(), 0u);
    EXPECT_EQ(PingSchedule::backlogFor(1000000000), 1u);
    EXPECT_EQ(PingSchedule::backlogFor(10000), 10000u);
}

// A session whose window is full still counts the slots that pass as missed.
TEST(ClientSchedule, AFullWindowMissesSlots) {
    Recorder sink;
    PingSessionConfig c;
    c.token = TOKEN;
    c.timeoutNs = 1000 * MS;
    c.gapNs = 1 * MS;
    c.window = 1;
    PingSession session(c, sink);
    session.start(0);
    ASSERT_EQ(session.sendable(0, 64), 1u);
    std::string request(PING_MIN_SIZE, 'a');
    session.stampNext(request.data(), 0);
    EXPECT_EQ(session.sendable(500 * MS, 64), 0u);
    EXPECT_EQ(session.nextWakeNs(), 1000 * MS + 1);  // the time-out, not the next slot
    session.finish(1000 * MS);
    EXPECT_EQ(session.slotsMissed(), 999u);
    EXPECT_EQ(session.totals().inFlight, 1u);
}

// Once the count is sent the schedule is over: waiting for the last replies misses no slot.
TEST(ClientSchedule, NoSlotIsMissedAfterTheCount) {
    Recorder sink;
    PingSessionConfig c;
    c.token = TOKEN;
    c.timeoutNs = 500 * MS;
    c.gapNs = 100 * MS;
    c.count = 3;
    c.window = 8;
    PingSession session(c, sink);
    session.start(0);
    std::string request(PING_MIN_SIZE, 'a');
    for (uint64_t at = 0; at <= 200 * MS; at += 100 * MS) {
        ASSERT_EQ(session.sendable(at, 64), 1u) << at;
        session.stampNext(request.data(), at);
    }
    // Silent peer: the run waits out the time-outs, three slots' worth and more.
    EXPECT_EQ(session.sendable(650 * MS, 64), 0u);
    session.expire(701 * MS);
    session.finish(701 * MS);
    EXPECT_EQ(session.slotsMissed(), 0u);
    EXPECT_EQ(session.totals().lost, 3u);
}
