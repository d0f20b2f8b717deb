#include <gtest/gtest.h>

#include "CaptureStdout.h"
#include "KOVRINinit.h"
#include "KOVRINmisc_debug.h"

TEST(Startup, BannerIsPrintedOnEveryInit) {
    std::string out = captureStdout([] { KOVRINinit(); });
    EXPECT_EQ(out.rfind("KOVRIN 1.0 (JUNE 06 2006) [MICROSOFT WINDOWS THREAD VERSION] - [COMPILED ", 0), 0u);
    EXPECT_EQ(out.substr(out.size() - 3), "]\n\n");
}

TEST(Startup, FindkovrinReturnsOne) { EXPECT_EQ(findkovrin(nullptr), 1); }
