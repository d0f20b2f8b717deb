// The per-source rate limit of kovrin-echo: at most a given number of replies a second to
// any one source address, shared by every thread, in memory fixed at construction.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace kovrin_echo {

class RateLimit {
public:
    // perSecond replies a second to one source address, with bursts of up to perSecond
    // (1 to 1,000,000,000). Takes all its memory here; nothing later allocates.
    explicit RateLimit(long perSecond);
    RateLimit(const RateLimit&) = delete;
    RateLimit& operator=(const RateLimit&) = delete;

    // Whether a reply to source (any family; an IPv4 address and its IPv4-mapped IPv6 form
    // are one source; the port does not count) may go at nowNs (a monotonic clock in
    // nanoseconds). A reply that may go is counted against the source. Thread-safe.
    bool allow(const struct sockaddr* source, socklen_t length, int64_t nowNs);

private:
    // One source: its address as 16 bytes (IPv4 as IPv4-mapped) and the time at which its
    // credit is whole again (0: a free entry).
    struct Entry {
        uint64_t key[2];
        int64_t full;
    };
    static const int WAYS = 4;      // entries a source may take, one set
    static const int SETS = 16384;  // 65,536 sources tracked at once
    static const int LOCKS = 1024;  // one lock serves SETS / LOCKS sets

    unsigned setOf(const uint64_t key[2]) const;

    int64_t interval_;   // nanoseconds of credit one reply costs
    int64_t tolerance_;  // how far ahead of now a source's credit may be spent
    uint64_t seed_[2];   // keys the hash, so that senders cannot aim at one set
    std::unique_ptr<Entry[]> entries_;
    std::unique_ptr<std::mutex[]> locks_;
};

}  // namespace kovrin_echo
