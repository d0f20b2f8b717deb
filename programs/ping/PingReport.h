// kovrin-ping's output: the header line, a line per event (a reply, a duplicate, a late
// reply, a loss, an unreachable port, a request that could not be sent), a progress line on
// a terminal, and the summary; as text like ping's, or as JSON (one object for the run and,
// with --json-lines, one per event before it). Every write goes to standard output (or the
// stream it is re-aimed at); a failed write is remembered and ends the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "DelayVariation.h"
#include "LossSpread.h"
#include "PingOptions.h"
#include "PingStatistics.h"
#include "ProgramCommon.h"

// Corrupted: the run's token with a number it never sent, or a send time that is not the
// request's. Unrecognised: a datagram from the target that is no reply of this run.
enum class PingEventKind {
    Reply,
    Duplicate,
    Late,
    Timeout,
    PortUnreachable,
    SendFailure,
    Corrupted,
    Unrecognised
};

struct PingEvent {
    PingEventKind kind = PingEventKind::Reply;
    uint64_t seq = 0;
    int bytes = 0;          // the datagram's size (every kind that is a datagram received)
    double rttMs = 0;       // its round trip from its request's stored send time; NaN: unknown
    const char* from = "";  // the sender's address text and port
    unsigned port = 0;
};

// The counts and figures of a finished run.
struct PingTotals {
    uint64_t sent = 0;
    uint64_t received = 0;  // first replies within their time-out
    uint64_t lost = 0;      // sent - received - inFlight
    uint64_t inFlight = 0;  // sent, neither answered nor timed out when the run ended
    uint64_t duplicates = 0;
    uint64_t outOfOrder = 0;  // first replies to a request older than one already answered
    uint64_t late = 0;        // replies after their request's time-out
    uint64_t portUnreachable = 0;
    uint64_t sendFailures = 0;
    uint64_t corrupted = 0;     // the run's token, but a number or send time it never sent
    uint64_t unrecognised = 0;  // datagrams from the target that are no reply of this run
    uint64_t datagramsReceived = 0, bytesReceived = 0;  // every datagram, its whole size
    uint64_t slotsMissed = 0;  // send slots of the schedule that passed without a request
    double rateAsked = 0;      // requests a second the schedule asked (0: no schedule)
    double rateAchieved = 0;   // requests a second sent, first send to last (0: under two)
    // The clock of the round trips: "kernel" (the kernel's software stamps where they came,
    // the user clock for the rest) or "user"; how many received replies had a kernel send
    // time and a kernel receive time.
    const char* clock = "user";
    uint64_t kernelSendTimes = 0, kernelReceiveTimes = 0;
    // Datagrams this host's receive buffer dropped for want of room (SO_RXQ_OVFL): replies the
    // path delivered, counted lost all the same.
    uint64_t receiveBufferDrops = 0;
    double elapsedMs = 0;
    const RoundTripStatistics* roundTrips = nullptr;
    // RFC 3550 jitter and RFC 5481 IPDV of the first replies (none: their lines are left out)
    const DelayVariation* delayVariation = nullptr;
    // Where in the run the lost requests were sent (none: no line on a rate limit)
    const LossSpread* lossSpread = nullptr;
    // UDP and IP header bytes a datagram on the path (0: the traffic lines are left out)
    int headerBytes = 0;
    double jitterMs = 0;                        // the toolkit's, over its last 100 round trips
    uint64_t packetsSent = 0, packetsRead = 0;  // the toolkit's counts, for its bandwidths
    double sendBandwidth = 0, receiveBandwidth = 0;
};

class KOVRINnet_socketbase_c;

// Requests a second sent from the first send to the last (send times in nanoseconds): 0 for
// fewer than two sends or none of the time between them.
double achievedRate(uint64_t sent, uint64_t firstNs, uint64_t lastNs);

// The toolkit's figures of the run into totals: jitter, packets sent and read, bandwidths.
void toolkitFiguresInto(KOVRINnet_socketbase_c& statistics, PingTotals* totals);

// When every request of a run came back as port unreachable (sent > 0), writes one line to
// err naming what was tried and where the reflectors listen by default; else nothing.
void noteAllUnreachable(FILE* err, const char* address, unsigned port, bool stamp, uint64_t sent,
                        uint64_t unreachable);

// The JSON string writer of every program's report (ProgramCommon.h).
using kovrin_programs::writeJsonString;

struct IntervalFigures;  // PingIntervals.h

class PingReport {
public:
    // live: the output is a terminal (the progress line is shown).
    PingReport(const PingOptions& options, bool live);

    // The first line, before any request: the host as given, its address text, the port.
    void header(const char* address);
    void event(const PingEvent& event);
    // Rewrites the progress line (terminal, text output only).
    void progress(uint64_t sent, uint64_t received, uint64_t lost, double lastMs);
    void summary(const char* address, const PingTotals& totals);
    // One --report-every interval: a text line, or with --json-lines an object (none with
    // --json alone).
    void interval(const IntervalFigures& figures);
    // True once a write to standard output has failed.
    bool failed() const { return ferror(stdout) != 0; }
    // Aims every later write at out (nullptr: standard output, as it is at each write), so that
    // a summary standard output could not take can be written again to standard error.
    void setOutput(FILE* out) { out_ = out; }

private:
    void clearProgress();
    void timestamp();
    void flush();
    FILE* out() const { return out_ != nullptr ? out_ : stdout; }

    const PingOptions& options_;
    bool live_;
    bool shown_ = false;
    FILE* out_ = nullptr;  // nullptr: stdout, read at each write (it may be replaced)
};
