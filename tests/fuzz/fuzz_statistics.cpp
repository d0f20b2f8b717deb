// The traffic statistics under any sequence of sizes, latencies and clock readings. The
// clock is the stand-in of tests/support, which takes the platform's place at link time:
// its readings come from the input (any second, a microsecond 0 to 999,999, and a step
// after each reading that may be 0 or negative).
//
// What must hold, besides no undefined behaviour:
//   - counts and totals are exact (totals modulo 2^64, the byte-total getters modulo 2^32),
//     and each window position follows its count;
//   - the three sides are independent: an update of one changes no figure of the others;
//   - clock readings are finite, so every delay, instantaneous bandwidth, window mean and
//     deviation of bandwidth is finite;
//   - an average bandwidth is finite unless the reading it divides by equals the first
//     reading of its side: then it is +infinity, or NaN when its total is 0;
//   - latency figures are finite while the samples that they cover are finite and of a size
//     whose sums cannot overflow (at most 1e300); a NaN sample makes the average NaN for
//     good and the window figures not finite while it is in the window; an infinite one
//     does the same with +infinity for the average.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

#include "FuzzInput.h"
#include "StandInClock.h"
#include "StatisticsProbe.h"

namespace {

using Probe = StatisticsProbe;

StandInClock& fuzzClock = standInClock();

// The figures of one side, compared bit for bit (NaN included) across updates of the others.
struct Side {
    double values[10];
    uint64_t counts[2];
    bool operator==(const Side& other) const {
        return memcmp(values, other.values, sizeof values) == 0 &&
               memcmp(counts, other.counts, sizeof counts) == 0;
    }
};

Side sendSide(Probe& s) {
    return {{s.getInstantSendBandwidth(), s.getAverageSendBandwidth()},
            {s.getPacketsSent(), s.totalDataSent}};
}

Side readSide(Probe& s) {
    return {{s.getInstantReceiveBandwidth(), s.getAverageReceiveBandwidth(),
             s.getInstantInterMesgDelay(), s.getAverageInterMesgDelay(), s.getMinInterMesgDelay(),
             s.getMaxInterMesgDelay(), s.getSTABandwidth(), s.getBurstiness()},
            {s.getPacketsRead(), s.totalDataRead}};
}

Side latencySide(Probe& s) {
    return {{s.getInstantLatency(), s.getAverageLatency(), s.getMinLatency(), s.getMaxLatency(),
             s.getSTALatency(), s.getJitter()},
            {s.latCount, 0}};
}

enum class Kind { Tame, Huge, Infinite, NotANumber };

Kind kindOf(double lat) {
    if (std::isnan(lat)) return Kind::NotANumber;
    if (std::isinf(lat)) return Kind::Infinite;
    return std::fabs(lat) <= 1e300 ? Kind::Tame : Kind::Huge;
}

// What the model knows of the latency samples so far.
struct LatencyModel {
    std::deque<Kind> window;  // the kinds of the last 100 samples
    bool allFinite = true;
    bool allTame = true;
    bool anyNaN = false;
    bool anyInfinite = false;
    double last = 0;

