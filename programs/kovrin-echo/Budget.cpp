#include "Budget.h"

namespace kovrin_echo {

void Budget::Bucket::refill(double seconds) {
    tokens += seconds * rate;
    if (tokens > rate) tokens = rate;
}

Budget::Budget(long repliesPerSecond, long long bytesPerSecond, int prefix4, int prefix6)
    : history_(prefix4, prefix6) {
    replies_.rate = replies_.tokens = static_cast<double>(repliesPerSecond);
    bytes_.rate = bytes_.tokens = static_cast<double>(bytesPerSecond);
}

bool Budget::known(const kovrin::Endpoint& source, int64_t nowNs) {
    return history_.visit(source, nowNs, calm(nowNs));
}

bool Budget::calm(int64_t nowNs) const {
    const int64_t refused = refused_.load(std::memory_order_relaxed);
    return refused == 0 || nowNs - refused >= CALM_AFTER_NS;
}

int Budget::allow(const struct iovec* replies, const bool* known, int count, int64_t nowNs,
                  bool* go) {
    std::lock_guard<std::mutex> hold(lock_);
    if (last_ != 0 && nowNs > last_) {
        const double seconds = static_cast<double>(nowNs - last_) * 1e-9;
        replies_.refill(seconds);
        bytes_.refill(seconds);
    }
    if (nowNs > last_) last_ = nowNs;
    // The reserve is kept while known sources are about, and spent by anyone when none is.
    const bool reserve =
        knownAnswered_ != 0 && nowNs - knownAnswered_ < SourceHistory::FORGET_AFTER_NS;
    int allowed = 0;
    bool refusal = false;
    for (int r = 0; r < count; ++r) {
        const bool isKnown = known != nullptr && known[r];
        const double share = reserve && !isKnown ? RESERVED_SHARE : 0;
        const auto size = static_cast<double>(replies[r].iov_len);
        go[r] = replies_.holds(1, share * replies_.rate) && bytes_.holds(size, share * bytes_.rate);
        if (!go[r]) {
            refusal = true;
            continue;
        }
        replies_.tokens -= 1;
        bytes_.tokens -= size;
        if (isKnown) knownAnswered_ = nowNs;
        ++allowed;
    }
    if (refusal) refused_.store(nowNs, std::memory_order_relaxed);
    return allowed;
}

}  // namespace kovrin_echo
