// What a STAMP session-sender (kovrin-ping --stamp, the agent's STAMP targets) does with each
// reply it decodes, in one place: whether it answers one of the session's requests, whether its
// times can be right, and whether it is the first reply to it, a duplicate, late or the answer
// to the first request's copy, with the counts those make, the requests still in flight, what
// the reflector's own numbers say (stateful or stateless, its resets) and the loss by direction
// they give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PingStatistics.h"
#include "StampPing.h"
#include "kovrin/metadata.h"
#include "kovrin/stamp.h"
#include "kovrin/stamp_mac.h"

// What a session-sender keeps of one request until its slot of the ring is reused.
struct StampRequest {
    bool used = false;
    uint32_t sequence = 0;
    uint64_t wireT1 = 0;  // T1 as the packet carries it (the reflector copies it back)
    int64_t t1Ns = 0;     // T1, nanoseconds since the Epoch
    bool answered = false;
    bool expired = false;  // timed out, or never sent
};

// Writes request sequence's session-sender packet into packet (its whole size, checked by the
// caller; error: this host's error estimate, ssid: the session's), sealed with the system
// clock's time now as T1, and notes in request (reset by the caller) its number and T1.
void writeRequest(uint32_t sequence, const kovrin::stamp::ErrorEstimate& error, uint16_t ssid,
                  kovrin::stamp::Mode mode, kovrin::stamp::Mac* mac, std::vector<uint8_t>* packet,
                  StampRequest* request);

// Starts the request numbered sequence in slot, its place in the ring: every field of Request
// reset, then the packet written and the request noted as writeRequest does.
template <class Request>
Request& startRequest(Request* slot, uint32_t sequence, const kovrin::stamp::ErrorEstimate& error,
                      uint16_t ssid, kovrin::stamp::Mode mode, kovrin::stamp::Mac* mac,
                      std::vector<uint8_t>* packet) {
    *slot = Request();
    writeRequest(sequence, error, ssid, mode, mac, packet, slot);
    return *slot;
}

// Decodes a datagram of length bytes, received as info says, into reply: false when it was cut
// to the buffer or is no session-reflector packet of mode (its HMAC checked with mac).
bool decodeReply(const uint8_t* bytes, size_t length, const kovrin::ReceiveInfo& info,
                 kovrin::stamp::Mode mode, kovrin::stamp::Mac* mac,
                 kovrin::stamp::ReflectorPacket* reply);

// True when reply answers request: a request sent with its number and T1, and the session's
// ssid unless the reflector carries none.
bool answersRequest(const kovrin::stamp::ReflectorPacket& reply, const StampRequest& request,
                    uint16_t ssid);

// Whether a reply's times can be right, whatever the two clocks read: T2 and T3 are times
// (neither all zeros, a PTP nanoseconds field below 10^9), T3 is not before T2, and the
// reflector's time T3 - T2 is not longer than the round trip T4 - T1 it lies within.
enum class StampTimes { consistent, missing, backwards, longerThanRoundTrip };

// Why the times cannot be right, for the text lines ("" when they can): "T2 or T3 is no time",
// "T3 before T2", "the reflector's time longer than the round trip".
const char* stampTimesText(StampTimes times);
// The same for the JSON lines: "time_missing", "t3_before_t2",
// "reflector_longer_than_round_trip" ("consistent" when they can be right).
const char* stampTimesName(StampTimes times);

// The figures of reply to a request sent at t1Ns, received at t4Ns (nanoseconds since the
// Epoch) into *figures: T2 and T3 brought to this host's UTC clock with taiOffsetNs
// (reflectorTimes), synchronised when this host (senderSynchronized) and the reflector both
// are. Returns whether those times can be right.
StampTimes replyFigures(const kovrin::stamp::ReflectorPacket& reply, int64_t t1Ns, int64_t t4Ns,
                        bool senderSynchronized, int64_t taiOffsetNs, StampFigures* figures);

// reply: a first reply whose times can be right (its figures count); inconsistent: a first reply
// whose times cannot be (counted apart, in no figure); copy: the reply to the first request's
// copy (see StampReplies::copySent).
enum class StampReplyKind { reply, duplicate, late, inconsistent, copy };

// The kind's name in the event lines: "reply", "duplicate", "late", "inconsistent" or "copy".
const char* stampReplyKindName(StampReplyKind kind);
// The mark a text line of the kind ends with: " (DUP!)", " (late)", or "" for the others.
const char* stampReplyKindMark(StampReplyKind kind);

// What the reflector's sequence numbers showed: unknown (nothing yet told), stateless (its
// numbers are the sender's, shown by the two copies of the first request answered with one
// number), stateful (a number of its own: it counts what it received).
enum class ReflectorNumbering { unknown, stateless, stateful };

// "unknown", "stateless" or "stateful".
const char* reflectorNumberingName(ReflectorNumbering numbering);

// Loss told apart by direction from a stateful reflector's count of what it received: between
// the reply its count starts from (the session's start, or the first reply after its last reset)
// and the reply it numbered highest (sender's number S, its own R), the requests the sender sent
// less those the reflector counted were lost on the way out, and the other losses there on the
// way back; losses outside that span are unattributed, and so is every loss unless the
// reflector is known to be stateful (known false).
struct DirectionalLoss {
    bool known = false;
    uint64_t out = 0, back = 0, unattributed = 0;
};

