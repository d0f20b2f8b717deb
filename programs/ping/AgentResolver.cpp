// The agent's look-ups on a thread of their own (AgentResolver.h).
#include "AgentResolver.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>
#include <utility>

AgentResolver::Shared::~Shared() {
    if (event >= 0) close(event);
}

AgentResolver::~AgentResolver() {
    if (!thread_.joinable()) return;
    bool busy = false;
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->closing = true;
        busy = shared_->busy;
    }
    shared_->changed.notify_all();
    // A thread waiting for work ends at once; one in a look-up is left to finish it alone.
    if (busy)
        thread_.detach();
    else
        thread_.join();
}

bool AgentResolver::start() {
    auto shared = std::make_shared<Shared>();
    shared->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->event < 0) return false;
    // The stop and reload signals stay with the agent's own thread.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    bool started = true;
    try {
        thread_ = std::thread(run, shared);
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (started) shared_ = std::move(shared);
    return started;
}

int AgentResolver::fd() const { return shared_ ? shared_->event : -1; }

void AgentResolver::ask(Done asked) {
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->asked.push_back(std::move(asked));
    }
    shared_->changed.notify_all();
}

std::vector<AgentResolver::Done> AgentResolver::take() {
    uint64_t count = 0;
    if (read(shared_->event, &count, sizeof count) < 0) {
        // Nothing to read: what is back was taken with an earlier signal.
    }
    std::vector<Done> back;
    std::lock_guard<std::mutex> hold(shared_->lock);
    while (!shared_->back.empty()) {
        back.push_back(std::move(shared_->back.front()));
        shared_->back.pop_front();
    }
    return back;
}

void AgentResolver::run(const std::shared_ptr<Shared>& shared) {
    std::unique_lock<std::mutex> hold(shared->lock);
    for (;;) {
        shared->changed.wait(hold, [&shared] { return shared->closing || !shared->asked.empty(); });
        if (shared->closing) break;
        Done job = std::move(shared->asked.front());
        shared->asked.pop_front();
        shared->busy = true;
        hold.unlock();
        job.resolved = job.target->resolve(&job.error);
        hold.lock();
        shared->busy = false;
        shared->back.push_back(std::move(job));
        const uint64_t one = 1;
        if (write(shared->event, &one, sizeof one) < 0) {
            // The count is at its limit: the loop has a signal waiting already.
        }
    }
}
