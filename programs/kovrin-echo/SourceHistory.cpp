/*
 * Keeps a fixed table of source prefixes, each entry holding the start and latest time of a run of
 * sightings. A visit hashes the prefix to one set and scans it under that set's stripe lock. It
 * then advances the matching entry or, when calm, starts a run in a spare one.
 */
#include "SourceHistory.h"

namespace kovrin_echo {

SourceHistory::SourceHistory(int prefix4, int prefix6)
    : prefix4_(prefix4), prefix6_(prefix6), entries_(new Entry[static_cast<size_t>(SETS) * WAYS]()),
      locks_(new std::mutex[LOCKS]) {}

bool SourceHistory::visit(const kovrin::Endpoint& source, int64_t nowNs, bool calm) {
    const kovrin::AddressKey key = source.prefixKey(prefix4_, prefix6_);
    const unsigned set = hash_.setOf(key, SETS);
    Entry* ways = &entries_[static_cast<size_t>(set) * WAYS];
    // Sets 5 and 1029 share lock 5.
    std::lock_guard<std::mutex> hold(locks_[set % LOCKS]);
    Entry* spare = nullptr;  // a free entry, or one whose source is forgotten
    for (int i = 0; i < WAYS; ++i) {
        Entry& entry = ways[i];
        const bool forgotten = entry.last == 0 || nowNs - entry.last >= FORGET_AFTER_NS;
        if (entry.last != 0 && entry.key == key) {
            if (forgotten) {
                spare = &entry;
                break;
            }
            // Another thread may have stored a later time already, so last never moves back.
            if (nowNs > entry.last) entry.last = nowNs;
            if (nowNs - entry.since >= KNOWN_AFTER_NS) return true;
            if (!calm) entry.since = nowNs;
            return false;
        }
        // The scan goes on, since the source may sit in a later way.
        if (forgotten && spare == nullptr) spare = &entry;
    }
    if (spare == nullptr) return false;
    if (!calm) {
        if (spare->key == key) spare->last = 0;  // forgotten, and not taken again now
        return false;
    }
    spare->key = key;
    spare->since = nowNs;
    spare->last = nowNs;
    return false;
}

}  // namespace kovrin_echo
