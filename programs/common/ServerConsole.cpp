// The standard-output relay and the stop signals of the servers (ServerConsole.h).
#include "ServerConsole.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kovrin_programs {
namespace {

// The relay's two ends and whether its thread has passed on everything (the pipe's writing
// end closed and all of it read and written on). Made once and never released: the relay
// thread may still be waiting on the output when the process ends.
struct Relay {
    int in = -1;   // the pipe's reading end
    int out = -1;  // the original standard output
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
};

std::atomic<Relay*> relay{nullptr};
std::atomic<bool> finished{false};
// A write to the original output failed: its reader has gone, or the device is full.
std::atomic<bool> outputFailed{false};

// Writes all of the length bytes to fd, waiting as long as it takes; false when a write
// failed, which costs what was left of them.
bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n >= 0) {
            data += n;
            length -= static_cast<size_t>(n);
        } else if (errno == EAGAIN) {  // someone else made the output non-blocking
            pollfd entry = {fd, POLLOUT, 0};
            poll(&entry, 1, -1);
        } else if (errno != EINTR) {
            return false;  // the reader has gone, or the output fails: the lines are lost
        }
    }
    return true;
}

void* passOn(void* argument) {
    auto* r = static_cast<Relay*>(argument);
    static char buffer[64 * 1024];  // this thread's alone
    for (;;) {
        const ssize_t n = read(r->in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // every writing end is closed
        if (!writeAll(r->out, buffer, static_cast<size_t>(n))) outputFailed.store(true);
    }
    {
        std::lock_guard<std::mutex> hold(r->lock);
        r->done = true;
    }
    r->ended.notify_all();
    return nullptr;
}

// Starts a detached thread running body(argument) with the given signals blocked in it (the
// caller's mask is as before afterwards); false when it cannot be started.
bool startThread(void* (*body)(void*), void* argument, const sigset_t& blocked) {
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int refused = pthread_create(&thread, &attributes, body, argument);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return refused == 0;
}

// The exit's and the stop's own finish: only when the program has not finished the relay
// itself (it then waited as long as it chose).
void finishOnce() {
    if (!finished.load()) finishStandardOutputRelay(stopDrainMs);
}

void finishAtExit() { finishOnce(); }

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void* awaitStop(void* /*unused*/) {
    const sigset_t set = stopSignals();
    int stop = 0;
    while (sigwait(&set, &stop) != 0) {
    }
    finishOnce();
    // The same end as without this thread: the signal's own, with its exit status.
    signal(stop, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, stop);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(stop);
    _exit(128 + stop);  // not reached: the signal ends the process
}

}  // namespace

bool relayStandardOutput() {
    struct stat output;
    // No standard output, or a file: a write there fails or succeeds at once.
    if (fstat(STDOUT_FILENO, &output) != 0 || S_ISREG(output.st_mode)) return true;
    const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out < 0) return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        close(out);
        return false;
    }
    // The pipe is the process's own: making its writing end non-blocking changes nothing for
    // anyone else.
    auto* r = new Relay;
    r->in = ends[0];
    r->out = out;
    sigset_t all;
    sigfillset(&all);
    if (fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0 || !startThread(passOn, r, all)) {
        close(ends[0]);
        close(ends[1]);
        close(out);
        delete r;
        return false;
    }
    fflush(stdout);
    const bool placed = dup2(ends[1], STDOUT_FILENO) == STDOUT_FILENO;
    close(ends[1]);  // the relay thread then ends at once if the pipe was not placed
    if (!placed) return false;
    relay.store(r);
    atexit(finishAtExit);
    return true;
}

bool finishStandardOutputRelay(int waitMs) {
    Relay* r = relay.load();
    if (r == nullptr) return !outputFailed.load();
    if (!finished.exchange(true)) {
        fflush(stdout);
        // The pipe's only writing end is standard output: once it is replaced, the relay
        // thread reads what is left and then the end of the pipe.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    std::unique_lock<std::mutex> hold(r->lock);
    const bool done =
        r->ended.wait_for(hold, std::chrono::milliseconds(waitMs), [r] { return r->done; });
    return done && !outputFailed.load();
}

bool standardOutputFailed() { return outputFailed.load(); }

bool endOnStopSignals() {
    const sigset_t set = stopSignals();
    sigset_t others;  // the stop signals stay blocked in the waiting thread, for sigwait
    sigfillset(&others);
    if (!startThread(awaitStop, nullptr, others)) return false;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return true;
}

}  // namespace kovrin_programs
