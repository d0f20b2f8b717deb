#include "RateLimit.h"

namespace kovrin_echo {

namespace {

const int64_t NS_PER_SECOND = 1000000000;

}  // namespace

// The limit is the generic cell rate algorithm: each source has the time `full` at which it
// has spent no credit; a reply moves it on by one interval (a second / perSecond) from now or
// from where it is, whichever is later, and is refused when that would put it more than one
// second, less one interval, ahead of now. So a quiet source may send perSecond replies at
// once, and a busy one perSecond a second.
RateLimit::RateLimit(long perSecond, int prefix4, int prefix6)
    : interval_(NS_PER_SECOND / perSecond), tolerance_(NS_PER_SECOND - interval_),
      prefix4_(prefix4), prefix6_(prefix6), entries_(new Entry[static_cast<size_t>(SETS) * WAYS]()),
      stripes_(new Stripe[LOCKS]) {}

bool RateLimit::allow(const kovrin::Endpoint& source, int64_t nowNs) {
    const kovrin::AddressKey key = source.prefixKey(prefix4_, prefix6_);
    const unsigned set = hash_.setOf(key, SETS);
    Entry* ways = &entries_[static_cast<size_t>(set) * WAYS];
    Stripe& stripe = stripes_[set % LOCKS];
    std::lock_guard<std::mutex> hold(stripe.lock);
    // Each thread reads the clock once a batch, so it may come here with a reading a little
    // older than one another thread has just used; the latest reading of the stripe stands
    // for both, or the last reply of a burst could be refused for a skew of microseconds.
    if (nowNs < stripe.latest) nowNs = stripe.latest;
    stripe.latest = nowNs;

    // The source's entry; failing that, a free one or the one whose credit is most nearly
    // whole (a source whose credit is whole loses nothing by being forgotten).
    Entry* entry = nullptr;
    Entry* spare = &ways[0];
    for (int i = 0; i < WAYS; ++i) {
        if (ways[i].full != 0 && ways[i].key == key) {
            entry = &ways[i];
            break;
        }
        if (ways[i].full < spare->full) spare = &ways[i];
    }
    if (entry == nullptr) {
        entry = spare;
        entry->key = key;
        entry->full = nowNs;
    }
    const int64_t from = entry->full > nowNs ? entry->full : nowNs;
    if (from - nowNs > tolerance_) return false;
    entry->full = from + interval_;
    return true;
}

}  // namespace kovrin_echo
