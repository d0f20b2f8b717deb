// The sources kovrin-echo has answered for a while, so that the overall budget can keep a
// share of itself for them when a flood of new sources (forged, most likely) fills it. A
// source is an address cut to a prefix, as for the per-source limit. Memory fixed at
// construction, shared by every thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "SourceHash.h"
#include "kovrin/endpoint.h"

namespace kovrin_echo {

class SourceHistory {
public:
    // A source is known once it has been seen for KNOWN_AFTER_NS without a pause of
    // FORGET_AFTER_NS (after which it is forgotten and starts again).
    static const int64_t KNOWN_AFTER_NS = 10 * int64_t{1000000000};
    static const int64_t FORGET_AFTER_NS = 120 * int64_t{1000000000};
    static const int WAYS = 4;      // entries a source may take, one set
    static const int SETS = 16384;  // 65,536 sources at once

    // Sources are the first prefix4 bits (1 to 32) of an IPv4 address or prefix6 (1 to 128)
    // of an IPv6 one. Takes all its memory here.
    explicit SourceHistory(int prefix4 = 32, int prefix6 = 128);
    SourceHistory(const SourceHistory&) = delete;
    SourceHistory& operator=(const SourceHistory&) = delete;

    // Notes that source sent at nowNs (a monotonic clock in nanoseconds) and says whether it
    // is known. calm: whether the budget has refused nothing lately. A new source is taken
    // only while calm, into a free entry or a forgotten one, never one of a source seen
    // within FORGET_AFTER_NS; a source not yet known that is seen while not calm starts its
    // KNOWN_AFTER_NS again, so that no source becomes known during a flood. Thread-safe.
    bool visit(const kovrin::Endpoint& source, int64_t nowNs, bool calm);

private:
    struct Entry {
        kovrin::AddressKey key;
        int64_t since;  // when it was first seen, as a run of sightings
        int64_t last;   // when it was last seen; 0: a free entry
    };
    static const int LOCKS = 1024;  // stripes: one serves SETS / LOCKS sets

    int prefix4_, prefix6_;
    SourceHash hash_;
    std::unique_ptr<Entry[]> entries_;
    std::unique_ptr<std::mutex[]> locks_;
};

}  // namespace kovrin_echo
