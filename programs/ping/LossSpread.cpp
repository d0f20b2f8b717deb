#include "LossSpread.h"

#include <algorithm>
#include <cstddef>

namespace {

// Adds each pair of parts into one, in the first half; the second half starts empty.
void halve(uint64_t* parts, size_t count) {
    for (size_t i = 0; i < count / 2; ++i) parts[i] = parts[2 * i] + parts[2 * i + 1];
    std::fill(parts + count / 2, parts + count, 0);
}

}  // namespace

void LossSpread::widen() {
    halve(sent_, PARTS);
    halve(settled_, PARTS);
    halve(lost_, PARTS);
    partNs_ *= 2;
}

void LossSpread::reach(uint64_t offsetNs) {
    while (offsetNs / partNs_ >= PARTS) widen();
}

void LossSpread::sent(uint64_t offsetNs) {
    reach(offsetNs);
    ++sent_[offsetNs / partNs_];
}

void LossSpread::withdrawn(uint64_t offsetNs) {
    uint64_t& part = sent_[offsetNs / partNs_];
    if (part > 0) --part;
}

void LossSpread::settled(uint64_t offsetNs, bool lost) {
    reach(offsetNs);
    ++settled_[offsetNs / partNs_];
    if (lost) ++lost_[offsetNs / partNs_];
}

void LossSpread::merge(const LossSpread& other) {
    LossSpread added = other;
    while (added.partNs_ < partNs_) added.widen();
    while (partNs_ < added.partNs_) widen();
    for (unsigned i = 0; i < PARTS; ++i) {
        sent_[i] += added.sent_[i];
        settled_[i] += added.settled_[i];
        lost_[i] += added.lost_[i];
    }
}

double LossSpread::peakRate() const {
    const uint64_t most = *std::max_element(sent_, sent_ + PARTS);
    return static_cast<double>(most) * 1e9 / static_cast<double>(partNs_);
}

unsigned LossSpread::partsJudged() const {
    unsigned parts = 0;
    for (unsigned i = 0; i < PARTS; ++i)
        if (judged(i)) ++parts;
    return parts;
}

unsigned LossSpread::partsWithLoss() const {
    unsigned parts = 0;
    for (unsigned i = 0; i < PARTS; ++i)
        if (judged(i) && lost_[i] > 0) ++parts;
    return parts;
}

bool LossSpread::steady(uint64_t lost, uint64_t known) const {
    if (lost * 100 < known || lost * 100 > known * 99) return false;
    const unsigned parts = partsJudged();
    return parts >= LEAST_PARTS && partsWithLoss() * 2 >= parts;
}
