// kovrin-ping's output (PingReport.h), as text or as JSON lines.
#include "PingReport.h"

#include <time.h>

#include <cinttypes>
#include <cmath>

#include "KOVRINnet_socketbase_c.h"
#include "PingFigures.h"
#include "PingIntervals.h"
#include "ProgramCommon.h"

namespace {

using kovrin_programs::JsonWriter;

const char* const percentileNames[] = {"p50", "p90", "p99", "p99.9"};
const double percentiles[] = {50, 90, 99, 99.9};

// The average bandwidth of one direction, or nothing while it has fewer than two messages:
// the toolkit measures it from the first message, so one message alone gives none.
bool bandwidthKnown(uint64_t packets, double bytesPerSecond) {
    return packets >= 2 && std::isfinite(bytesPerSecond);
}

}  // namespace

double achievedRate(uint64_t sent, uint64_t firstNs, uint64_t lastNs) {
    if (sent < 2 || lastNs <= firstNs) return 0;
    return static_cast<double>(sent - 1) * 1e9 / static_cast<double>(lastNs - firstNs);
}

void noteAllUnreachable(FILE* err, const char* address, unsigned port, bool stamp, uint64_t sent,
                        uint64_t unreachable) {
    if (sent == 0 || unreachable < sent) return;
    fprintf(err,
            "kovrin-ping: every request to %s port %u came back port unreachable: nothing "
            "listens there (%s)\n",
            address, port,
            stamp ? "kovrin-echo --mode stamp listens on 862 by default"
                  : "kovrin-echo listens on 7 by default, FennowServerTest on 8001");
}

void toolkitFiguresInto(KOVRINnet_socketbase_c& statistics, PingTotals* totals) {
    totals->jitterMs = statistics.getJitter();
    totals->packetsSent = statistics.getPacketsSent();
    totals->packetsRead = statistics.getPacketsRead();
    totals->sendBandwidth = statistics.getAverageSendBandwidth();
    totals->receiveBandwidth = statistics.getAverageReceiveBandwidth();
}

PingReport::PingReport(const PingOptions& options, bool live)
    : options_(options), live_(live && !options.json) {}

void PingReport::flush() { fflush(out()); }

void PingReport::timestamp() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    fprintf(out(), "[%lld.%06ld] ", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
}

void PingReport::header(const char* address) {
    if (options_.json) return;
    fprintf(out(), "PING %s (%s) port %u: %d bytes per request\n", options_.host, address,
            static_cast<unsigned>(options_.port), options_.size);
    flush();
}

void PingReport::event(const PingEvent& e) {
    if (options_.json) {
        if (!options_.jsonLines) return;
        static const char* const types[] = {"reply",     "duplicate",        "late",
                                            "timeout",   "port_unreachable", "send_failure",
                                            "corrupted", "unrecognised"};
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // Whole microseconds, as the text's -D stamp: "%.6f" of this double gives back every
        // microsecond exactly for any time before 2100.
        const long micros = now.tv_nsec / 1000;
        const double unixTime = static_cast<double>(now.tv_sec) + static_cast<double>(micros) / 1e6;
        JsonWriter json(out());
        json.object()
            .string("type", types[static_cast<int>(e.kind)])
            .whole("seq", e.seq)
            .number("unix_time", unixTime, "%.6f");
        const bool reply = e.kind == PingEventKind::Reply || e.kind == PingEventKind::Duplicate ||
                           e.kind == PingEventKind::Late;
        if (reply || e.kind == PingEventKind::Corrupted || e.kind == PingEventKind::Unrecognised)
            json.whole("bytes", e.bytes).string("from", e.from).whole("port", e.port);
        if (reply) json.number("rtt_ms", e.rttMs, "%.6f");
        json.endVersionedLine();
        flush();
        return;
    }
    if (options_.quiet && e.kind != PingEventKind::SendFailure) return;
    if (e.kind == PingEventKind::Unrecognised && !options_.verbose) return;
    clearProgress();
    if (options_.timestamps) timestamp();
    switch (e.kind) {
    case PingEventKind::Reply:
    case PingEventKind::Duplicate:
    case PingEventKind::Late:
        fprintf(out(), "%d bytes from %s port %u: seq=%" PRIu64, e.bytes, e.from, e.port, e.seq);
        // A late reply to a request older than the kept states has no send time to go by.
        if (std::isfinite(e.rttMs)) fprintf(out(), " time=%.3f ms", e.rttMs);
        fprintf(out(), "%s\n",
                e.kind == PingEventKind::Duplicate ? " (DUP!)"
                : e.kind == PingEventKind::Late    ? " (late)"
                                                   : "");
        break;
    case PingEventKind::Corrupted:
        fprintf(out(), "%d bytes from %s port %u: seq=%" PRIu64 " corrupted (not as sent)\n",
                e.bytes, e.from, e.port, e.seq);
        break;
    case PingEventKind::Unrecognised:
        fprintf(out(), "%d bytes from %s port %u: not a reply of this run\n", e.bytes, e.from,
                e.port);
        break;
    case PingEventKind::Timeout:
        fprintf(out(), "Request timeout for seq=%" PRIu64 "\n", e.seq);
        break;
    case PingEventKind::PortUnreachable:
        fprintf(out(), "From %s port %u: seq=%" PRIu64 " port unreachable\n", e.from, e.port,
                e.seq);
        break;
    case PingEventKind::SendFailure:
        fprintf(out(), "kovrin-ping: request seq=%" PRIu64 " could not be sent\n", e.seq);
        break;
    }
    flush();
}

