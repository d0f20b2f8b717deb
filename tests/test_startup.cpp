// Start-up: the banner, the debug level taken from KOVRIN_DEBUG, the console lock and the
// probe.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CaptureStdout.h"
#include "KOVRINinit.h"
#include "KOVRINmisc_debug.h"

namespace {

// Sets KOVRIN_DEBUG for the life of the object (unset for a null value) and puts back what
// was there before.
class DebugVariable {
public:
    explicit DebugVariable(const char* value) {
        const char* old = std::getenv("KOVRIN_DEBUG");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        if (value != nullptr)
            setenv("KOVRIN_DEBUG", value, 1);
        else
            unsetenv("KOVRIN_DEBUG");
    }
    ~DebugVariable() {
        if (hadOld_)
            setenv("KOVRIN_DEBUG", old_.c_str(), 1);
        else
            unsetenv("KOVRIN_DEBUG");
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

// KOVRINinit with its banner kept off the test's output.
void quietInit() {
    captureStdout([] { KOVRINinit(); });
}

// One banner line as a build of this toolkit prints it: the build date as "Mmm dd yyyy"
// (day padded with a blank) and the time as hh:mm:ss, then an empty line.
const std::regex bannerPattern(
    "KOVRIN 1\\.0 \\(JUNE 06 2006\\) \\[MICROSOFT WINDOWS THREAD VERSION\\] - \\[COMPILED "
    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4} "
    "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\]\n\n");

TEST(Startup, EveryInitPrintsTheSameBannerAndAnEmptyLine) {
    std::string once = captureStdout([] { KOVRINinit(); });
    EXPECT_TRUE(std::regex_match(once, bannerPattern)) << once;
    std::string twice = captureStdout([] {
        KOVRINinit();
        KOVRINinit();
    });
    EXPECT_EQ(twice, once + once);
}

struct LevelCase {
    const char* value;  // null: KOVRIN_DEBUG unset
    int level;
};

class DebugLevel : public ::testing::TestWithParam<LevelCase> {};

// Every KOVRINinit replaces the level, whatever ozmiSetDebugFilter set before.
TEST_P(DebugLevel, ReadFromTheEnvironmentAtEveryInit) {
    DebugVariable variable(GetParam().value);
    ozmiSetDebugFilter(5);
    quietInit();
    EXPECT_EQ(_ozmiDebugLevel.load(), GetParam().level);
    ozmiSetDebugFilter(-9);
    checkDebugLevel();
    EXPECT_EQ(_ozmiDebugLevel.load(), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DebugLevel,
    ::testing::Values(LevelCase{nullptr, 0}, LevelCase{"3", 3}, LevelCase{"-2", -2},
                      LevelCase{"12abc", 12}, LevelCase{"abc", 0}, LevelCase{"", 0},
                      LevelCase{" 7", 7}, LevelCase{"\t\n+8", 8}, LevelCase{"- 4", 0},
                      LevelCase{"0x10", 0}, LevelCase{"2147483647", INT_MAX},
                      LevelCase{"-2147483648", INT_MIN},
                      // Beyond the 32-bit range the level is clamped.
                      LevelCase{"2147483648", INT_MAX}, LevelCase{"-2147483649", INT_MIN},
                      LevelCase{"99999999999999999999999999", INT_MAX},
                      LevelCase{"-99999999999999999999999999", INT_MIN}));

TEST(Startup, FindkovrinReturnsOneForAnyArgument) {
    char text[] = "kovrin";
    EXPECT_EQ(findkovrin(nullptr), 1);
    EXPECT_EQ(findkovrin(text), 1);
}

// A later KOVRINinit must not initialise the console lock again: a thread that holds it
// across the call still holds it, and nobody else gets it meanwhile.
TEST(Startup, ConsoleLockHeldAcrossASecondInitStaysHeld) {
    quietInit();
    ASSERT_EQ(pthread_mutex_lock(&pthread_stdio_lock), 0);
    quietInit();
    int whileHeld = -1;
    std::thread([&] { whileHeld = pthread_mutex_trylock(&pthread_stdio_lock); }).join();
    EXPECT_EQ(whileHeld, EBUSY);
    ASSERT_EQ(pthread_mutex_unlock(&pthread_stdio_lock), 0);

    int afterwards = -1;
    std::thread([&] {
        afterwards = pthread_mutex_trylock(&pthread_stdio_lock);
        if (afterwards == 0) pthread_mutex_unlock(&pthread_stdio_lock);
    }).join();
    EXPECT_EQ(afterwards, 0);
}

// Several threads starting the toolkit at once: each prints its banner, and the lock is ready
// for all of them when their call returns.
TEST(Startup, InitFromSeveralThreadsAtOnce) {
    const int threads = 8;
    std::atomic<int> locked{0};
    std::string out = captureStdout([&] {
        std::vector<std::thread> pool;
        pool.reserve(threads);
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([&] {
                KOVRINinit();
                if (pthread_mutex_lock(&pthread_stdio_lock) == 0) {
                    ++locked;
                    pthread_mutex_unlock(&pthread_stdio_lock);
                }
            });
        for (std::thread& t : pool) t.join();
    });
    EXPECT_EQ(locked.load(), threads);
    size_t banners = 0;
    for (size_t at = out.find("KOVRIN 1.0 "); at != std::string::npos;
         at = out.find("KOVRIN 1.0 ", at + 1))
        ++banners;
    EXPECT_EQ(banners, static_cast<size_t>(threads));
}

}  // namespace
