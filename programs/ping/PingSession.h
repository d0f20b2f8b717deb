// One target of kovrin-ping: its run's token, the numbers of its requests, what became of
// each, its send schedule and its counts. It does no input or output: the caller sends what
// it stamps, hands it every datagram from the target with the moment it arrived, and prints
// the events it gives to its sink. Every event is counted before it is given, and every count
// of an event has its event, so a report of the events and the totals agree.
//
// A reply is a datagram that carries the run's token and the number of a request that was
// sent; its round trip runs from that request's stored send time, never from the time the
// reply carries (which must match the stored one, or the datagram is counted as corrupted and
// not used). The first reply to a request within its time-out is received; a reply after it is
// late (once) and every further copy is a duplicate. What carries no token of the run is
// counted as not recognised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DelayVariation.h"
#include "LossSpread.h"
#include "PingMessage.h"
#include "PingReport.h"
#include "PingSchedule.h"
#include "PingStatistics.h"

// Receives the events of a session as they happen.
class PingEventSink {
public:
    virtual ~PingEventSink() = default;
    virtual void event(const PingEvent& event) = 0;
};

struct PingSessionConfig {
    uint64_t token = 0;         // the run's token, carried by each request
    uint64_t timeoutNs = 0;     // the reply time-out of each request
    uint64_t gapNs = 0;         // from one send slot to the next; 0: no schedule
    uint64_t window = 1;        // requests in flight at most
    uint64_t count = 0;         // requests to send (0: no limit)
    bool countReplies = false;  // count is of replies instead: the run ends once they came
    const char* from = "";      // the target's address text and port, for the events
    unsigned port = 0;
    // The requests whose state is kept at least (a power of two; twice the window if more):
    // the agent keeps fewer than a run does, so that a thousand targets stay small.
    uint64_t leastKept = 1024;
};

class PingSession {
public:
    PingSession(const PingSessionConfig& config, PingEventSink& sink);

    // The first send slot is at nowNs.
    void start(uint64_t nowNs);
    // The requests that may go out at nowNs, at most most: due by the schedule, room in the
    // window, left by the count. Slots that waited too long are counted as missed.
    uint64_t sendable(uint64_t nowNs, uint64_t most);
    // Writes the next request's text over the start of request (at least
    // PING_REQUEST_TEXT_MAX bytes) with send time nowNs; it counts as sent and in flight.
    // Returns its number.
    uint64_t stampNext(char* request, uint64_t nowNs);
    // The latest count stamped requests never went out (a stop came first): they are taken
    // back, as if never stamped.
    void withdraw(uint64_t count);
    // Request seq could not be sent: refused (a port-unreachable report from an earlier
    // request given to its send) or failed otherwise. It counts as lost.
    void sendFailed(uint64_t seq, bool refused);
    // The system reported the target's port unreachable: the oldest request in flight is
    // answered so.
    void portUnreachable();
    // A datagram of length bytes (its whole size) from the target arrived at nowNs; data holds
    // the first stored bytes of it (stored of them). kernelTime: nowNs is the kernel's receive
    // stamp (in the session's clock), not a reading taken after the receive.
    void received(const char* data, size_t stored, int length, uint64_t nowNs,
                  bool kernelTime = false);
    // The kernel's transmit stamp of request seq, in the session's clock: its round trip runs
    // from there instead of from the time stamped before the send. Ignored for a request no
    // longer awaited, and for a stamp before that time or after nowNs (a stamp that cannot be
    // this request's). True when taken.
    bool sentAt(uint64_t seq, uint64_t stampNs, uint64_t nowNs);
    // Every request whose time-out passed before nowNs is lost.
    void expire(uint64_t nowNs);
    // The next moment the session needs the caller: a time-out or a send slot (UINT64_MAX:
    // none; the caller waits for a datagram alone).
    uint64_t nextWakeNs();
    // Whether the run has done what it was asked (no request left to send or await).
    bool finished() const;
    // Whether a further request may still be sent (count or reply count not reached).
    bool mayStillSend() const;
    // The run ends at endNs: send slots that came due and were not used are missed.
    void finish(uint64_t endNs);

    // The counts so far (sent, received, ..., in flight, bytes); the run's figures that are not
    // counts (times, bandwidths) are the caller's.
    const PingTotals& totals() const { return totals_; }
    const RoundTripStatistics& roundTrips() const { return roundTrips_; }
    const DelayVariation& delayVariation() const { return delayVariation_; }
    const LossSpread& lossSpread() const { return lossSpread_; }
    uint64_t inFlight() const { return inFlight_; }
    uint64_t slotsMissed() const { return schedule_.missed(); }
    // The last reply's round trip in ms, -1 before the first.
    double lastMs() const { return lastMs_; }
    // Send times of the first and the latest request (0 before the first).
    uint64_t firstSendNs() const { return firstSendNs_; }
    uint64_t lastSendNs() const { return lastSendNs_; }

private:
    enum class State : uint8_t { InFlight, Answered, TimedOut, LateAnswered, Refused, NotSent };
    struct Slot {
        uint64_t seq = 0;        // 0: never used
        uint64_t carriedNs = 0;  // the send time the request carries
        uint64_t sentNs = 0;     // when it went: the kernel's stamp where one came, else carriedNs
        State state = State::InFlight;
        bool kernelSent = false;
    };
    Slot& slotOf(uint64_t seq) { return ring_[seq & ringMask_]; }
    uint64_t oldestInFlight();
    void settle(Slot& slot, State state);
    PingEvent eventOf(PingEventKind kind, uint64_t seq, int bytes) const;

    PingSessionConfig config_;
    PingEventSink& sink_;
    PingSchedule schedule_;
    PingStamp stamp_;
    std::vector<Slot> ring_;
    uint64_t ringMask_ = 0;
    uint64_t nextSeq_ = 1;  // the number of the next request
    uint64_t oldest_ = 1;   // no request below this one is in flight
    uint64_t inFlight_ = 0;
    ReplyOrder order_;
    uint64_t firstSendNs_ = 0, lastSendNs_ = 0;
    double lastMs_ = -1;
    PingTotals totals_;
    RoundTripStatistics roundTrips_;
    DelayVariation delayVariation_;
    LossSpread lossSpread_;
};
