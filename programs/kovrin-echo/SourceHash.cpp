/*
 * Maps an address key to a set number with a two-word seed drawn once per object, so a source
 * keeps its set for that object's lifetime.
 */
#include "SourceHash.h"

#include <sys/random.h>

#include <chrono>

namespace kovrin_echo {

namespace {

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

}  // namespace

SourceHash::SourceHash() {
    // A short read counts as failure; the second word then mixes in the object's address.
    if (getrandom(seed_, sizeof seed_, 0) != static_cast<ssize_t>(sizeof seed_)) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        seed_[0] = mix(static_cast<uint64_t>(now));
        seed_[1] = mix(seed_[0] ^ reinterpret_cast<uintptr_t>(this));
    }
}

unsigned SourceHash::setOf(const kovrin::AddressKey& key, unsigned sets) const {
    return static_cast<unsigned>(mix(mix(key.words[0] ^ seed_[0]) ^ key.words[1] ^ seed_[1]) %
                                 sets);
}

}  // namespace kovrin_echo
