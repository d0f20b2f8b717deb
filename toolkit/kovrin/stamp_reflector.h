// A STAMP session-reflector (RFC 8762 §4.3) as a unit a server thread calls: given a received
// datagram, its sender and what the kernel said of it (receive time, TTL, TOS), it writes the
// reply into the caller's storage or says why there is none; just before the send it stamps
// the reply's transmit time T3. Stateless (the reply's sequence number is the sender's) or
// stateful (a counter per session, in a bounded table shared by all threads). Allocates
// nothing per datagram.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kovrin/endpoint.h"
#include "kovrin/stamp.h"
#include "kovrin/stamp_mac.h"
#include "kovrin_export.h"

namespace kovrin::stamp {

// The system clock's state as the kernel keeps it (ntp_adjtime): whether a time service
// says it is synchronised, its estimated error and the TAI offset.
struct ClockState {
    bool synchronized = false;
    double errorSeconds = 0;  // synchronised: the estimated error; else the maximum error
    int taiOffset = 0;        // seconds TAI is ahead of UTC (0 when no one set it)
};
// Reads the clock's state now. synchronized only when the kernel says so (STA_UNSYNC clear
// and no TIME_ERROR); the error is the kernel's estimated error (esterror) when synchronised
// and its maximum error (maxerror, which grows while no time service corrects it) when not,
// never below the clock's resolution.
KOVRIN_EXPORT ClockState readClockState();
// The Error Estimate that states clock honestly: S as synchronised, the error rounded up.
KOVRIN_EXPORT ErrorEstimate errorEstimateOf(const ClockState& clock);

// The sessions of a stateful reflector: a counter for each sender address, port and SSID,
// in memory fixed at construction, in shards each with its own lock, so that threads serving
// different senders do not wait for each other. A session's shard is chosen by a hash keyed
// at random per process (senders cannot aim at one shard), and each shard has room for its
// share of capacity and a margin for the spread of the hash (eight standard deviations), so
// that capacity sessions always fit and slots() at most. A session unused for idleSeconds
// ends and its slot may be taken by a new one; a session used within that time is never
// taken: a new session that finds its shard full of live ones is refused (counted in
// refused()), and no counter ever starts again while its session lives.
class KOVRIN_EXPORT SessionTable {
public:
    explicit SessionTable(size_t capacity = 65536, int idleSeconds = 300);
    ~SessionTable();
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    // The next sequence number of the session (sender, ssid), from 0, in *sequence: false,
    // and nothing stored, when it is a new session and the table has no room for it.
    // nowSeconds is a monotonic clock's seconds.
    bool next(const Endpoint& sender, uint16_t ssid, int64_t nowSeconds, uint32_t* sequence);
    // The same, with 0 for a session the table has no room for.
    uint32_t next(const Endpoint& sender, uint16_t ssid, int64_t nowSeconds);
    // Sessions in the table now, and sessions that were started in all.
    size_t active(int64_t nowSeconds) const;
    uint64_t started() const { return started_.load(std::memory_order_relaxed); }
    // New sessions refused for want of room, in all.
    uint64_t refused() const;
    // Sessions that always fit (the capacity asked for), and the slots there are.
    size_t capacity() const;
    size_t slots() const;

private:
    struct Shard;
    std::unique_ptr<Shard[]> shards_;
    size_t slotsPerShard_;
    int idleSeconds_;
    std::atomic<uint64_t> started_{0};
};

// What one thread's reflector counted. Written by its thread only, read from any.
struct ReflectorCounts {
    std::atomic<uint64_t> reflected{0};
    std::atomic<uint64_t> malformed{0};  // too short, cut off, or not a sender's packet
    std::atomic<uint64_t> badHmac{0};
    std::atomic<uint64_t> reflectorPackets{0};  // another reflector's replies, not answered
    std::atomic<uint64_t> tlvUnrecognized{0};   // TLVs returned with U set
    std::atomic<uint64_t> tlvMalformed{0};      // replies with a TLV returned with M set
};

struct ReflectorOptions {
    Mode mode = Mode::unauthenticated;
    const std::string* key = nullptr;  // authenticated mode: the shared key
    SessionTable* sessions = nullptr;  // stateful: the table shared by the threads; null: stateless
    unsigned short ownPort = 0;        // the port the reflector answers on (host byte order)
    bool canMarkDscp = false;          // the caller sends a reply with the DSCP it is asked for
};

// What the kernel said of a received datagram (from its control data; -1: not given).
struct Arrival {
    int64_t timeNs = -1;     // its receive time, CLOCK_REALTIME nanoseconds
    int ttl = -1;            // its TTL or hop limit
    int trafficClass = -1;   // its TOS byte or traffic class
    bool truncated = false;  // cut to the receive buffer
};

// Why answer gave no reply. sessionRefused: a stateful reflector's table had no room for a
// new session (SessionTable::refused counts it).
enum class Drop { none, malformed, badHmac, reflectorPacket, sessionRefused };

// The starts of the replies one reflector thread sent last, so that a reply of its own that
// comes back, whole or cut, is known: for each, its sequence number, its T3 and its Error
// Estimate (all a TWAMP-Light request of 14 bytes holds), in kSlots slots, each reply in the
// slot that a hash of its T3 names (a newer one takes the place of an older), so that
// remembering and looking up are one store and one comparison. Holds about the last kSlots
// replies; 16 KiB, fixed.
class KOVRIN_EXPORT RecentTransmits {
public:
    static constexpr size_t kSlots = 1024;
    // Remembers a reply that Reflector::seal has just stamped (mode: the reflector's).
    void remember(const uint8_t* reply, Mode mode);
    // True when packet (at least ownReplyLength(mode) bytes) starts as a remembered reply:
    // the same sequence number, Timestamp and Error Estimate. A Timestamp of 0 never does.
    bool holds(const uint8_t* packet, Mode mode) const;

private:
    struct Start {
        uint64_t timestamp = 0;  // 0: an empty slot
        uint32_t sequence = 0;
        uint16_t error = 0;
    };
    Start slots_[kSlots];
};

// The bytes from the start of a packet of mode to the end of its Error Estimate: 14, or 26 in
// authenticated mode.
KOVRIN_EXPORT size_t ownReplyLength(Mode mode);

// The rule that stops a loop with a peer that sends a reflector's replies back cut short (a
// fixed-size buffer, a truncating relay): true when datagram (length bytes, as received)
// starts as one of the replies that recent remembers, to the end of its Error Estimate: the
// reply's sequence number, its Timestamp (where a sender puts T1 and a reflector its T3, at
// the same offset in both: 4, or 16 in authenticated mode) and its Error Estimate, which is
// all a TWAMP-Light request of 14 bytes carries. Such a datagram is not answered. A sender's
// packet starts so only if its T1 reads the reflector's T3 to the nanosecond and it carries
// the same sequence number and Error Estimate.
KOVRIN_EXPORT bool isOwnReply(const uint8_t* datagram, size_t length, Mode mode,
                              const RecentTransmits& recent);

// One thread's reflector. Not shared between threads.
class KOVRIN_EXPORT Reflector {
public:
    Reflector(const ReflectorOptions& options, ReflectorCounts* counts);
    Reflector(const Reflector&) = delete;
    Reflector& operator=(const Reflector&) = delete;

