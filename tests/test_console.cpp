// The serialized console messages: their texts, the flush before each call returns, the
// console lock held for the whole message, and whole lines from threads printing at once.
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureStdout.h"
#include "KOVRINinit.h"
#include "KOVRINmisc_debug.h"

namespace {

class Console : public ::testing::Test {
protected:
    // The console lock exists from the first KOVRINinit on; its banner is kept off the log.
    static void SetUpTestSuite() {
        captureStdout([] { KOVRINinit(); });
    }
};

// Bytes that have reached standard output's descriptor, not just its stdio buffer.
long bytesOnStdout() { return static_cast<long>(lseek(STDOUT_FILENO, 0, SEEK_CUR)); }

TEST_F(Console, Texts) {
    struct Case {
        const char* what;
        std::function<void()> print;
        std::string expected;
    };
    const Case cases[] = {
        {"debug with tag", [] { ozmiDebug("net", 2, "x=%d", 5); }, "    kovrin(2) net: x=5\n"},
        {"debug, null tag", [] { ozmiDebug(nullptr, 2, "x=%d", 5); }, "    kovrin(2) x=5\n"},
        {"debug, empty tag", [] { ozmiDebug("", 2, "x=%d", 5); }, "    kovrin(2) : x=5\n"},
        {"debug, negative level", [] { ozmiDebug("net", -1, "x=%d", 5); },
         "    kovrin(-1) net: x=5\n"},
        {"debug, format ending in newline", [] { ozmiDebug("net", 2, "x=%d\n", 5); },
         "    kovrin(2) net: x=5\n\n"},
        {"mesg with tag", [] { ozmiMesg("udp", "%s", "ready"); }, "KOVRIN: udp: ready\n"},
        {"mesg, null tag", [] { ozmiMesg(nullptr, "%s", "ready"); }, "KOVRIN: ready\n"},
        {"mesg, empty tag", [] { ozmiMesg("", "%s", "ready"); }, "KOVRIN: : ready\n"},
        {"mesg, format ending in newline", [] { ozmiMesg("udp", "ready\n"); },
         "KOVRIN: udp: ready\n\n"},
        {"printf adds nothing", [] { ozmiPrintf("open %d", 1); }, "open 1"},
        {"printf leaves the line open",
         [] {
             ozmiPrintf("open");
             ozmiPrintf(" %s\n", "line");
         },
         "open line\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        long flushed = -1;
        std::string out = captureStdout([&] {
            const long before = bytesOnStdout();
            c.print();
            flushed = bytesOnStdout() - before;  // every call flushes before it returns
        });
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(flushed, static_cast<long>(c.expected.size()));
    }
}

// The level is only shown: at debug level 0 every level still prints.
TEST_F(Console, DebugPrintsWhateverTheDebugLevel) {
    ozmiSetDebugFilter(0);
    std::string out = captureStdout([] {
        ozmiDebug("t", 9, "a");
        ozmiDebug("t", 0, "b");
    });
    EXPECT_EQ(out, "    kovrin(9) t: a\n    kovrin(0) t: b\n");
}

// A message waits while another thread holds the console lock.
TEST_F(Console, MessageWaitsForTheConsoleLock) {
    std::atomic<bool> printed{false};
    std::string out = captureStdout([&] {
        pthread_mutex_lock(&pthread_stdio_lock);
        std::thread printer([&] {
            ozmiMesg("t", "after");
            printed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(printed.load());
        pthread_mutex_unlock(&pthread_stdio_lock);
        printer.join();
    });
    EXPECT_TRUE(printed.load());
    EXPECT_EQ(out, "KOVRIN: t: after\n");
}

// Each debug and message line is written in several pieces; with two threads printing at
// once, every line must still come out whole.
TEST_F(Console, TwoThreadsPrintingAtOnceGiveWholeLines) {
    const int linesEach = 300;
    const std::string bodyA(200, 'a');
    const std::string bodyB(200, 'b');
    const std::string lineA = "    kovrin(1) A: " + bodyA;
    const std::string lineB = "KOVRIN: B: " + bodyB;
    std::string out = captureStdout([&] {
        std::atomic<int> ready{0};
        auto startTogether = [&] {
            ++ready;
            for (int spin = 0; ready.load() < 2 && spin < 1000000; ++spin)
                std::this_thread::yield();
        };
        std::thread a([&] {
            startTogether();
            for (int i = 0; i < linesEach; ++i) ozmiDebug("A", 1, "%s", bodyA.c_str());
        });
        std::thread b([&] {
            startTogether();
            for (int i = 0; i < linesEach; ++i) ozmiMesg("B", "%s", bodyB.c_str());
        });
        a.join();
        b.join();
    });
    int countA = 0, countB = 0, broken = 0;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        if (line == lineA)
            ++countA;
        else if (line == lineB)
            ++countB;
        else
            ++broken;
        start = end + 1;
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(countA, linesEach);
    EXPECT_EQ(countB, linesEach);
}

}  // namespace
