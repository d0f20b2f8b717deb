// A STAMP session-sender's replies sorted and counted (see StampReplies.h).
#include "StampReplies.h"

#include <time.h>

void writeRequest(uint32_t sequence, const kovrin::stamp::ErrorEstimate& error, uint16_t ssid,
                  kovrin::stamp::Mode mode, kovrin::stamp::Mac* mac, std::vector<uint8_t>* packet,
                  StampRequest* request) {
    kovrin::stamp::SenderFields fields;
    fields.sequence = sequence;
    fields.error = error;
    fields.ssid = ssid;
    kovrin::stamp::encodeSender(fields, mode, packet->data(), packet->size());
    request->used = true;
    request->sequence = sequence;
    struct timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    kovrin::stamp::sealSender(packet->data(), mode, before, mac);
    request->wireT1 = kovrin::stamp::toNtp(before);
    request->t1Ns = static_cast<int64_t>(before.tv_sec) * 1000000000 + before.tv_nsec;
}

bool decodeReply(const uint8_t* bytes, size_t length, const kovrin::ReceiveInfo& info,
                 kovrin::stamp::Mode mode, kovrin::stamp::Mac* mac,
                 kovrin::stamp::ReflectorPacket* reply) {
    return !info.truncated && kovrin::stamp::decodeReflector(bytes, length, mode, mac, reply) ==
                                  kovrin::stamp::Status::ok;
}

bool answersRequest(const kovrin::stamp::ReflectorPacket& reply, const StampRequest& request,
                    uint16_t ssid) {
    return request.used && request.sequence == reply.senderSequence &&
           request.wireT1 == reply.senderTimestamp && (reply.ssid == 0 || reply.ssid == ssid);
}

StampTimes replyFigures(const kovrin::stamp::ReflectorPacket& reply, int64_t t1Ns, int64_t t4Ns,
                        bool senderSynchronized, int64_t taiOffsetNs, StampFigures* figures) {
    int64_t t2 = 0, t3 = 0;
    const bool times = reflectorTimes(reply, taiOffsetNs, &t2, &t3);
    *figures = stampFigures(t1Ns, t2, t3, t4Ns, senderSynchronized, reply.error.synchronized);
    if (!times || reply.receiveTimestamp == 0 || reply.timestamp == 0) return StampTimes::missing;
    if (figures->reflectorNs < 0) return StampTimes::backwards;
    if (figures->roundTripNs < 0) return StampTimes::longerThanRoundTrip;
    return StampTimes::consistent;
}

const char* stampTimesText(StampTimes times) {
    static const char* const texts[] = {"", "T2 or T3 is no time", "T3 before T2",
                                        "the reflector's time longer than the round trip"};
    return texts[static_cast<int>(times)];  // in StampTimes' order
}

const char* stampTimesName(StampTimes times) {
    static const char* const names[] = {"consistent", "time_missing", "t3_before_t2",
                                        "reflector_longer_than_round_trip"};
    return names[static_cast<int>(times)];
}

const char* stampReplyKindName(StampReplyKind kind) {
    static const char* const names[] = {"reply", "duplicate", "late", "inconsistent",
                                        "copy"};  // in StampReplyKind's order
    return names[static_cast<int>(kind)];
}

const char* stampReplyKindMark(StampReplyKind kind) {
    if (kind == StampReplyKind::duplicate) return " (DUP!)";
    return kind == StampReplyKind::late ? " (late)" : "";
}

const char* reflectorNumberingName(ReflectorNumbering numbering) {
    static const char* const names[] = {"unknown", "stateless", "stateful"};
    return names[static_cast<int>(numbering)];
}

StampReplyKind StampReplies::sort(const kovrin::stamp::ReflectorPacket& reply, StampTimes times,
                                  StampRequest* request) {
    const bool first = request->sequence == 0;
    if (request->answered) {
        // The copy's reply: a T2 of its own (a copy of the first reply made on the way has the
        // first's). Two numbers for the two: the reflector counts; one: it copies the sender's.
        if (first && copySent_ && !copyAnswered_ && firstAnswered_ &&
            reply.receiveTimestamp != firstT2_) {
            copyAnswered_ = true;
            if (reply.sequence != firstNumber_)
                stateful_ = true;
            else
                stateless_ = true;
            return StampReplyKind::copy;
        }
        ++duplicates_;
        return StampReplyKind::duplicate;
    }
    request->answered = true;
    if (first) {
        firstAnswered_ = true;
        firstT2_ = reply.receiveTimestamp;
        firstNumber_ = reply.sequence;
    }
    if (request->expired) {
        ++late_;
        return StampReplyKind::late;
    }
    --inFlight_;
    if (order_.firstReply(reply.senderSequence)) ++outOfOrder_;
    if (times != StampTimes::consistent) {
        // Times that cannot be right make no figure, and their numbers are not taken either.
        ++inconsistent_;
        return StampReplyKind::inconsistent;
    }
    ++received_;
    number(reply.senderSequence, reply.sequence);
    return StampReplyKind::reply;
}

void StampReplies::number(uint32_t sender, uint32_t reflector) {
    if (reflector != sender) stateful_ = true;
    if (!numbered_) {
        numbered_ = true;
        lastSender_ = sender;
        lastReflector_ = reflector;
        return;
    }
    if (!fromStart_ && sender < baseSender_) return;  // answers a request before the reset
    // Reordering moves a reflector's number back by no more than the sender's went forward;
    // a count that went back further started again.
    if (sender > lastSender_ && reflector < lastReflector_ &&
        lastReflector_ - reflector > sender - lastSender_) {
        ++resets_;
        resetFrom_ = lastReflector_;
        resetTo_ = reflector;
        stateful_ = true;
        fromStart_ = false;
        baseSender_ = sender;
        baseReflector_ = reflector;
        answeredAtBase_ = answered();
    } else if (reflector < lastReflector_) {
        return;
    }
    lastSender_ = sender;
    lastReflector_ = reflector;
}

ReflectorNumbering StampReplies::numbering() const {
    if (stateful_) return ReflectorNumbering::stateful;
    return stateless_ ? ReflectorNumbering::stateless : ReflectorNumbering::unknown;
}
