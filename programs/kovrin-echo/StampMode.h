// kovrin-echo's STAMP mode: what the threads share (the key of authenticated mode, re-read
// on a hang-up, and the session table of a stateful reflector) and each thread's part: its
// reflector, fed with each datagram's sender and what the kernel said of it (receive time,
// TTL, TOS), the reply built over the datagram and its T3 stamped just before the send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kovrin/endpoint.h"
#include "kovrin/metadata.h"
#include "kovrin/stamp_reflector.h"

namespace kovrin_echo {

// Sessions a stateful reflector keeps at most, and the seconds after which an unused one ends.
const size_t STAMP_SESSIONS = 65536;
const int STAMP_SESSION_IDLE_SECONDS = 300;

// What the socket must give with each datagram in STAMP mode (kovrin::ReceiveInfoKind).
const unsigned STAMP_RECEIVE_INFO =
    kovrin::kReceiveTimestamp | kovrin::kReceiveHopLimit | kovrin::kReceiveTrafficClass;

struct StampShared {
    const char* keyFile = nullptr;  // authenticated mode's key file; null: unauthenticated
    std::string key;                // its key, under keyLock once the threads run
    mutable std::mutex keyLock;
    std::atomic<unsigned> keyGeneration{0};  // one more each time the key is replaced
    std::unique_ptr<kovrin::stamp::SessionTable> sessions;  // null: stateless

    StampShared() = default;
    StampShared(const StampShared&) = delete;
    StampShared& operator=(const StampShared&) = delete;
    ~StampShared() { kovrin::stamp::eraseKey(&key); }

    // Reads the key from keyFile (null: unauthenticated) and makes the session table when
    // stateful. 0, or a negative error number with what went wrong (static text, never the
    // key) in *reason.
    int setUp(const char* keyFile, bool stateful, const char** reason);
    // Reads the key file again: its key replaces the one in use, which the threads take
    // before the next datagram each answers. 0, or as setUp with the key in use kept.
    int reloadKey(const char** reason);
    // Sessions started since the reflector started, and new ones its full table refused.
    unsigned long long sessionsStarted() const { return sessions ? sessions->started() : 0; }
    unsigned long long sessionsRefused() const { return sessions ? sessions->refused() : 0; }
};

// What one thread's STAMP mode counted: its reflector's counts, and the requests it refused
// as the start of a reply it sent itself (kovrin::stamp::isOwnReply). Written by its thread
// only, read from any.
struct StampCounts {
    kovrin::stamp::ReflectorCounts reflector;
    std::atomic<uint64_t> ownReplies{0};
};

// One thread's STAMP reflector, for a socket bound to ownPort, counting into counts.
class StampThread {
public:
    StampThread(const StampShared& shared, unsigned short ownPort, StampCounts* counts);
    StampThread(const StampThread&) = delete;
    StampThread& operator=(const StampThread&) = delete;

    // Takes the shared key when it was replaced since this thread last took it: call it
    // before a batch is answered, never between an answer and its seal.
    void followKey() {
        if (shared_.keyGeneration.load(std::memory_order_acquire) != generation_) takeKey();
    }

    // Builds the reply to the datagram from sender, received with info, over the datagram
    // itself (capacity bytes of room) and returns its length, or 0 when it is not answered
    // (counted). A datagram that is the start of one of this thread's own recent replies
    // is not answered. *dscp: the DSCP the reply is to be sent with (its Class of Service
    // TLV asked for it), or -1 for the socket's own.
    size_t answer(const kovrin::Endpoint& sender, const kovrin::ReceiveInfo& info, char* datagram,
                  size_t length, size_t capacity, int* dscp);
    // Stamps T3 (and the HMAC) into a reply that answer built, just before it is sent, and
    // remembers its T3.
    void seal(void* reply);

private:
    static kovrin::stamp::ReflectorOptions reflectorOptions(const StampShared& shared,
                                                            unsigned short ownPort);
    void takeKey();

    const StampShared& shared_;
    unsigned short ownPort_;
    StampCounts* counts_;
    unsigned generation_;
    kovrin::stamp::Mode mode_ = kovrin::stamp::Mode::unauthenticated;
    std::unique_ptr<kovrin::stamp::Reflector> reflector_;
    kovrin::stamp::RecentTransmits sent_;
};

// The STAMP counts of a reflector's threads together, and of its session table.
struct StampTotals {
    unsigned long long reflected = 0, malformed = 0, badHmac = 0, reflectorPackets = 0,
                       ownReplies = 0, sessionsRefused = 0, tlvUnrecognized = 0, tlvMalformed = 0,
                       sessions = 0;
    // Adds one thread's counts (safe while the thread runs).
    void add(const StampCounts& counts);
};

// The STAMP counts as the totals line, its JSON and the metrics name them, in their order:
// the key (stamp_KEY in the totals line, KEY in the JSON "stamp" object) and, for a count of
// test packets, its result label of kovrin_echo_stamp_packets_total (null: none).
struct StampCountField {
    const char* key;
    const char* result;
    unsigned long long StampTotals::*value;
};
extern const StampCountField STAMP_COUNT_FIELDS[];
extern const size_t STAMP_COUNT_FIELD_COUNT;

}  // namespace kovrin_echo
