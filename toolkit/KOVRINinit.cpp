// Toolkit start-up and shutdown (KOVRINinit.h): the banner, the debug level read from the
// environment, and the console lock that every serialized message takes.
#include "KOVRINinit.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "KOVRINmisc_debug.h"

pthread_mutex_t pthread_stdio_lock;

namespace {

pthread_once_t stdioLockOnce = PTHREAD_ONCE_INIT;

void initStdioLock() { pthread_mutex_init(&pthread_stdio_lock, nullptr); }

// The banner, in one formatted write. The build date and time are fixed at compile time.
void version() {
    printf("KOVRIN %s (%s) [%s] - [COMPILED %s %s]\n\n", "1.0", "JUNE 06 2006",
           "MICROSOFT WINDOWS THREAD VERSION", __DATE__, __TIME__);
}

// Reads text the way atoi does (leading blanks, one sign, decimal digits up to the first
// other character, 0 without digits), but clamps values outside the int range instead of
// leaving them undefined.
int parseLevel(const char* text) {
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

void checkDebugLevel() {
    const char* debugLevel = std::getenv("KOVRIN_DEBUG");
    ozmiSetDebugFilter(debugLevel != nullptr ? parseLevel(debugLevel) : 0);
}

void KOVRINinit() {
    version();
    checkDebugLevel();
    pthread_once(&stdioLockOnce, initStdioLock);
}

void KOVRINexit() { pthread_mutex_destroy(&pthread_stdio_lock); }

extern "C" int findkovrin(char* /*c*/) { return 1; }
