#include <gtest/gtest.h>

#include "KOVRINts_thread_c.h"

static void* echoArg(void* arg) { return arg; }

TEST(Thread, CreateWithFunctionThenJoin) {
    KOVRINts_thread_c thread;
    ASSERT_EQ(thread.create(echoArg, nullptr), 0);
    EXPECT_TRUE(thread.join());
    EXPECT_FALSE(thread.isRunning());
}
