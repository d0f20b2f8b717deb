// One target's requests, replies and counts (PingSession.h).
#include "PingSession.h"

#include <algorithm>
#include <cmath>

#include "PingMessage.h"

namespace {

// Twice the window and at least the configuration's leastKept (1024 for a run), a power of
// two: a reply to a request older than that is late, its request's state long gone; memory
// stays fixed however long the run.
uint64_t ringSizeFor(const PingSessionConfig& config) {
    uint64_t size = config.leastKept;
    while (size < 2 * config.window) size *= 2;
    return size;
}

}  // namespace

PingSession::PingSession(const PingSessionConfig& config, PingEventSink& sink)
    : config_(config), sink_(sink), schedule_(config.gapNs, PingSchedule::backlogFor(config.gapNs)),
      delayVariation_(ringSizeFor(config)) {
    stamp_.token = config.token;
    const uint64_t ringSize = ringSizeFor(config);
    ring_.resize(ringSize);
    ringMask_ = ringSize - 1;
}

void PingSession::start(uint64_t nowNs) { schedule_.start(nowNs); }

bool PingSession::mayStillSend() const {
    if (config_.count == 0) return true;
    return config_.countReplies ? totals_.received < config_.count : totals_.sent < config_.count;
}

bool PingSession::finished() const {
    if (config_.countReplies && config_.count > 0 && totals_.received >= config_.count) return true;
    return !mayStillSend() && inFlight_ == 0;
}

uint64_t PingSession::sendable(uint64_t nowNs, uint64_t most) {
    // Once the count is sent the schedule has ended: the slots after it are nobody's.
    if (!mayStillSend()) return 0;
    uint64_t room = 0;
    if (inFlight_ < config_.window) {
        room = config_.window - inFlight_;
        if (config_.count > 0 && !config_.countReplies)
            room = std::min(room, config_.count - totals_.sent);
        // A request still in flight keeps its slot in the ring: the next ones wait for it.
        uint64_t free = 0;
        while (free < room && free < most) {
            const Slot& next = ring_[(nextSeq_ + free) & ringMask_];
            if (next.seq != 0 && next.state == State::InFlight) break;
            ++free;
        }
        room = free;
    }
    // Asked even when the window is full, so that slots that wait too long are counted as missed.
    // A burst at most: it fits an unsigned.
    return schedule_.due(
        nowNs, static_cast<unsigned>(std::min<uint64_t>(std::min(room, most), UINT32_MAX)));
}

uint64_t PingSession::stampNext(char* request, uint64_t nowNs) {
    const uint64_t seq = nextSeq_++;
    stamp_.seq = seq;
    stamp_.sentNs = nowNs;
    stampRequest(request, stamp_);
    Slot& slot = slotOf(seq);
    slot.seq = seq;
    slot.carriedNs = nowNs;
    slot.sentNs = nowNs;
    slot.state = State::InFlight;
    slot.kernelSent = false;
    ++inFlight_;
    ++totals_.sent;
    if (firstSendNs_ == 0) firstSendNs_ = nowNs;
    lastSendNs_ = nowNs;
    lossSpread_.sent(nowNs - firstSendNs_);
    schedule_.take(1);
    return seq;
}

void PingSession::withdraw(uint64_t count) {
    for (uint64_t i = 0; i < count && nextSeq_ > 1; ++i) {
        Slot& slot = slotOf(--nextSeq_);
        if (slot.state == State::InFlight) {
            --inFlight_;
            lossSpread_.withdrawn(slot.carriedNs - firstSendNs_);
        }
        slot = Slot();
        --totals_.sent;
    }
}

PingEvent PingSession::eventOf(PingEventKind kind, uint64_t seq, int bytes) const {
    PingEvent e;
    e.kind = kind;
    e.seq = seq;
    e.bytes = bytes;
    e.from = config_.from;
    e.port = config_.port;
    return e;
}

void PingSession::settle(Slot& slot, State state) {
    slot.state = state;
    --inFlight_;
    lossSpread_.settled(slot.carriedNs - firstSendNs_, state != State::Answered);
}

void PingSession::sendFailed(uint64_t seq, bool refused) {
    Slot& slot = slotOf(seq);
    if (slot.seq != seq || slot.state != State::InFlight) return;
    PingEvent e =
        eventOf(refused ? PingEventKind::PortUnreachable : PingEventKind::SendFailure, seq, 0);
    if (refused)
        ++totals_.portUnreachable;
    else
        ++totals_.sendFailures;
    settle(slot, refused ? State::Refused : State::NotSent);
    sink_.event(e);
}

void PingSession::portUnreachable() {
    const uint64_t seq = oldestInFlight();
    ++totals_.portUnreachable;
    if (seq != 0) settle(slotOf(seq), State::Refused);
    sink_.event(eventOf(PingEventKind::PortUnreachable, seq, 0));
}

