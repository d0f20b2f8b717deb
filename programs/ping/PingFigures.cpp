// The summary's figures after the round trip's (PingFigures.h).
#include "PingFigures.h"

#include <cinttypes>

namespace {

const char* const percentileNames[] = {"p50", "p90", "p99", "p99.9"};
const double percentiles[] = {50, 90, 99, 99.9};
// The replies a second kovrin-echo sends one source by default (echo and STAMP modes).
const int REFLECTOR_SOURCE_LIMIT = 1000;

}  // namespace

void writeDelayVariationText(FILE* out, const RoundTripStatistics& rtt, const DelayVariation& dv) {
    fputs("interarrival jitter (RFC 3550, round trips in arrival order) ", out);
    if (dv.replies() >= 2)
        fprintf(out, "%.3f ms\n", dv.jitterMs());
    else
        fputs("n/a\n", out);
    fputs("ipdv (RFC 5481, by sequence number) ", out);
    if (dv.ipdvCount() > 0) {
        fprintf(out, "mean |ipdv| %.3f ms, min/p50/p90/p99/p99.9/max = %.3f", dv.ipdvMeanAbsMs(),
                dv.ipdvMinMs());
        for (double p : percentiles) fprintf(out, "/%.3f", dv.ipdvPercentileMs(p));
        fprintf(out, "/%.3f ms, %" PRIu64 " pairs\n", dv.ipdvMaxMs(), dv.ipdvCount());
    } else {
        fputs("n/a\n", out);
    }
    fputs("pdv (RFC 5481, round trip minus its min) p50/p90/p99/p99.9 = ", out);
    if (rtt.count() > 0)
        fprintf(out, "%.3f/%.3f/%.3f/%.3f ms\n", rtt.pdvMs(50), rtt.pdvMs(90), rtt.pdvMs(99),
                rtt.pdvMs(99.9));
    else
        fputs("n/a\n", out);
}

void writeDelayVariationJson(kovrin_programs::JsonWriter& json, const RoundTripStatistics& rtt,
                             const DelayVariation& dv) {
    if (dv.replies() >= 2)
        json.number("jitter_rfc3550_ms", dv.jitterMs(), "%.6f");
    else
        json.null("jitter_rfc3550_ms");
    json.whole("ipdv_pairs", dv.ipdvCount());
    if (dv.ipdvCount() > 0) {
        json.object("ipdv_ms")
            .number("mean_abs", dv.ipdvMeanAbsMs(), "%.6f")
            .number("min", dv.ipdvMinMs(), "%.6f");
        for (int i = 0; i < 4; ++i)
            json.number(percentileNames[i], dv.ipdvPercentileMs(percentiles[i]), "%.6f");
        json.number("max", dv.ipdvMaxMs(), "%.6f").close();
    } else {
        json.null("ipdv_ms");
    }
    if (rtt.count() > 0) {
        json.object("pdv_ms");
        for (int i = 0; i < 4; ++i)
            json.number(percentileNames[i], rtt.pdvMs(percentiles[i]), "%.6f");
        json.close();
    } else {
        json.null("pdv_ms");
    }
}

namespace {

void writeTrafficLine(FILE* out, const char* way, const WireTraffic& t, int headerBytes,
                      double seconds) {
    char payload[32], wire[32];
    fprintf(
        out,
        "traffic %s %" PRIu64 " datagrams, %" PRIu64 " bytes of payload, %" PRIu64
        " bytes on the wire: %s payload, %s on the wire\n",
        way, t.datagrams, t.bytes, t.wireBytes(headerBytes),
        formatBitsPerSecond(bitsPerSecond(t.bytes, seconds), payload, sizeof payload),
        formatBitsPerSecond(bitsPerSecond(t.wireBytes(headerBytes), seconds), wire, sizeof wire));
}

}  // namespace

WireTraffic sentTraffic(const PingTotals& t, int requestBytes) {
    WireTraffic traffic;
    traffic.datagrams = t.sent > t.sendFailures ? t.sent - t.sendFailures : 0;
    traffic.bytes = traffic.datagrams * static_cast<uint64_t>(requestBytes);
    return traffic;
}

WireTraffic receivedTraffic(const PingTotals& t) {
    WireTraffic traffic;
    traffic.datagrams = t.datagramsReceived;
    traffic.bytes = t.bytesReceived;
    return traffic;
}

void writeTrafficText(FILE* out, const PingTotals& t, int requestBytes) {
    const double seconds = t.elapsedMs / 1000;
    writeTrafficLine(out, "sent", sentTraffic(t, requestBytes), t.headerBytes, seconds);
    writeTrafficLine(out, "received", receivedTraffic(t), t.headerBytes, seconds);
}

void writeTrafficJson(kovrin_programs::JsonWriter& json, const PingTotals& t, int requestBytes) {
    const double seconds = t.elapsedMs / 1000;
    const WireTraffic sent = sentTraffic(t, requestBytes);
    const WireTraffic received = receivedTraffic(t);
    const int headers = t.headerBytes;
    json.whole("header_bytes_per_datagram", headers)
        .whole("datagrams_sent", sent.datagrams)
        .whole("payload_bytes_sent", sent.bytes)
        .whole("wire_bytes_sent", sent.wireBytes(headers))
        .whole("payload_bytes_received", received.bytes)
        .whole("wire_bytes_received", received.wireBytes(headers))
        .number("payload_bits_per_s_sent", bitsPerSecond(sent.bytes, seconds), "%.1f")
        .number("wire_bits_per_s_sent", bitsPerSecond(sent.wireBytes(headers), seconds), "%.1f")
        .number("payload_bits_per_s_received", bitsPerSecond(received.bytes, seconds), "%.1f")
        .number("wire_bits_per_s_received", bitsPerSecond(received.wireBytes(headers), seconds),
                "%.1f");
}

void writeRateLimitText(FILE* out, const LossSpread& spread, double rateAsked, uint64_t lost,
                        uint64_t known) {
    // A window held by lost requests slows a run without a schedule down to about the limit's
    // rate overall: its busiest part tells what it asked.
    const double rate = rateAsked > 0 ? rateAsked : spread.peakRate();
    if (rate <= REFLECTOR_SOURCE_LIMIT || !spread.steady(lost, known)) return;
    fprintf(out,
            "loss all through the run at %.0f requests/s: a reflector's rate limit can look like "
            "path loss (kovrin-echo answers one source %d times a second unless given --limit)\n",
            rate, REFLECTOR_SOURCE_LIMIT);
}
