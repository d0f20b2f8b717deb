// kovrin-echo's STAMP mode (see StampMode.h).
#include "StampMode.h"

namespace kovrin_echo {

int StampShared::setUp(const char* file, bool stateful, const char** reason) {
    keyFile = file;
    if (keyFile != nullptr) {
        const int result = kovrin::stamp::readKeyFile(keyFile, &key, reason);
        if (result != 0) return result;
    }
    if (stateful)
        sessions = std::make_unique<kovrin::stamp::SessionTable>(STAMP_SESSIONS,
                                                                 STAMP_SESSION_IDLE_SECONDS);
    return 0;
}

int StampShared::reloadKey(const char** reason) {
    std::string fresh;
    const int result = kovrin::stamp::readKeyFile(keyFile, &fresh, reason);
    if (result != 0) return result;
    {
        std::lock_guard<std::mutex> hold(keyLock);
        key.swap(fresh);
        keyGeneration.fetch_add(1, std::memory_order_release);
    }
    kovrin::stamp::eraseKey(&fresh);  // the key that was in use
    return 0;
}

kovrin::stamp::ReflectorOptions StampThread::reflectorOptions(const StampShared& shared,
                                                              unsigned short ownPort) {
    kovrin::stamp::ReflectorOptions options;
    options.mode = shared.key.empty() ? kovrin::stamp::Mode::unauthenticated
                                      : kovrin::stamp::Mode::authenticated;
    options.key = &shared.key;
    options.sessions = shared.sessions.get();
    options.ownPort = ownPort;
    options.canMarkDscp = true;  // each reply may carry the DSCP its sender asks for
    return options;
}

StampThread::StampThread(const StampShared& shared, unsigned short ownPort, StampCounts* counts)
    : shared_(shared), ownPort_(ownPort), counts_(counts), generation_(0) {
    takeKey();
}

// The reflector is made again over the key in use: it holds its own copy of the key's
// schedule, built once, so a datagram costs no more than it did before a reload.
void StampThread::takeKey() {
    std::lock_guard<std::mutex> hold(shared_.keyLock);
    generation_ = shared_.keyGeneration.load(std::memory_order_relaxed);
    const kovrin::stamp::ReflectorOptions options = reflectorOptions(shared_, ownPort_);
    mode_ = options.mode;
    reflector_ = std::make_unique<kovrin::stamp::Reflector>(options, &counts_->reflector);
}

size_t StampThread::answer(const kovrin::Endpoint& sender, const kovrin::ReceiveInfo& info,
                           char* datagram, size_t length, size_t capacity, int* dscp) {
    kovrin::stamp::Arrival arrival;
    arrival.timeNs = info.softwareTimeNs;
    arrival.ttl = info.hopLimit;
    arrival.trafficClass = info.trafficClass;
    arrival.truncated = info.truncated;
    auto* bytes = reinterpret_cast<uint8_t*>(datagram);
    if (kovrin::stamp::isOwnReply(bytes, length, mode_, sent_)) {
        counts_->ownReplies.store(counts_->ownReplies.load(std::memory_order_relaxed) + 1,
                                  std::memory_order_relaxed);
        return 0;
    }
    kovrin::stamp::Drop drop;
    return reflector_->answer(bytes, length, sender, arrival, bytes, capacity, &drop, dscp);
}

void StampThread::seal(void* reply) {
    auto* bytes = static_cast<uint8_t*>(reply);
    reflector_->seal(bytes);
    sent_.remember(bytes, mode_);
}

void StampTotals::add(const StampCounts& counts) {
    const kovrin::stamp::ReflectorCounts& c = counts.reflector;
    ownReplies += counts.ownReplies.load(std::memory_order_relaxed);
    reflected += c.reflected.load(std::memory_order_relaxed);
    malformed += c.malformed.load(std::memory_order_relaxed);
    badHmac += c.badHmac.load(std::memory_order_relaxed);
    reflectorPackets += c.reflectorPackets.load(std::memory_order_relaxed);
    tlvUnrecognized += c.tlvUnrecognized.load(std::memory_order_relaxed);
    tlvMalformed += c.tlvMalformed.load(std::memory_order_relaxed);
}

const StampCountField STAMP_COUNT_FIELDS[] = {
    {"reflected", "reflected", &StampTotals::reflected},
    {"malformed", "malformed", &StampTotals::malformed},
    {"bad_hmac", "bad_hmac", &StampTotals::badHmac},
    {"reflector_packets", "reflector_packet", &StampTotals::reflectorPackets},
    {"own_replies", "own_reply", &StampTotals::ownReplies},
    {"sessions_refused", "session_refused", &StampTotals::sessionsRefused},
    {"tlv_unrecognized", nullptr, &StampTotals::tlvUnrecognized},
    {"tlv_malformed", nullptr, &StampTotals::tlvMalformed},
    {"sessions", nullptr, &StampTotals::sessions},
};
const size_t STAMP_COUNT_FIELD_COUNT = sizeof STAMP_COUNT_FIELDS / sizeof STAMP_COUNT_FIELDS[0];

}  // namespace kovrin_echo
