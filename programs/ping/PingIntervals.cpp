// kovrin-ping's intervals (PingIntervals.h): their counters and their lines.
#include "PingIntervals.h"

#include <cinttypes>
#include <cmath>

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
        fprintf(out,
                R"({"type":"interval","start_s":%.6f,"end_s":%.6f,"sent":%)" PRIu64
                R"(,"received":%)" PRIu64 R"(,"lost":%)" PRIu64
                R"(,"loss_percent":%.3f,"duplicates":%)" PRIu64 R"(,"late":%)" PRIu64
                R"(,"rtt_ms":)",
                f.startS, f.endS, f.sent, f.received, f.lost, lossPercent, f.duplicates, f.late);
        if (haveRtt)
            fprintf(out,
                    R"({"min":%.6f,"mean":%.6f,"stddev":%.6f,"max":%.6f,"p50":%.6f,)"
                    R"("p90":%.6f,"p99":%.6f})",
                    rtt->minMs(), rtt->meanMs(), rtt->stddevMs(), rtt->maxMs(),
                    rtt->percentileMs(50), rtt->percentileMs(90), rtt->percentileMs(99));
        else
            fputs("null", out);
        fputs(R"(,"jitter_rfc3550_ms":)", out);
        if (f.jitterMs >= 0)
            fprintf(out, "%.6f", f.jitterMs);
        else
            fputs("null", out);
        fprintf(out,
                R"(,"datagrams_sent":%)" PRIu64 R"(,"payload_bytes_sent":%)" PRIu64
                R"(,"wire_bytes_sent":%)" PRIu64 R"(,"datagrams_received":%)" PRIu64
                R"(,"payload_bytes_received":%)" PRIu64 R"(,"wire_bytes_received":%)" PRIu64
                R"(,"payload_bits_per_s_sent":%.1f,"wire_bits_per_s_sent":%.1f)"
                R"(,"payload_bits_per_s_received":%.1f,"wire_bits_per_s_received":%.1f)",
                f.out.datagrams, f.out.bytes, f.out.wireBytes(f.headerBytes), f.in.datagrams,
                f.in.bytes, f.in.wireBytes(f.headerBytes), bitsPerSecond(f.out.bytes, seconds),
                outWire, bitsPerSecond(f.in.bytes, seconds), inWire);
        kovrin_programs::endJsonRecord(out);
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
