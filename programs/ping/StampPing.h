// kovrin-ping --stamp: a STAMP session-sender (RFC 8762) against a session-reflector: each
// reply's round trip without the reflector's own time, the reflector's time, the one-way delay
// each way with both sides' clock state, the Sender TTL the reflector saw, and the loss of
// each direction from a stateful reflector's sequence numbers.
#pragma once

#include <cstdint>

#include "PingOptions.h"
#include "kovrin/stamp.h"

// The figures of one reply, in nanoseconds (one-way figures may be negative when the clocks
// disagree).
struct StampFigures {
    int64_t roundTripNs = 0;    // (T4 - T1) - (T3 - T2)
    int64_t reflectorNs = 0;    // T3 - T2
    int64_t outNs = 0;          // T2 - T1
    int64_t backNs = 0;         // T4 - T3
    bool synchronized = false;  // both sides' S bits set: the one-way figures are true ones
};

// The figures of a reply from its four times (nanoseconds since the Epoch) and the S bits.
StampFigures stampFigures(int64_t t1, int64_t t2, int64_t t3, int64_t t4, bool senderSynchronized,
                          bool reflectorSynchronized);

// The reflector's receive and send times (T2, T3) of reply, in nanoseconds since the Epoch of
// this host's UTC clock, as T1 and T4 are: a PTP-format time (TAI) less taiOffsetNs, TAI's
// lead over UTC as this host's kernel has it. False when either is no time of its format (a
// PTP nanoseconds field of 10^9 or more).
bool reflectorTimes(const kovrin::stamp::ReflectorPacket& reply, int64_t taiOffsetNs, int64_t* t2,
                    int64_t* t3);

// Runs the STAMP session as options say (options.stamp set) and returns the exit status.
int runStampPing(const PingOptions& options);
