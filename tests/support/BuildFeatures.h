// What this build has of the features that need a library (cmake/KovrinFeatures.cmake), for
// the cases that need one: each skips, naming the package, in a build without it.
#pragma once

#include <gtest/gtest.h>

#include "kovrin/stamp_mac.h"

// The metrics endpoint (--metrics-listen), with prometheus-cpp.
inline bool haveMetricsEndpoint() { return KOVRIN_HAVE_METRICS != 0; }
// STAMP's authenticated mode (the HMAC), with OpenSSL's libcrypto.
inline bool haveHmac() { return kovrin::stamp::macAvailable() == 0; }

#define KOVRIN_NEEDS_METRICS()                                                       \
    if (!haveMetricsEndpoint())                                                      \
    GTEST_SKIP() << "needs prometheus-cpp (Debian: prometheus-cpp-dev): this build " \
                    "has no metrics endpoint"
#define KOVRIN_NEEDS_HMAC() \
    if (!haveHmac())        \
    GTEST_SKIP() << "needs OpenSSL's libcrypto (Debian: libssl-dev): this build has no HMAC"
