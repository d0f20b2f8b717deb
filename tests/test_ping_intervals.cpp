// kovrin-ping's interval reports (--report-every) and its traffic on the wire: the interval
// counters from a table of events on a clock of the test's own, their lines, and the
// intervals of a real run, which must add up to its summary.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EchoServerProcess.h"
#include "LoopbackPeer.h"
#include "PingIntervals.h"
#include "PythonCheck.h"
#include "WireTraffic.h"

namespace {

const char* const clientPath = KOVRIN_PING_PATH;
const uint64_t MS = 1000000;  // nanoseconds

PingEvent event(PingEventKind kind, uint64_t seq, int bytes = 0, double rttMs = 0) {
    PingEvent e;
    e.kind = kind;
    e.seq = seq;
    e.bytes = bytes;
    e.rttMs = rttMs;
    return e;
}

std::string written(const IntervalFigures& f, bool json) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    writeInterval(out, f, json);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// A second of requests of 100 bytes over IPv4 in intervals of 400 ms: what each interval
// counts, where the boundaries fall, and the last, shorter one at the run's end.
TEST(PingIntervals, CountsEachIntervalApart) {
    auto intervals = std::make_unique<PingIntervals>(400 * MS, 100, true);
    EXPECT_EQ(intervals->nextNs(), 400 * MS);
    EXPECT_FALSE(intervals->close(399 * MS, false, 0, -1));  // not due yet

    // First interval: 4 sent, replies to 1 and 2 (10 and 30 ms, 200-byte replies), a
    // duplicate of 2, request 3 times out; request 4 could not be sent.
    intervals->event(event(PingEventKind::Reply, 1, 200, 10));
    intervals->event(event(PingEventKind::Reply, 2, 200, 30));
    intervals->event(event(PingEventKind::Duplicate, 2, 200, 31));
    intervals->event(event(PingEventKind::Timeout, 3));
    intervals->event(event(PingEventKind::SendFailure, 4));
    ASSERT_TRUE(intervals->close(401 * MS, false, 4, 0.5));
    {
        const IntervalFigures& f = intervals->figures();
        EXPECT_DOUBLE_EQ(f.startS, 0);
        EXPECT_DOUBLE_EQ(f.endS, 0.4);
        EXPECT_EQ(f.sent, 4u);
        EXPECT_EQ(f.received, 2u);
        EXPECT_EQ(f.lost, 2u);  // the time-out and the request not sent
        EXPECT_EQ(f.duplicates, 1u);
        EXPECT_EQ(f.late, 0u);
        ASSERT_NE(f.roundTrips, nullptr);
        EXPECT_EQ(f.roundTrips->count(), 2u);  // a duplicate's round trip is not one
        EXPECT_NEAR(f.roundTrips->meanMs(), 20, 1e-9);
        EXPECT_EQ(f.out.datagrams, 3u);  // the system took three of the four
        EXPECT_EQ(f.out.bytes, 300u);
        EXPECT_EQ(f.in.datagrams, 3u);  // every datagram received, the duplicate too
        EXPECT_EQ(f.in.bytes, 600u);
        // 3 x (100 + 28) bytes in 0.4 s: 7680 bit/s; 3 x (200 + 28): 13680 bit/s.
        EXPECT_EQ(written(f, false),
                  "interval 0.000-0.400 s: 4 sent, 2 received, 2 lost (50.0% loss), 1 duplicates, "
                  "0 late, rtt min/mean/max = 10.000/20.000/30.000 ms, jitter 0.500 ms, on the "
                  "wire 7.68 kbit/s sent, 13.7 kbit/s received\n");
    }

    // Nothing happens until 1250 ms: the interval from 400 to 800 ms is empty, and the loop
    // that reports it late reports the two that passed as one, up to 1200 ms.
    EXPECT_EQ(intervals->nextNs(), 800 * MS);
    ASSERT_TRUE(intervals->close(1250 * MS, false, 4, 0.5));
    {
        const IntervalFigures& f = intervals->figures();
        EXPECT_DOUBLE_EQ(f.startS, 0.4);
        EXPECT_DOUBLE_EQ(f.endS, 1.2);
        EXPECT_EQ(f.sent, 0u);
        EXPECT_EQ(f.received + f.lost + f.in.datagrams, 0u);
        EXPECT_EQ(f.roundTrips->count(), 0u);
        EXPECT_EQ(written(f, false),
                  "interval 0.400-1.200 s: 0 sent, 0 received, 0 lost (0.0% loss), 0 duplicates, "
                  "0 late, rtt n/a, jitter 0.500 ms, on the wire 0 bit/s sent, 0 bit/s received\n");
    }
    EXPECT_EQ(intervals->nextNs(), 1600 * MS);

    // The run ends at 1300 ms after a late reply and a port-unreachable report that ended
    // request 5 (one that found no request ends none).
    intervals->event(event(PingEventKind::Late, 3, 200, 900));
    intervals->event(event(PingEventKind::PortUnreachable, 5));
    intervals->event(event(PingEventKind::PortUnreachable, 0));
    ASSERT_TRUE(intervals->close(1300 * MS, true, 5, -1));
    const IntervalFigures& f = intervals->figures();
    EXPECT_DOUBLE_EQ(f.startS, 1.2);
    EXPECT_DOUBLE_EQ(f.endS, 1.3);
    EXPECT_EQ(f.sent, 1u);
    EXPECT_EQ(f.lost, 1u);
    EXPECT_EQ(f.late, 1u);
    EXPECT_EQ(f.in.datagrams, 1u);
    EXPECT_FALSE(intervals->close(1300 * MS, true, 5, -1));  // no time left to report
    // 1 x 128 bytes in 0.1 s: 10240 bit/s out; 1 x 228 in: 18240 bit/s.
    EXPECT_EQ(written(f, true),
              "{\"type\":\"interval\",\"start_s\":1.200000,\"end_s\":1.300000,\"sent\":1,"
              "\"received\":0,\"lost\":1,\"loss_percent\":100.000,\"duplicates\":0,\"late\":1,"
              "\"rtt_ms\":null,\"jitter_rfc3550_ms\":null,\"datagrams_sent\":1,"
              "\"payload_bytes_sent\":100,\"wire_bytes_sent\":128,\"datagrams_received\":1,"
              "\"payload_bytes_received\":200,\"wire_bytes_received\":228,"
              "\"payload_bits_per_s_sent\":8000.0,\"wire_bits_per_s_sent\":10240.0,"
              "\"payload_bits_per_s_received\":16000.0,\"wire_bits_per_s_received\":18240.0,"
              "\"version\":1}\n");
}

// The closed interval's figures stay as they were while the next one is counted.
TEST(PingIntervals, ClosedFiguresStayWhileTheNextIsCounted) {
    auto intervals = std::make_unique<PingIntervals>(100 * MS, 64, false);
    intervals->event(event(PingEventKind::Reply, 1, 64, 5));
    ASSERT_TRUE(intervals->close(100 * MS, false, 1, -1));
    intervals->event(event(PingEventKind::Reply, 2, 64, 50));
    intervals->event(event(PingEventKind::Reply, 3, 64, 70));
    const IntervalFigures& f = intervals->figures();
    EXPECT_EQ(f.received, 1u);
    EXPECT_EQ(f.roundTrips->count(), 1u);
    EXPECT_NEAR(f.roundTrips->maxMs(), 5, 1e-9);
    EXPECT_EQ(f.in.wireBytes(f.headerBytes), 64u + 48u);  // IPv6: 8 + 40 bytes of headers
    ASSERT_TRUE(intervals->close(200 * MS, false, 3, 1));
    EXPECT_EQ(intervals->figures().received, 2u);
    EXPECT_NEAR(intervals->figures().roundTrips->minMs(), 50, 1e-9);
}

TEST(WireTraffic, BitsPerSecondAsText) {
    const struct {
        double bits;
        const char* text;
    } cases[] = {{0, "0 bit/s"},          {999, "999 bit/s"},       {999.6, "1.00 kbit/s"},
                 {7680, "7.68 kbit/s"},   {13680, "13.7 kbit/s"},   {125000, "125 kbit/s"},
                 {1.25e6, "1.25 Mbit/s"}, {9.996e6, "10.0 Mbit/s"}, {4.2e10, "42.0 Gbit/s"},
                 {3e15, "3000 Tbit/s"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        char text[32];
        EXPECT_STREQ(formatBitsPerSecond(c.bits, text, sizeof text), c.text);
    }
    EXPECT_EQ(bitsPerSecond(1000, 0), 0);
    EXPECT_EQ(bitsPerSecond(1000, 2), 4000);
}

// A real run against a peer that loses every fourth request: its intervals follow each other
// without a gap from 0 to the run's end and add up to the summary's counts and bytes.
TEST(PingIntervals, RunIntervalsAddUpToTheSummary) {
    LoopbackPeer peer;
    const int count = 30;
    ChildProcess client(clientPath,
                        {"--json-lines", "--report-every", "0.1", "-c", std::to_string(count), "-i",
                         "0.01", "-W", "0.2", "127.0.0.1", std::to_string(peer.port())});
    for (int i = 0; i < count; ++i) {
        std::optional<Datagram> request = peer.receive(2000);
        if (!request) break;
        int seq = 0;
        if (sscanf(request->bytes.c_str(), "seq=%d;", &seq) == 1 && seq % 4 != 0)
            peer.sendTo(request->fromPort, request->bytes);
    }
    ASSERT_EQ(client.waitExit(10000), 0) << client.errors();
    const char* const check = R"(import json, sys
events = [json.loads(l) for l in open(sys.argv[1])]
s = events[-1]
intervals = [e for e in events if e['type'] == 'interval']
at = 0.0
for i in intervals:
    assert abs(i['start_s'] - at) < 1e-9, (i, at)
    assert i['end_s'] > i['start_s'], i
    assert i['wire_bytes_sent'] == i['payload_bytes_sent'] + 28 * i['datagrams_sent'], i
    at = i['end_s']
assert abs(at - s['time_ms'] / 1000) < 1e-5, (at, s['time_ms'])
for field in ('sent', 'received', 'lost', 'duplicates', 'late'):
    total = sum(i[field] for i in intervals)
    assert total == s[field], (field, total, s[field])
assert sum(i['payload_bytes_received'] for i in intervals) == s['bytes_received']
assert all(i['type'] != 'interval' for i in events[events.index(intervals[-1]) + 1:-1])
print(len(intervals) >= 3, s['sent'], s['received'], s['lost'])
)";
    // Requests 4, 8, ..., 28 lost: 7 of 30.
    EXPECT_EQ(runPython(check, client.output()), "0\nTrue 30 23 7\n") << client.output();
}

// Where the intervals go in each output mode: lines before the text summary (also with -q),
// objects before the summary object with --json-lines, none with --json alone (standard
// output holds the summary alone).
TEST(PingIntervals, EachOutputMode) {
    EchoServerProcess echo(FENNOW_SERVER_PATH);
    ASSERT_TRUE(echo.start()) << echo.failure();
    const struct {
        const char* mode;
        const char* intervalStart;  // how an interval's line starts; null: none
        const char* summaryStart;
    } cases[] = {
        {"-q", "interval 0.000-0.050 s: ", "--- 127.0.0.1 port "},
        {"--json-lines", R"({"type":"interval","start_s":0.000000,)", R"({"type":"summary")"},
        {"--json", nullptr, R"({"type":"summary")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ChildProcess client(clientPath, {c.mode, "--report-every", "0.05", "-c", "4", "-i", "0.03",
                                         "127.0.0.1", std::to_string(echo.port())});
        ASSERT_EQ(client.waitExit(5000), 0) << client.errors();
        const std::string& out = client.output();
        const size_t summary = out.find(std::string("\n") + c.summaryStart);
        const size_t first =
            c.intervalStart != nullptr ? out.find(c.intervalStart) : std::string::npos;
        if (c.intervalStart == nullptr) {
            EXPECT_EQ(out.find(R"("type":"interval")"), std::string::npos) << out;
            EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one object, one line
            EXPECT_EQ(out.rfind(c.summaryStart, 0), 0u) << out;
        } else {
            ASSERT_NE(first, std::string::npos) << out;
            ASSERT_NE(summary, std::string::npos) << out;
            EXPECT_LT(first, summary) << out;
        }
    }
    EXPECT_EQ(echo.stop(), "");
}