void PingReport::progress(uint64_t sent, uint64_t received, uint64_t lost, double lastMs) {
    if (!live_) return;
    fprintf(out(), "\r\033[K%" PRIu64 " sent, %" PRIu64 " received, %" PRIu64 " lost", sent,
            received, lost);
    if (lastMs >= 0) fprintf(out(), ", last %.3f ms", lastMs);
    shown_ = true;
    flush();
}

void PingReport::clearProgress() {
    if (!shown_) return;
    fprintf(out(), "\r\033[K");
    shown_ = false;
}

void PingReport::interval(const IntervalFigures& figures) {
    if (options_.json && !options_.jsonLines) return;
    clearProgress();
    writeInterval(out(), figures, options_.json);
    flush();
}

void PingReport::summary(const char* address, const PingTotals& t) {
    // Of the requests whose fate is known: those still in flight at the end are neither.
    const uint64_t settled = t.sent - t.inFlight;
    const double lossPercent =
        settled > 0 ? 100.0 * static_cast<double>(t.lost) / static_cast<double>(settled) : 0.0;
    const RoundTripStatistics& rtt = *t.roundTrips;
    const bool sentKnown = bandwidthKnown(t.packetsSent, t.sendBandwidth);
    const bool receivedKnown = bandwidthKnown(t.packetsRead, t.receiveBandwidth);
    if (options_.json) {
        JsonWriter json(out());
        json.object()
            .string("type", "summary")
            .string("host", options_.host)
            .string("address", address)
            .whole("port", static_cast<unsigned>(options_.port))
            .whole("size", options_.size)
            .whole("window", options_.window)
            .number("interval_s", options_.interval, "%.6f")
            .number("timeout_s", options_.timeout, "%.6f")
            .whole("sent", t.sent)
            .whole("received", t.received)
            .whole("lost", t.lost)
            .number("loss_percent", lossPercent, "%.3f")
            .whole("duplicates", t.duplicates)
            .whole("out_of_order", t.outOfOrder)
            .whole("late", t.late)
            .whole("port_unreachable", t.portUnreachable)
            .whole("send_failures", t.sendFailures)
            .number("time_ms", t.elapsedMs, "%.3f")
            .whole("in_flight", t.inFlight)
            .whole("corrupted", t.corrupted)
            .whole("unrecognised", t.unrecognised)
            .whole("datagrams_received", t.datagramsReceived)
            .whole("bytes_received", t.bytesReceived)
            .number("rate_asked_per_s", t.rateAsked > 0 ? t.rateAsked : NAN, "%.3f")
            .number("rate_achieved_per_s", t.rateAchieved > 0 ? t.rateAchieved : NAN, "%.3f")
            .whole("slots_missed", t.slotsMissed)
            .string("clock", t.clock)
            .whole("kernel_send_times", t.kernelSendTimes)
            .whole("kernel_receive_times", t.kernelReceiveTimes)
            .whole("receive_buffer_drops", t.receiveBufferDrops);
        if (rtt.count() > 0) {
            json.object("rtt_ms")
                .number("min", rtt.minMs(), "%.6f")
                .number("mean", rtt.meanMs(), "%.6f")
                .number("stddev", rtt.stddevMs(), "%.6f")
                .number("max", rtt.maxMs(), "%.6f");
            for (int i = 0; i < 4; ++i)
                json.number(percentileNames[i], rtt.percentileMs(percentiles[i]), "%.6f");
            json.close().number("jitter_last_100_ms", t.jitterMs, "%.6f");
        } else {
            json.null("rtt_ms").null("jitter_last_100_ms");
        }
        json.number("percentile_error_percent", RoundTripStatistics::PERCENTILE_ERROR_PERCENT,
                    "%.4f")
            .number("bandwidth_sent_bytes_per_s", sentKnown ? t.sendBandwidth : NAN, "%.1f")
            .number("bandwidth_received_bytes_per_s", receivedKnown ? t.receiveBandwidth : NAN,
                    "%.1f");
        if (t.delayVariation != nullptr) writeDelayVariationJson(json, rtt, *t.delayVariation);
        if (t.headerBytes > 0) writeTrafficJson(json, t, options_.size);
        json.endVersionedLine();
        flush();
        return;
    }
    clearProgress();
    fprintf(out(), "--- %s port %u statistics ---\n", options_.host,
            static_cast<unsigned>(options_.port));
    fprintf(out(),
            "%" PRIu64 " sent, %" PRIu64 " received, %" PRIu64 " lost (%.1f%% loss), %" PRIu64
            " in flight, time %.0f ms\n",
            t.sent, t.received, t.lost, lossPercent, t.inFlight, t.elapsedMs);
    fprintf(out(),
            "%" PRIu64 " duplicates, %" PRIu64 " out of order, %" PRIu64 " late, %" PRIu64
            " port unreachable, %" PRIu64 " could not be sent, %" PRIu64 " corrupted, %" PRIu64
            " not recognised\n",
            t.duplicates, t.outOfOrder, t.late, t.portUnreachable, t.sendFailures, t.corrupted,
            t.unrecognised);
    if (t.rateAsked > 0) {
        fprintf(out(), "schedule %.1f requests/s asked, ", t.rateAsked);
        if (t.rateAchieved > 0)
            fprintf(out(), "%.1f sent", t.rateAchieved);
        else
            fprintf(out(), "n/a sent");  // fewer than two requests
        fprintf(out(), ", %" PRIu64 " slots missed\n", t.slotsMissed);
    }
    // Which clock took each round trip: the kernel's stamps, or the user clock for the rest.
    fprintf(out(),
            "clock %s: %" PRIu64 " of %" PRIu64 " round trips with the kernel's send time, %" PRIu64
            " with its receive time, the rest on the user clock\n",
            t.clock, t.kernelSendTimes, rtt.count(), t.kernelReceiveTimes);
    if (t.receiveBufferDrops > 0)
        fprintf(out(),
                "%" PRIu64 " datagrams dropped by this host's receive buffer (counted lost)\n",
                t.receiveBufferDrops);
    // A steady loss at a rate above what a reflector gives one source by default is what its
    // limit makes: said here, so that it is not taken for the path's.
    if (t.lossSpread != nullptr)
        writeRateLimitText(out(), *t.lossSpread, t.rateAsked, t.lost, t.sent - t.inFlight);
    if (rtt.count() > 0) {
        fprintf(out(), "round trip min/mean/stddev/max = %.3f/%.3f/%.3f/%.3f ms\n", rtt.minMs(),
                rtt.meanMs(), rtt.stddevMs(), rtt.maxMs());
        fprintf(out(), "round trip p50/p90/p99/p99.9 = %.3f/%.3f/%.3f/%.3f ms (within %.1f %%)\n",
                rtt.percentileMs(50), rtt.percentileMs(90), rtt.percentileMs(99),
                rtt.percentileMs(99.9), RoundTripStatistics::PERCENTILE_ERROR_PERCENT);
        // Not finite when no one sequence of replies gives it (several threads).
        if (std::isfinite(t.jitterMs))
            fprintf(out(), "jitter over the last 100 round trips %.3f ms\n", t.jitterMs);
        else
            fprintf(out(), "jitter over the last 100 round trips n/a\n");
    } else {
        fprintf(out(), "round trip min/mean/stddev/max = n/a\n");
        fprintf(out(), "round trip p50/p90/p99/p99.9 = n/a\n");
        fprintf(out(), "jitter over the last 100 round trips n/a\n");
    }
    fprintf(out(), "bandwidth sent ");
    if (sentKnown)
        fprintf(out(), "%.1f B/s", t.sendBandwidth);
    else
        fprintf(out(), "n/a");
    fprintf(out(), ", received ");
    if (receivedKnown)
        fprintf(out(), "%.1f B/s", t.receiveBandwidth);
    else
        fprintf(out(), "n/a");
    fprintf(out(), "\n");
    if (t.delayVariation != nullptr) writeDelayVariationText(out(), rtt, *t.delayVariation);
    if (t.headerBytes > 0) writeTrafficText(out(), t, options_.size);
    flush();
}
