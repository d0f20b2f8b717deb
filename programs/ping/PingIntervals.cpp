// kovrin-ping's intervals (PingIntervals.h): their counters and their lines.
#include "PingIntervals.h"

#include <cinttypes>
#include <cmath>

#include "JsonWriter.h"
#include "ProgramCommon.h"

PingIntervals::PingIntervals(uint64_t everyNs, int requestBytes, bool ipv4)
    : everyNs_(everyNs > 0 ? everyNs : 1), requestBytes_(requestBytes), nextNs_(everyNs_) {
    current_.headerBytes = closed_.headerBytes = udpIpHeaderBytes(ipv4);
}

void PingIntervals::event(const PingEvent& e) {
    switch (e.kind) {
    case PingEventKind::Reply:
        ++current_.received;
        if (std::isfinite(e.rttMs) && e.rttMs >= 0)
            roundTrips_[counting_].add(static_cast<uint64_t>(std::llround(e.rttMs * 1e6)));
        break;
    case PingEventKind::Duplicate:
        ++current_.duplicates;
        break;
    case PingEventKind::Late:
        ++current_.late;
        break;
    case PingEventKind::Timeout:
        ++current_.lost;
        break;
    case PingEventKind::PortUnreachable:
        if (e.seq != 0) ++current_.lost;  // a report that found no request ends none
        break;
    case PingEventKind::SendFailure:
        ++current_.lost;
        ++notSent_;
        break;
    case PingEventKind::Corrupted:
    case PingEventKind::Unrecognised:
        break;
    }
    if (e.bytes > 0) current_.in.add(static_cast<uint64_t>(e.bytes));
}

bool PingIntervals::close(uint64_t nowNs, bool final, uint64_t sentTotal, double jitterMs) {
    uint64_t endNs = nowNs;
    if (!final) {
        if (nowNs < nextNs_) return false;
        // Intervals that passed while the run could not report are one, up to the last boundary.
        endNs = nextNs_ + (nowNs - nextNs_) / everyNs_ * everyNs_;
    } else if (nowNs <= startNs_) {
        return false;
    }
    closed_ = current_;
    closed_.startS = static_cast<double>(startNs_) / 1e9;
    closed_.endS = static_cast<double>(endNs) / 1e9;
    closed_.sent = sentTotal - sentAtStart_;
    const uint64_t taken = closed_.sent > notSent_ ? closed_.sent - notSent_ : 0;
    closed_.out.datagrams = taken;
    closed_.out.bytes = taken * static_cast<uint64_t>(requestBytes_);
    closed_.jitterMs = jitterMs;
    closed_.roundTrips = &roundTrips_[counting_];

    counting_ = 1 - counting_;
    roundTrips_[counting_].clear();
    current_ = IntervalFigures();
    current_.headerBytes = closed_.headerBytes;
    startNs_ = endNs;
    nextNs_ = endNs + everyNs_;
    sentAtStart_ = sentTotal;
    notSent_ = 0;
    return true;
}

void writeInterval(FILE* out, const IntervalFigures& f, bool json) {
    const double seconds = f.endS - f.startS;
    const uint64_t settled = f.received + f.lost;
    const double lossPercent =
        settled > 0 ? 100.0 * static_cast<double>(f.lost) / static_cast<double>(settled) : 0;
    const RoundTripStatistics* rtt = f.roundTrips;
    const bool haveRtt = rtt != nullptr && rtt->count() > 0;
    const double outWire = bitsPerSecond(f.out.wireBytes(f.headerBytes), seconds);
    const double inWire = bitsPerSecond(f.in.wireBytes(f.headerBytes), seconds);
    if (json) {
        kovrin_programs::JsonWriter record(out);
        record.object()
            .string("type", "interval")
            .number("start_s", f.startS, "%.6f")
            .number("end_s", f.endS, "%.6f")
            .whole("sent", f.sent)
            .whole("received", f.received)
            .whole("lost", f.lost)
            .number("loss_percent", lossPercent, "%.3f")
            .whole("duplicates", f.duplicates)
            .whole("late", f.late);
        if (haveRtt)
            record.object("rtt_ms")
                .number("min", rtt->minMs(), "%.6f")
                .number("mean", rtt->meanMs(), "%.6f")
                .number("stddev", rtt->stddevMs(), "%.6f")
                .number("max", rtt->maxMs(), "%.6f")
                .number("p50", rtt->percentileMs(50), "%.6f")
                .number("p90", rtt->percentileMs(90), "%.6f")
                .number("p99", rtt->percentileMs(99), "%.6f")
                .close();
        else
            record.null("rtt_ms");
        if (f.jitterMs >= 0)
            record.number("jitter_rfc3550_ms", f.jitterMs, "%.6f");
        else
            record.null("jitter_rfc3550_ms");
        record.whole("datagrams_sent", f.out.datagrams)
            .whole("payload_bytes_sent", f.out.bytes)
            .whole("wire_bytes_sent", f.out.wireBytes(f.headerBytes))
            .whole("datagrams_received", f.in.datagrams)
            .whole("payload_bytes_received", f.in.bytes)
            .whole("wire_bytes_received", f.in.wireBytes(f.headerBytes))
            .number("payload_bits_per_s_sent", bitsPerSecond(f.out.bytes, seconds), "%.1f")
            .number("wire_bits_per_s_sent", outWire, "%.1f")
            .number("payload_bits_per_s_received", bitsPerSecond(f.in.bytes, seconds), "%.1f")
            .number("wire_bits_per_s_received", inWire, "%.1f")
            .endVersionedLine();
        return;
    }
    fprintf(out,
            "interval %.3f-%.3f s: %" PRIu64 " sent, %" PRIu64 " received, %" PRIu64
            " lost (%.1f%% loss), %" PRIu64 " duplicates, %" PRIu64 " late, ",
            f.startS, f.endS, f.sent, f.received, f.lost, lossPercent, f.duplicates, f.late);
    if (haveRtt)
        fprintf(out, "rtt min/mean/max = %.3f/%.3f/%.3f ms, ", rtt->minMs(), rtt->meanMs(),
                rtt->maxMs());
    else
        fputs("rtt n/a, ", out);
    if (f.jitterMs >= 0)
        fprintf(out, "jitter %.3f ms, ", f.jitterMs);
    else
        fputs("jitter n/a, ", out);
    char sent[32], received[32];
    fprintf(out, "on the wire %s sent, %s received\n",
            formatBitsPerSecond(outWire, sent, sizeof sent),
            formatBitsPerSecond(inWire, received, sizeof received));
}
