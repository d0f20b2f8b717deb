// kovrin-ping's stop signals and its standard output (PingOutput.h).
#include "PingOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ServerConsole.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lock-free, so the handler may set it and every thread of the run read it.
std::atomic<int> stopRequested{0};
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int /*sig*/) {
    const int saved = errno;
    stopRequested.store(1);
    const char byte = 1;
    if (stopPipe[1] >= 0 && write(stopPipe[1], &byte, 1) < 0) {
        // The pipe is full: a stop is waiting there already.
    }
    errno = saved;
}

// The output's own deadline (none: max), and the moment a stop was first seen by a write.
Clock::time_point outputDeadline = Clock::time_point::max();
Clock::time_point stopSeen = Clock::time_point::max();
bool abandoned = false;
// The agent's mode: a line the output cannot take at once is dropped and counted.
bool dropping = false;
bool relayed = false;  // standard output is the relay's pipe (routeAgentOutput)
std::atomic<uint64_t> linesDropped{0};

// Milliseconds a write may still wait (-1: without limit, 0: none left).
int waitLeftMs() {
    Clock::time_point limit = outputDeadline;
    if (stopRequested.load() != 0) {
        if (stopSeen == Clock::time_point::max()) stopSeen = Clock::now();
        if (stopSeen < limit) limit = stopSeen;
    }
    if (limit == Clock::time_point::max()) return -1;
    const Clock::time_point end = limit + std::chrono::milliseconds(PING_STOP_GRACE_MS);
    const Clock::time_point now = Clock::now();
    if (now >= end) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    return static_cast<int>(left) + 1;
}

// All of size bytes to descriptor 1, or -1. A handled signal only makes it look at the time
// left again; a reader that goes away (EPIPE) or a wait that ran out fails it, and every later
// write fails at once.
ssize_t writeWaiting(const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (abandoned) return -1;
        const int left = waitLeftMs();
        if (left == 0) {
            abandoned = true;
            return -1;
        }
        struct pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {stopPipe[0], POLLIN, 0}};
        // Before a stop, the stop pipe wakes the wait so that the grace starts at once.
        const nfds_t count = stopRequested.load() == 0 && stopPipe[0] >= 0 ? 2 : 1;
        const int ready = poll(fds, count, left);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0 || (fds[0].revents == 0)) continue;
        const ssize_t n = write(STDOUT_FILENO, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            abandoned = true;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

// Each line of data whole into the relay's pipe at once, or dropped and counted when the pipe
// is full (a line of up to PIPE_BUF bytes goes in whole or not at all); only the rest of a
// longer line that went in partly is waited for, so that no line is cut. -1 when the output
// failed (its reader has gone, a full device), as a waiting write fails.
ssize_t writeDropping(const char* data, size_t size) {
    if (abandoned || kovrin_programs::standardOutputFailed()) {
        abandoned = true;
        return -1;
    }
    for (size_t at = 0; at < size;) {
        const void* feed = memchr(data + at, '\n', size - at);
        const size_t end =
            feed != nullptr ? static_cast<size_t>(static_cast<const char*>(feed) - data) + 1 : size;
        ssize_t n;
        do {
            n = write(STDOUT_FILENO, data + at, end - at);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) {
            linesDropped.fetch_add(1, std::memory_order_relaxed);
        } else if (n < 0) {
            abandoned = true;
            return -1;
        } else if (static_cast<size_t>(n) < end - at &&
                   writeWaiting(data + at + n, end - at - static_cast<size_t>(n)) < 0) {
            return -1;
        }
        at = end;
    }
    return static_cast<ssize_t>(size);
}

ssize_t writeOutput(void* /*cookie*/, const char* data, size_t size) {
    return dropping ? writeDropping(data, size) : writeWaiting(data, size);
}

}  // namespace

bool installPingStop() {
    if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        stopPipe[0] = stopPipe[1] = -1;
        return false;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in progress returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

bool pingStopRequested() { return stopRequested.load() != 0; }

int pingStopDescriptor() { return stopPipe[0]; }

bool routePingOutput() {
    fflush(stdout);
    cookie_io_functions_t functions;
    memset(&functions, 0, sizeof functions);
    functions.write = writeOutput;
    FILE* stream = fopencookie(nullptr, "w", functions);
    if (stream == nullptr) return false;
    setvbuf(stream, nullptr, _IOLBF, 0);
    stdout = stream;  // glibc's stdout is a variable that may be set
    return true;
}

void setPingOutputDeadline(Clock::time_point deadline) { outputDeadline = deadline; }

bool routeAgentOutput() {
    // A write into the relay's pipe never waits: its reading end is this process's own thread.
    if (!kovrin_programs::relayStandardOutput() || !routePingOutput()) return false;
    relayed = true;
    dropping = true;
    return true;
}

void setPingOutputDropping(bool drop) {
    fflush(stdout);
    dropping = drop;
}

uint64_t pingOutputLinesDropped() { return linesDropped.load(std::memory_order_relaxed); }

bool finishPingOutput() {
    setPingOutputDropping(false);
    if (fflush(stdout) != 0 || ferror(stdout) || abandoned) {
        if (relayed) kovrin_programs::finishStandardOutputRelay(0);
        return false;
    }
    if (!relayed) return true;
    // As long as a write may wait: without limit until a stop (or the deadline), then the
    // grace; in slices, so that a stop that comes meanwhile starts the grace.
    for (;;) {
        const int left = waitLeftMs();
        const int slice = left < 0 || left > 100 ? 100 : left;
        if (kovrin_programs::finishStandardOutputRelay(slice)) return true;
        if (left == 0 || kovrin_programs::standardOutputFailed()) return false;
    }
}