    // Writes the reply to datagram (length bytes, from sender, as it arrived) into reply
    // (capacity bytes) and returns its length, or 0 with the reason in *drop: a datagram too
    // short for its mode, cut off on receipt or larger than capacity, one whose HMAC does
    // not match, and one that is another reflector's reply (it comes from STAMP's port or
    // from this reflector's own, or carries a reflector's receive and sender timestamps) are
    // counted and not answered; so is a new session that a stateful reflector's table has no
    // room for (Drop::sessionRefused, counted by the table). *dscp: the DSCP the reply is to carry
    // (-1: the default).
    size_t answer(const uint8_t* datagram, size_t length, const Endpoint& sender,
                  const Arrival& arrival, uint8_t* reply, size_t capacity, Drop* drop, int* dscp);
    // Writes T3, now, and the HMAC into a reply that answer wrote: call it just before the send.
    void seal(uint8_t* reply);
    // Reads the clock's state again (answer does so once a second by itself).
    void refreshClock();
    const ClockState& clock() const { return clock_; }

private:
    bool looksReflected(const uint8_t* datagram, size_t length, int64_t nowNs) const;

    ReflectorOptions options_;
    ReflectorCounts* counts_;
    std::unique_ptr<Mac> mac_;
    ClockState clock_;
    ErrorEstimate error_;
    int64_t clockReadAt_ = 0;  // CLOCK_MONOTONIC seconds
};

}  // namespace kovrin::stamp
