// The overall budget of kovrin-echo: at most a given number of replies and of bytes a second
// from the whole reflector, shared by every thread, so that many sources together (each
// within its own limit) still cannot make it send more than the operator allows. A share of it
// is kept for known sources (SourceHistory: seen for 10 s, and not first seen during a flood),
// so that a flood of new, forged sources that fills the budget cannot starve them.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "SourceHistory.h"
#include "kovrin/endpoint.h"

namespace kovrin_echo {

class Budget {
public:
    // The share of each bucket that only known sources may spend while one of them has been
    // answered within SourceHistory::FORGET_AFTER_NS.
    static constexpr double RESERVED_SHARE = 0.5;
    // How long after a refusal the budget is not calm (SourceHistory::visit).
    static const int64_t CALM_AFTER_NS = 1000000000;

    // repliesPerSecond replies (0: any number) and bytesPerSecond bytes (0: any number) a
    // second, with bursts of up to a second's worth of each; sources are addresses cut to
    // prefix4 or prefix6 bits (as the per-source limit cuts them). Takes all its memory here.
    Budget(long repliesPerSecond, long long bytesPerSecond, int prefix4 = 32, int prefix6 = 128);
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Notes a datagram from source at nowNs (a monotonic clock in nanoseconds) and says
    // whether source is known. Thread-safe; its own locks, not the budget's.
    bool known(const kovrin::Endpoint& source, int64_t nowNs);

    // Which of replies[0..count-1] may go at nowNs: go[r] says it for each, and those that
    // may are counted against the budget; returns how many may. A reply to a known source
    // (known[r]; null: none is) may spend the whole budget; any other may not spend the
    // reserved share while a known source has been answered within
    // SourceHistory::FORGET_AFTER_NS (and may spend it all otherwise). One lock per call,
    // whatever count is. Thread-safe.
    int allow(const struct iovec* replies, const bool* known, int count, int64_t nowNs, bool* go);

    // Whether the budget has refused nothing within CALM_AFTER_NS of nowNs.
    bool calm(int64_t nowNs) const;

private:
    // A token bucket: rate tokens a second, at most burst of them.
    struct Bucket {
        double rate = 0;  // 0: no bound
        double tokens = 0;
        void refill(double seconds);
        // Whether cost may be spent, leaving at least floor tokens.
        bool holds(double cost, double floor) const { return rate <= 0 || tokens - cost >= floor; }
    };

    std::mutex lock_;
    Bucket replies_, bytes_;
    int64_t last_ = 0;                 // the time of the latest refill; 0: never
    int64_t knownAnswered_ = 0;        // when a known source was last answered; 0: never
    std::atomic<int64_t> refused_{0};  // when a reply was last refused; 0: never
    SourceHistory history_;
};

}  // namespace kovrin_echo
