// Interrupting a blocking call with a signal that the process handles.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

// While it exists, SIGUSR1 has a handler that does nothing, so the signal interrupts a
// blocking call instead of ending the process.
class HandledSignal {
public:
    HandledSignal() {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &saved_);
    }
    ~HandledSignal() { sigaction(SIGUSR1, &saved_, nullptr); }
    HandledSignal(const HandledSignal&) = delete;
    HandledSignal& operator=(const HandledSignal&) = delete;

private:
    struct sigaction saved_;
};

// Runs call in a thread of its own and sends that thread SIGUSR1 (handled) every 20 ms until
// call returns. After 5 seconds without a return, unblock is run, which must make call return.
// Returns call's result.
inline int interruptedCall(const std::function<int()>& call, const std::function<void()>& unblock) {
    HandledSignal handled;
    std::atomic<bool> done{false};
    int result = 0;
    std::thread waiter([&] {
        result = call();
        done = true;
    });
    for (int i = 0; i < 250 && !done; ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done) unblock();
    waiter.join();
    return result;
}
