// kovrin-echo's counts and its two output lines (ready, totals), as key=value text or as
// one JSON object each.
#pragma once

#include <cstdint>
#include <cstdio>

#include "EchoOptions.h"

namespace kovrin_echo {

// What one thread counted for one address family.
struct FamilyCounts {
    uint64_t in = 0;      // datagrams received
    uint64_t out = 0;     // replies sent
    uint64_t guard = 0;   // datagrams the loop guard dropped
    uint64_t limit = 0;   // replies the rate limit dropped
    uint64_t failed = 0;  // replies the system refused
};

// What one thread counted, per family of the sender (an IPv4-mapped sender counts as IPv4).
// Written by its thread alone and read after the thread has ended.
struct alignas(64) ThreadCounts {
    FamilyCounts ipv4;
    FamilyCounts ipv6;
};

// Prints the ready line: the bound port, address, family, threads, mode and limit.
void printReady(FILE* out, const Options& options, unsigned short port, const char* address);

// Prints the totals line over counts[0..threads-1]: the sums, the sums per family and what
// each thread received.
void printTotals(FILE* out, bool json, const ThreadCounts* counts, int threads);

}  // namespace kovrin_echo
