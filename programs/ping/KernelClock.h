// The kernel's time stamps (CLOCK_REALTIME nanoseconds) placed on a run's own monotonic clock:
// the real time and the run's clock read together, and a stamp put as far before the run's
// now as it is before the real now. A clock step between the stamp and the reading moves one
// figure, never the run's schedule.
#pragma once

#include <time.h>

#include <cstdint>

// CLOCK_REALTIME now, in nanoseconds.
inline int64_t realTimeNs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The run's clock and CLOCK_REALTIME read together: the real time between two readings of the
// run's clock, their middle taken as its run time. The closest of a few tries is kept, so that
// a thread put off the processor between two readings cannot shift a kernel stamp's place on
// the run's clock by as long as it was away (which once made a loopback round trip read 0).
struct ClockPair {
    int64_t realNs;
    uint64_t runNs;
};

template <typename RunClock>
ClockPair readClockPair(const RunClock& runClock) {
    ClockPair best{0, 0};
    uint64_t bestGap = UINT64_MAX;
    for (int attempt = 0; attempt < 8 && bestGap > 2000; ++attempt) {
        const uint64_t before = runClock();
        const int64_t real = realTimeNs();
        const uint64_t after = runClock();
        if (after - before < bestGap) {
            bestGap = after - before;
            best = {real, before + (after - before) / 2};
        }
    }
    return best;
}

// The kernel's stamp kernelNs on the run's clock, by the pair read after it (a stamp after
// the pair's real time is taken as the pair's moment).
inline uint64_t runClockOf(int64_t kernelNs, const ClockPair& pair) {
    const int64_t age = pair.realNs > kernelNs ? pair.realNs - kernelNs : 0;
    return pair.runNs > static_cast<uint64_t>(age) ? pair.runNs - static_cast<uint64_t>(age) : 0;
}