uint64_t PingSession::oldestInFlight() {
    // A slot that holds a later request means this one was settled before it was reused.
    while (oldest_ < nextSeq_ &&
           (slotOf(oldest_).seq != oldest_ || slotOf(oldest_).state != State::InFlight))
        ++oldest_;
    return oldest_ < nextSeq_ ? oldest_ : 0;
}

void PingSession::expire(uint64_t nowNs) {
    for (uint64_t seq = oldestInFlight(); seq != 0; seq = oldestInFlight()) {
        Slot& slot = slotOf(seq);
        if (nowNs < slot.sentNs || nowNs - slot.sentNs <= config_.timeoutNs) return;
        settle(slot, State::TimedOut);
        sink_.event(eventOf(PingEventKind::Timeout, seq, 0));
    }
}

uint64_t PingSession::nextWakeNs() {
    uint64_t wake = UINT64_MAX;
    const uint64_t oldest = oldestInFlight();
    if (oldest != 0) wake = slotOf(oldest).sentNs + config_.timeoutNs + 1;
    if (mayStillSend() && inFlight_ < config_.window && schedule_.nextNs() < wake)
        wake = schedule_.nextNs();
    return wake;
}

void PingSession::finish(uint64_t endNs) {
    if (mayStillSend()) schedule_.finish(endNs);
    totals_.inFlight = inFlight_;
    totals_.slotsMissed = schedule_.missed();
    totals_.lost = totals_.sent - totals_.received - inFlight_;
}

bool PingSession::sentAt(uint64_t seq, uint64_t stampNs, uint64_t nowNs) {
    Slot& slot = slotOf(seq);
    if (slot.seq != seq || slot.state != State::InFlight || stampNs < slot.carriedNs ||
        stampNs > nowNs)
        return false;
    slot.sentNs = stampNs;
    slot.kernelSent = true;
    return true;
}

void PingSession::received(const char* data, size_t stored, int length, uint64_t nowNs,
                           bool kernelTime) {
    ++totals_.datagramsReceived;
    totals_.bytesReceived += static_cast<uint64_t>(length);
    PingStamp reply;
    if (!readReplyStamp(data, static_cast<int>(stored), &reply) || reply.token != config_.token) {
        ++totals_.unrecognised;
        sink_.event(eventOf(PingEventKind::Unrecognised, 0, length));
        return;
    }
    PingEvent e = eventOf(PingEventKind::Reply, reply.seq, length);
    if (reply.seq == 0 || reply.seq >= nextSeq_) {
        // The run's token with a number it never sent.
        e.kind = PingEventKind::Corrupted;
        ++totals_.corrupted;
        sink_.event(e);
        return;
    }
    Slot& slot = slotOf(reply.seq);
    if (slot.seq != reply.seq) {
        // Older than the ring: its request was settled long ago; its send time is gone.
        e.kind = PingEventKind::Late;
        e.rttMs = NAN;
        ++totals_.late;
        sink_.event(e);
        return;
    }
    if (reply.sentNs != slot.carriedNs || slot.state == State::NotSent) {
        // Its number is the run's but the send time it carries is not the request's: the
        // datagram was changed on the way, and its time would be a made-up round trip.
        e.kind = PingEventKind::Corrupted;
        ++totals_.corrupted;
        sink_.event(e);
        return;
    }
    // A receive stamp can only precede the send stamp if the clocks were stepped between
    // them: the round trip is then taken as 0 rather than wrapped.
    const uint64_t rttNs = nowNs > slot.sentNs ? nowNs - slot.sentNs : 0;
    e.rttMs = static_cast<double>(rttNs) / 1e6;
    if (slot.state == State::InFlight && rttNs > config_.timeoutNs) {
        // Its time-out passed while the run was busy: the loss comes first.
        expire(slot.sentNs + config_.timeoutNs + 1);
    }
    switch (slot.state) {
    case State::InFlight:
        settle(slot, State::Answered);
        ++totals_.received;
        if (order_.firstReply(reply.seq)) ++totals_.outOfOrder;
        roundTrips_.add(rttNs);
        if (slot.kernelSent) ++totals_.kernelSendTimes;
        if (kernelTime) ++totals_.kernelReceiveTimes;
        delayVariation_.add(reply.seq, std::chrono::nanoseconds(rttNs));
        lastMs_ = e.rttMs;
        e.kind = PingEventKind::Reply;
        break;
    case State::TimedOut:
    case State::Refused:
        slot.state = State::LateAnswered;
        e.kind = PingEventKind::Late;
        ++totals_.late;
        break;
    default:  // Answered, LateAnswered: a further copy
        e.kind = PingEventKind::Duplicate;
        ++totals_.duplicates;
        break;
    }
    sink_.event(e);
}
