// The thread object: a function in a thread of its own, or the object's run() in a thread
// that then deletes the object.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "CaptureStdout.h"
#include "KOVRINts_thread_c.h"

namespace {

using std::chrono::seconds;

const char refusedLine[] = "KOVRINts_thread_c::create(void) : cannot create thread\n";

// What a thread object started with create() tells the test. Shared, so that it outlives the
// object, which its thread deletes.
struct Probe {
    std::atomic<int> runs{0};
    pthread_t runThread{};
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<pthread_t> destroyed;  // the thread that ran the destructor
};

// Runs the base class's run(). Its destructor reports, and detaches the thread when asked
// (a thread started by create() is otherwise never joined).
class Watched : public KOVRINts_thread_c {
public:
    Watched(std::shared_ptr<Probe> probe, bool detachAtEnd)
        : probe_(std::move(probe)), detachAtEnd_(detachAtEnd) {}
    ~Watched() override {
        if (detachAtEnd_) detach();
        probe_->destroyed.set_value(pthread_self());
    }

protected:
    std::shared_ptr<Probe> probe_;

private:
    bool detachAtEnd_;
};

// A run() that does not return until the test releases it.
class Waiting : public Watched {
public:
    explicit Waiting(std::shared_ptr<Probe> probe) : Watched(std::move(probe), false) {}
    void run() override {
        probe_->runThread = pthread_self();
        ++probe_->runs;
        probe_->started.set_value();
        probe_->released.wait();
    }
};

// A run() that works until stop() clears the running flag (or 10 seconds pass).
class Polling : public Watched {
public:
    explicit Polling(std::shared_ptr<Probe> probe) : Watched(std::move(probe), false) {}
    void run() override {
        probe_->started.set_value();
        for (int i = 0; i < 10000 && isRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

bool ready(std::future<void>& f) { return f.wait_for(seconds(5)) == std::future_status::ready; }

TEST(Thread, BaseRunReturnsAtOnceAndTheThreadDeletesTheObject) {
    auto probe = std::make_shared<Probe>();
    std::future<pthread_t> destroyed = probe->destroyed.get_future();
    Watched* thread = new Watched(probe, true);
    std::string errors = captureStderr([&] { thread->create(); });
    EXPECT_EQ(errors, "");
    ASSERT_EQ(destroyed.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_FALSE(pthread_equal(destroyed.get(), pthread_self()));
}

TEST(Thread, RunThatDoesNotReturnKeepsTheObjectAndASecondCreateDoesNothing) {
    auto probe = std::make_shared<Probe>();
    std::future<void> started = probe->started.get_future();
    std::future<pthread_t> destroyed = probe->destroyed.get_future();
    Waiting* thread = new Waiting(probe);
    EXPECT_FALSE(thread->isRunning());
    thread->create();
    ASSERT_TRUE(ready(started));

    EXPECT_TRUE(thread->isRunning());
    KOVRIN_THREAD_T* id = thread->getThread();
    EXPECT_EQ(thread->getThread(), id);
    EXPECT_TRUE(pthread_equal(*id, probe->runThread));
    std::string out,
        errors = captureStderr([&] { out = captureStdout([&] { thread->create(); }); });
    EXPECT_EQ(errors, "");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(thread->isRunning());
    EXPECT_TRUE(thread->detach());

    probe->release.set_value();  // from here on the object is gone
    ASSERT_EQ(destroyed.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_TRUE(pthread_equal(destroyed.get(), probe->runThread));
    EXPECT_EQ(probe->runs.load(), 1);
}

TEST(Thread, StopEndsARunThatPollsIsRunning) {
    auto probe = std::make_shared<Probe>();
    std::future<void> started = probe->started.get_future();
    std::future<pthread_t> destroyed = probe->destroyed.get_future();
    Polling* thread = new Polling(probe);
    thread->start();
    ASSERT_TRUE(ready(started));
    EXPECT_TRUE(thread->isRunning());
    EXPECT_TRUE(thread->detach());
    thread->stop();
    EXPECT_EQ(destroyed.wait_for(seconds(5)), std::future_status::ready);
}

struct Call {
    void* arg = nullptr;
    pthread_t self{};
    std::atomic<bool> returned{false};
};

void* recordCall(void* arg) {
    Call* call = static_cast<Call*>(arg);
    call->arg = arg;
    call->self = pthread_self();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // join must really wait
    call->returned = true;
    return nullptr;
}

void* nullArgSeen = reinterpret_cast<void*>(1);
void* recordNullArg(void* arg) {
    nullArgSeen = arg;
    return nullptr;
}

TEST(Thread, CreateWithAFunctionRunsItWithItsArgumentAndJoinWaitsForIt) {
    KOVRINts_thread_c thread;
    Call call;
    ASSERT_EQ(thread.create(recordCall, &call), 0);
    EXPECT_FALSE(thread.isRunning());
    EXPECT_TRUE(thread.join());
    EXPECT_TRUE(call.returned);
    EXPECT_EQ(call.arg, &call);
    EXPECT_TRUE(pthread_equal(*thread.getThread(), call.self));

    KOVRINts_thread_c other;
    ASSERT_EQ(other.create(recordNullArg, nullptr), 0);
    EXPECT_TRUE(other.join());
    EXPECT_EQ(nullArgSeen, nullptr);
}

// create(func, arg) leaves the flags alone, so create() on the same object still starts.
TEST(Thread, CreateWithAFunctionDoesNotCountAsStarted) {
    auto probe = std::make_shared<Probe>();
    std::future<pthread_t> destroyed = probe->destroyed.get_future();
    Watched* thread = new Watched(probe, true);
    Call call;
    ASSERT_EQ(thread->create(recordCall, &call), 0);
    EXPECT_TRUE(thread->join());
    EXPECT_FALSE(thread->isRunning());
    thread->create();
    EXPECT_EQ(destroyed.wait_for(seconds(5)), std::future_status::ready);
}

// While alive, the platform cannot give a thread its default stack: every thread creation
// with default attributes is refused.
class ThreadsRefused {
public:
    ThreadsRefused() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, static_cast<size_t>(1) << 46);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~ThreadsRefused() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }

private:
    pthread_attr_t saved_;
};

void* doNothing(void* /*arg*/) { return nullptr; }

TEST(Thread, RefusedThreadIsReportedOncePerCreateAndLeavesTheObjectWithItsCreator) {
    auto probe = std::make_shared<Probe>();
    std::future<pthread_t> destroyed = probe->destroyed.get_future();
    Watched* thread = new Watched(probe, true);
    {
        ThreadsRefused refused;
        pthread_t check;
        if (pthread_create(&check, nullptr, doNothing, nullptr) == 0) {
            pthread_join(check, nullptr);
            delete thread;
            GTEST_SKIP() << "this platform still creates threads with a huge default stack";
        }

        KOVRINts_thread_c plain;
        int result = 0;
        std::string out,
            errors = captureStderr(
                [&] { out = captureStdout([&] { result = plain.create(doNothing, nullptr); }); });
        EXPECT_EQ(result, EAGAIN);
        EXPECT_EQ(out + errors, "");

        for (int attempt = 0; attempt < 2; ++attempt) {
            errors = captureStderr([&] { thread->create(); });
            EXPECT_EQ(errors, refusedLine);
            EXPECT_FALSE(thread->isRunning());
        }
    }
    // Still the creator's, and not marked as started: the next create() tries again.
    thread->create();
    EXPECT_EQ(destroyed.wait_for(seconds(5)), std::future_status::ready);
}

}  // namespace
