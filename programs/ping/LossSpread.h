// Where in a run its requests were lost: the run's time from its first send cut into equal
// parts (at most PARTS of them, each twice as long once the run outgrows them), and for each
// part the requests sent in it, those settled (answered or lost) and those lost, in memory
// fixed from the start. A loss that comes in most of the parts is steady, as a rate limit
// makes it (every request beyond the limit's share is dropped, all through the run), where a
// path that failed for a while loses a stretch of it. Only a part whose every request was
// settled is judged: a reply settles its request at once and a loss only at its time-out, so
// the parts a run's end leaves in flight would otherwise look answered.
#pragma once

#include <cstdint>

class LossSpread {
public:
    static constexpr unsigned PARTS = 16;
    // The fewest judged parts a run must have for its loss to be judged steady.
    static constexpr unsigned LEAST_PARTS = 4;

    // A request went out offsetNs after the run's first send; or was taken back unsent.
    void sent(uint64_t offsetNs);
    void withdrawn(uint64_t offsetNs);
    // The request sent offsetNs after the run's first send was answered, or lost.
    void settled(uint64_t offsetNs, bool lost);
    // Adds another run's requests (a thread of the same run, from about the same start).
    void merge(const LossSpread& other);
    // Whether the run's loss is steady: lost of known (the requests whose fate is known)
    // between 1 % and 99 %, and a lost request in at least half of the judged parts, of which
    // there are at least LEAST_PARTS.
    bool steady(uint64_t lost, uint64_t known) const;

    // Requests a second sent in the busiest part (0 before the first).
    double peakRate() const;
    // The parts whose every request was settled, and those of them that hold a lost one.
    unsigned partsJudged() const;
    unsigned partsWithLoss() const;

private:
    // Doubles each part's length until offsetNs falls within the PARTS parts.
    void reach(uint64_t offsetNs);
    void widen();
    bool judged(unsigned part) const { return sent_[part] > 0 && settled_[part] == sent_[part]; }

    uint64_t partNs_ = 1000000;  // 1 ms to begin with
    uint64_t sent_[PARTS] = {};
    uint64_t settled_[PARTS] = {};
    uint64_t lost_[PARTS] = {};
};