// The summary's traffic in both families: the requests the system took and every datagram
// received (an answer of another size, and one that is no reply), with 28 bytes of UDP and
// IPv4 headers a datagram or 48 of UDP and IPv6, in bits a second over the run's length.
TEST(PingTraffic, SummaryCountsWhatCrossedTheWire) {
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !ipv6LoopbackMissing().empty()) {
            ADD_FAILURE() << "IPv6 left out: " << ipv6LoopbackMissing();
            continue;
        }
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        LoopbackPeer peer(family);
        ChildProcess client(clientPath,
                            {"--json", "-c", "3", "-i", "0.01", "-W", "0.5",
                             family == AF_INET ? "127.0.0.1" : "::1", std::to_string(peer.port())});
        for (int i = 0; i < 3; ++i) {
            std::optional<Datagram> request = peer.receive(2000);
            ASSERT_TRUE(request);
            // The request and 36 bytes more: a reply still, of 100 bytes.
            std::string reply = request->bytes + std::string(36, '.');
            if (i == 0) peer.sendTo(request->fromPort, "not a reply");
            peer.sendTo(request->fromPort, reply);
        }
        ASSERT_EQ(client.waitExit(5000), 0) << client.errors();
        const char* const check = R"(import json, sys
s = json.load(open(sys.argv[1]))
h = s['header_bytes_per_datagram']
seconds = s['time_ms'] / 1000
assert s['datagrams_sent'] == 3 and s['payload_bytes_sent'] == 3 * 64, s
assert s['wire_bytes_sent'] == 3 * (64 + h), s
assert s['payload_bytes_received'] == 3 * 100 + 11 == s['bytes_received'], s
assert s['wire_bytes_received'] == 3 * 100 + 11 + 4 * h, s
for way in ('sent', 'received'):
    for kind in ('payload', 'wire'):
        want = s['%s_bytes_%s' % (kind, way)] * 8 / seconds
        got = s['%s_bits_per_s_%s' % (kind, way)]
        assert abs(got - want) <= want * 1e-3 + 0.1, (kind, way, got, want)
print(h)
)";
        EXPECT_EQ(runPython(check, client.output()), family == AF_INET ? "0\n28\n" : "0\n48\n")
            << client.output();
    }
}

}  // namespace
