// The per-source rate limit of kovrin-echo: at most a given number of replies a second to
// any one source, shared by every thread, in memory fixed at construction. A source is an
// address cut to a prefix (an IPv4 /N, an IPv6 /M), so that a sender that cycles through the
// addresses of one network still counts as one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "SourceHash.h"
#include "kovrin/endpoint.h"

namespace kovrin_echo {

class RateLimit {
public:
    // perSecond replies a second to one source, with bursts of up to perSecond (1 to
    // 1,000,000,000); a source is the first prefix4 bits (1 to 32) of an IPv4 address or the
    // first prefix6 bits (1 to 128) of an IPv6 one. Takes all its memory here; nothing later
    // allocates.
    explicit RateLimit(long perSecond, int prefix4 = 32, int prefix6 = 128);
    RateLimit(const RateLimit&) = delete;
    RateLimit& operator=(const RateLimit&) = delete;

    // Whether a reply to source (any family; an IPv4 address and its IPv4-mapped IPv6 form
    // are one source; the port does not count) may go at nowNs (a monotonic clock in
    // nanoseconds). A reply that may go is counted against the source. Thread-safe.
    bool allow(const kovrin::Endpoint& source, int64_t nowNs);

private:
    // One source: its address cut to its prefix and the time at which its credit is whole
    // again (0: a free entry).
    struct Entry {
        kovrin::AddressKey key;
        int64_t full;
    };
    static const int WAYS = 4;      // entries a source may take, one set
    static const int SETS = 16384;  // 65,536 sources tracked at once
    static const int LOCKS = 1024;  // stripes: one serves SETS / LOCKS sets

    int64_t interval_;       // nanoseconds of credit one reply costs
    int64_t tolerance_;      // how far ahead of now a source's credit may be spent
    int prefix4_, prefix6_;  // the bits of an address that name its source
    SourceHash hash_;        // keyed, so that senders cannot aim at one set
    // One lock and the latest clock reading taken under it, for SETS / LOCKS sets.
    struct Stripe {
        std::mutex lock;
        int64_t latest = 0;
    };
    std::unique_ptr<Entry[]> entries_;
    std::unique_ptr<Stripe[]> stripes_;
};

}  // namespace kovrin_echo