    void add(double lat) {
        Kind kind = kindOf(lat);
        window.push_back(kind);
        if (window.size() > 100) window.pop_front();
        allFinite = allFinite && (kind == Kind::Tame || kind == Kind::Huge);
        allTame = allTame && kind == Kind::Tame;
        anyNaN = anyNaN || kind == Kind::NotANumber;
        anyInfinite = anyInfinite || kind == Kind::Infinite;
        last = lat;
    }
    bool windowHas(Kind kind) const {
        for (Kind k : window)
            if (k == kind) return true;
        return false;
    }
    bool windowTame() const {
        for (Kind k : window)
            if (k != Kind::Tame) return false;
        return true;
    }
};

uint64_t pickSize(FuzzInput& input) {
    switch (input.byte() % 4) {
    case 0:
        return input.byte();
    case 1:
        return input.take<uint16_t>();
    case 2:
        return input.take<uint32_t>();
    default:
        return input.take<uint64_t>();  // totals then wrap
    }
}

double pickLatency(FuzzInput& input) {
    if (input.byte() % 2 == 0) return input.take<int16_t>() / 1000.0;
    return input.take<double>();  // any bits: NaN, infinities, huge, tiny, negative
}

void checkReadSide(Probe& s, uint64_t reads) {
    FUZZ_CHECK(s.getPacketsRead() == reads);
    FUZZ_CHECK(s.getTotalDataRead() == static_cast<uint32_t>(s.totalDataRead));
    if (reads > 0) FUZZ_CHECK(static_cast<uint64_t>(s.tempBWCounter) == (reads - 1) % 100);
    FUZZ_CHECK(std::isfinite(s.getInstantInterMesgDelay()));
    FUZZ_CHECK(std::isfinite(s.totalDelay));
    FUZZ_CHECK(std::isfinite(s.getAverageInterMesgDelay()));
    FUZZ_CHECK(std::isfinite(s.getMinInterMesgDelay()));
    FUZZ_CHECK(std::isfinite(s.getMaxInterMesgDelay()));
    FUZZ_CHECK(s.getMaxInterMesgDelay() >= 0);
    if (reads >= 2) FUZZ_CHECK(s.getMinInterMesgDelay() <= s.getMaxInterMesgDelay());
    FUZZ_CHECK(std::isfinite(s.getInstantReceiveBandwidth()) &&
               s.getInstantReceiveBandwidth() >= 0);
    FUZZ_CHECK(std::isfinite(s.getSTABandwidth()) && s.getSTABandwidth() >= 0);
    FUZZ_CHECK(std::isfinite(s.getBurstiness()) && s.getBurstiness() >= 0);
    for (double sample : s.bandwidthBuffer) FUZZ_CHECK(std::isfinite(sample) && sample >= 0);
}

// After an update of the side whose average divides total by (currentTime - initial).
void checkAverage(double average, double currentTime, double initial, uint64_t total) {
    if (currentTime != initial) {
        FUZZ_CHECK(std::isfinite(average));
    } else if (total != 0) {
        FUZZ_CHECK(std::isinf(average) && average > 0);
    } else {
        FUZZ_CHECK(std::isnan(average));
    }
}

void checkLatency(Probe& s, const LatencyModel& model, uint64_t samples) {
    FUZZ_CHECK(s.latCount == samples);
    FUZZ_CHECK(static_cast<uint64_t>(s.tempLatCounter) == samples % 100);
    if (samples == 0) return;
    const double inst = s.getInstantLatency();
    FUZZ_CHECK(memcmp(&inst, &model.last, sizeof inst) == 0);
    if (model.allFinite) {
        FUZZ_CHECK(std::isfinite(s.getMinLatency()) && std::isfinite(s.getMaxLatency()));
        FUZZ_CHECK(s.getMaxLatency() >= 0 && s.getMinLatency() <= s.getMaxLatency());
    }
    if (model.allTame)
        FUZZ_CHECK(std::isfinite(s.getAverageLatency()) && s.getAverageLatency() >= 0);
    if (model.anyNaN)
        FUZZ_CHECK(std::isnan(s.getAverageLatency()));
    else if (model.anyInfinite)
        FUZZ_CHECK(std::isinf(s.getAverageLatency()) && s.getAverageLatency() > 0);
    if (model.windowTame()) {
        FUZZ_CHECK(std::isfinite(s.getSTALatency()) && s.getSTALatency() >= 0);
        FUZZ_CHECK(std::isfinite(s.getJitter()) && s.getJitter() >= 0);
    } else if (model.windowHas(Kind::NotANumber) || model.windowHas(Kind::Infinite)) {
        FUZZ_CHECK(!std::isfinite(s.getSTALatency()));
        FUZZ_CHECK(!std::isfinite(s.getJitter()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    fuzzClock.engaged = true;
    fuzzClock.seconds = input.take<int64_t>();
    fuzzClock.micros = input.take<uint32_t>() % 1000000;
    fuzzClock.stepMicros = 0;

    std::unique_ptr<Probe> stats(new Probe());
    uint64_t reads = 0, sends = 0, samples = 0, totalRead = 0, totalSent = 0;
    LatencyModel latency;

    for (int operation = 0; operation < 2000 && !input.empty(); ++operation) {
        const Side sentBefore = sendSide(*stats), readBefore = readSide(*stats),
                   latencyBefore = latencySide(*stats);
        switch (input.byte() % 9) {
        case 0: {  // the clock jumps to any reading; mostly near the current one
            if (input.byte() % 4 == 0) {
                fuzzClock.seconds = input.take<int64_t>();
            } else {
                fuzzClock.seconds =
                    static_cast<int64_t>(static_cast<uint64_t>(fuzzClock.seconds) +
                                         static_cast<uint64_t>(input.take<int8_t>()));
            }
            fuzzClock.micros = input.take<uint32_t>() % 1000000;
            break;
        }
        case 1:  // the step after each reading: standing still, forward or back
            fuzzClock.stepMicros = input.byte() % 3 == 0 ? 0 : input.take<int32_t>();
            break;
        case 2:
        case 3: {
            const uint64_t bytes = pickSize(input);
            stats->incrementDataRead(bytes);
            ++reads;
            totalRead += bytes;
            FUZZ_CHECK(sendSide(*stats) == sentBefore && latencySide(*stats) == latencyBefore);
            if (reads >= 2)
                checkAverage(stats->getAverageReceiveBandwidth(), stats->currentTime,
                             stats->initialReadTime, stats->totalDataRead);
            break;
        }
        case 4:
        case 5: {
            const uint64_t bytes = pickSize(input);
            stats->incrementDataSent(bytes);
            ++sends;
            totalSent += bytes;
            FUZZ_CHECK(readSide(*stats) == readBefore && latencySide(*stats) == latencyBefore);
            FUZZ_CHECK(std::isfinite(stats->getInstantSendBandwidth()) &&
                       stats->getInstantSendBandwidth() >= 0);
            if (sends >= 2)
                checkAverage(stats->getAverageSendBandwidth(), stats->currentTime,
                             stats->initialSentTime, stats->totalDataSent);
            break;
        }
        case 6:
        case 7: {
            const double lat = pickLatency(input);
            stats->setInstantLatency(lat);
            ++samples;
            latency.add(lat);
            FUZZ_CHECK(sendSide(*stats) == sentBefore && readSide(*stats) == readBefore);
            break;
        }
        case 8: {  // a copy carries every figure and goes on by itself
            std::unique_ptr<Probe> copy(new Probe(*stats));
            FUZZ_CHECK(sendSide(*copy) == sentBefore && readSide(*copy) == readBefore &&
                       latencySide(*copy) == latencyBefore);
            stats = std::move(copy);
            break;
        }
        }
        FUZZ_CHECK(stats->getPacketsSent() == sends && stats->totalDataSent == totalSent);
        FUZZ_CHECK(stats->getTotalDataSent() == static_cast<uint32_t>(totalSent));
        FUZZ_CHECK(stats->totalDataRead == totalRead);
        checkReadSide(*stats, reads);
        checkLatency(*stats, latency, samples);
    }
    fuzzClock.engaged = false;
    return 0;
}