// The counts of a session's requests and the replies to them. Allocates nothing.
//
// The first request (number 0) goes out twice, back to back, so that the sender can tell the
// reflector's kind without leaving RFC 8762's numbering (from 0, one more a request): a stateful
// reflector counts the copy, so it answers the two with two numbers and every later request
// with a number one above the sender's while nothing is lost on the way out; a stateless one
// answers both copies with 0. A reflector's number that goes back by more than the sender's
// went forward is a reset of its count (a restart, a session it dropped): counted, and the
// loss by direction starts again from that reply.
class StampReplies {
public:
    // A request has gone out and awaits its reply.
    void awaiting() { ++inFlight_; }
    // A request in flight is no longer awaited (timed out, or lost to an unreachable port).
    void expired() { --inFlight_; }
    // The first request's copy went out, right after it.
    void copySent() { copySent_ = true; }
    // Sorts reply, which answers request (answersRequest), its times as replyFigures found them:
    // a duplicate when request is already answered (but the first request's copy: its reply
    // has a T2 of its own), late when it expired, else its first reply, inconsistent when its
    // times cannot be right. A first reply with right times also tells the reflector's
    // numbering. Marks request answered.
    StampReplyKind sort(const kovrin::stamp::ReflectorPacket& reply, StampTimes times,
                        StampRequest* request);

    // First replies within their time-out: with times that can be right (received), and with
    // times that cannot be (inconsistent).
    uint64_t received() const { return received_; }
    uint64_t inconsistent() const { return inconsistent_; }
    uint64_t duplicates() const { return duplicates_; }
    uint64_t late() const { return late_; }
    uint64_t outOfOrder() const { return outOfOrder_; }
    uint64_t inFlight() const { return inFlight_; }  // sent, neither answered nor expired
    // Requests answered: first replies, with right times or not.
    uint64_t answered() const { return received_ + inconsistent_; }
    ReflectorNumbering numbering() const;
    uint64_t resets() const { return resets_; }
    // The reflector's number before its last reset and the one it started again from.
    uint32_t resetFrom() const { return resetFrom_; }
    uint32_t resetTo() const { return resetTo_; }
    // The sender's number of the first reply the reflector numbered highest since its count
    // started (the later of equal ones).
    uint32_t lastSender() const { return lastSender_; }
    // The loss by direction of lost requests, the session's requests as ring holds them (for
    // the first replies to requests numbered above lastSender(), which are recent enough to be
    // there).
    template <class Request>
    DirectionalLoss lossByDirection(uint64_t lost, const std::vector<Request>& ring) const;

private:
    void number(uint32_t sender, uint32_t reflector);

    uint64_t received_ = 0, inconsistent_ = 0, duplicates_ = 0, late_ = 0, outOfOrder_ = 0,
             inFlight_ = 0;
    ReplyOrder order_;
    bool copySent_ = false, copyAnswered_ = false;
    bool firstAnswered_ = false;  // the first request's first reply came: its T2 and number
    uint64_t firstT2_ = 0;
    uint32_t firstNumber_ = 0;
    bool stateful_ = false, stateless_ = false;
    // The reflector's count: from the session's start, or from the base reply (the first after
    // its last reset; answeredAtBase_ first replies then, the base among them); the reply it
    // numbered highest since.
    bool numbered_ = false, fromStart_ = true;
    uint32_t baseSender_ = 0, baseReflector_ = 0;
    uint64_t answeredAtBase_ = 0;
    uint32_t lastSender_ = 0, lastReflector_ = 0;
    uint64_t resets_ = 0;
    uint32_t resetFrom_ = 0, resetTo_ = 0;
};

// First replies in ring (requests as StampRequest has them) to requests numbered above sequence.
template <class Request>
uint64_t firstRepliesAfter(const std::vector<Request>& ring, uint32_t sequence) {
    uint64_t later = 0;
    for (const Request& r : ring)
        if (r.used && r.answered && !r.expired && r.sequence > sequence) ++later;
    return later;
}

template <class Request>
DirectionalLoss StampReplies::lossByDirection(uint64_t lost,
                                              const std::vector<Request>& ring) const {
    DirectionalLoss loss;
    loss.unattributed = lost;
    if (numbering() != ReflectorNumbering::stateful || !numbered_) return loss;
    loss.known = true;
    // The span (base, last]: the requests sent in it, the datagrams of them the reflector
    // counted (from the start: the copy too, once a request after the first was answered) and
    // the first replies to them.
    uint64_t sent = 0, counted = 0, requests = 0, answeredBefore = 0;
    if (fromStart_) {
        requests = uint64_t{lastSender_} + 1;
        sent = requests + (copySent_ && lastSender_ > 0 ? 1 : 0);
        counted = uint64_t{lastReflector_} + 1;
    } else {
        requests = sent = uint64_t{lastSender_} - baseSender_;
        counted = uint64_t{lastReflector_} - baseReflector_;
        answeredBefore = answeredAtBase_;
    }
    const uint64_t taken = firstRepliesAfter(ring, lastSender_) + answeredBefore;
    uint64_t answeredIn = answered() > taken ? answered() - taken : 0;
    if (answeredIn > requests) answeredIn = requests;
    uint64_t lostIn = requests - answeredIn;
    if (lostIn > lost) lostIn = lost;
    loss.out = sent > counted ? sent - counted : 0;
    if (loss.out > lostIn) loss.out = lostIn;
    loss.back = lostIn - loss.out;
    loss.unattributed = lost - lostIn;
    return loss;
}
