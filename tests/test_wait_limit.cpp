// The readiness wait's time limit: a descriptor of 1024 or more (waited on with poll) gives
// the same outcome as one below 1024 (select) for every limit, one whose microseconds reach a
// second or more included (select carries them into the seconds and waits).
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>

#include "HighDescriptor.h"
#include "KOVRINnet_wait.h"

namespace {

// A socket pair's first end, below 1024 or at 1024 and above.
struct Pair {
    int ends[2] = {-1, -1};
    ~Pair() {
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
    }
};

struct Outcome {
    int result;
    int error;  // errno when result is -1
    double seconds;
};

Outcome wait(int fd, const timeval& limit) {
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    const int result = kovrin_detail::waitForDescriptor(fd, false, &limit);
    const int error = result < 0 ? errno : 0;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {result, error, took.count()};
}

class WaitLimit : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!raiseDescriptorLimit(1100, &why)) GTEST_SKIP() << why;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, low.ends), 0);
        ASSERT_TRUE(withDescriptorsBelowTaken(
            1030, [&] { ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, high.ends), 0); }));
        ASSERT_LT(low.ends[0], FD_SETSIZE);
        ASSERT_GE(high.ends[0], FD_SETSIZE);
    }
    Pair low, high;
};

TEST_F(WaitLimit, AReadyDescriptorGivesTheSameOutcomeForEveryLimit) {
    ASSERT_EQ(write(low.ends[1], "x", 1), 1);
    ASSERT_EQ(write(high.ends[1], "x", 1), 1);
    const timeval limits[] = {
        {0, 0},       {0, 999999},  {0, 1000000},
        {1, 1999999}, {0, 3500000}, {LONG_MAX, 1000000},  // beyond what a limit can hold
        {0, -1},      {-1, 0},                            // not a limit: EINVAL
    };
    for (const timeval& limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit.tv_sec) + " s " +
                     std::to_string(limit.tv_usec) + " us");
        const Outcome below = wait(low.ends[0], limit), above = wait(high.ends[0], limit);
        EXPECT_EQ(above.result, below.result);
        EXPECT_EQ(above.error, below.error);
        const bool valid = limit.tv_sec >= 0 && limit.tv_usec >= 0;
        EXPECT_EQ(below.result, valid ? 1 : -1);
        if (!valid) {
            EXPECT_EQ(below.error, EINVAL);
        }
    }
}

// Nothing to read: a limit of 1,000,000 microseconds is one second, waited out on either side.
TEST_F(WaitLimit, AMillionMicrosecondsIsASecondWaitedOut) {
    const timeval limit = {0, 1000000};
    for (const Pair* pair : {&low, &high}) {
        SCOPED_TRACE(pair == &low ? "below 1024" : "at 1024 or more");
        const Outcome outcome = wait(pair->ends[0], limit);
        EXPECT_EQ(outcome.result, 0) << "errno " << outcome.error;
        EXPECT_GE(outcome.seconds, 0.9);
    }
}

}  // namespace
