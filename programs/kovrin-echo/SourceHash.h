// The hash that places a source in the fixed tables of kovrin-echo (the per-source limit, the
// history of the budget): keyed at random when made, so that senders cannot aim at one set.
#pragma once

#include <cstdint>

#include "kovrin/endpoint.h"

namespace kovrin_echo {

class SourceHash {
public:
    // A key from the system's random source (or, failing it, the clock).
    SourceHash();
    // The set, 0 to sets - 1, of key.
    unsigned setOf(const kovrin::AddressKey& key, unsigned sets) const;

private:
    uint64_t seed_[2];
};

}  // namespace kovrin_echo
