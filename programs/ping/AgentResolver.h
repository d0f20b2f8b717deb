// The look-ups of the agent's targets in error, on a thread of their own: a resolver may take
// seconds to answer (or to give up), and the agent's loop, which probes every other target and
// answers scrapes, must never wait for one. The loop hands over a target not yet opened and
// gets it back resolved, or with the reason it is not; a descriptor of its own (in the loop's
// epoll set) is readable while one is back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentTarget.h"

class AgentResolver {
public:
    // A look-up that is back.
    struct Done {
        std::unique_ptr<AgentTarget> target;
        size_t index = 0;         // where the target in error it would replace is
        uint64_t generation = 0;  // the agent's list of targets it was asked for
        bool resolved = false;
        std::string error;  // why not, when not resolved
    };

    AgentResolver() = default;
    // Ends the thread, or leaves it when it is in a look-up (what it shares with this object
    // outlives it; it ends with the process).
    ~AgentResolver();
    AgentResolver(const AgentResolver&) = delete;
    AgentResolver& operator=(const AgentResolver&) = delete;

    // Makes the descriptor and starts the thread (every signal blocked in it); false when
    // either cannot be had.
    bool start();
    // Readable while a look-up is back (-1 before start).
    int fd() const;
    // Resolves asked.target (AgentTarget::resolve) on the thread; its index and generation come
    // back with it.
    void ask(Done asked);
    // The look-ups back by now, in the order they were asked.
    std::vector<Done> take();

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<Done> asked, back;
        bool busy = false;     // the thread is in a look-up
        bool closing = false;  // the thread ends once it is free
        int event = -1;        // an eventfd: the count of look-ups back
        ~Shared();
    };
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};
