// A thread object: runs a function, or its own overridable run(), in a new POSIX thread.
#pragma once

#include <pthread.h>

#include <atomic>

#include "kovrin_export.h"

typedef pthread_t KOVRIN_THREAD_T;

// The start routine of create(): calls the object's run(), then deletes the object through
// its virtual destructor. Always returns null.
extern "C" KOVRIN_EXPORT void* entryPoint(void* arg);

// Ownership: an object started with the argument-less create() must come from a plain
// `new`; from a successful start on it belongs to its thread, which deletes it the moment
// run() returns. An object used only with create(func, arg) is never touched by the thread.
class KOVRIN_EXPORT KOVRINts_thread_c {
public:
    // Both flags false; no thread yet.
    KOVRINts_thread_c();
    // Ends the object only: neither waits for nor stops its thread.
    virtual ~KOVRINts_thread_c();

    // The work of a thread started by create(); this version returns at once.
    virtual void run();

    // Starts a thread running threaded_func(arg) with default attributes and stores its id;
    // returns 0, or the platform's error number (nothing printed, flags untouched).
    int create(void* (*threaded_func)(void*), void* arg);

    // Starts a thread that runs run() and then deletes this object. Does nothing when already
    // started. When the platform refuses the thread, prints
    // "KOVRINts_thread_c::create(void) : cannot create thread\n" to standard error and clears
    // both flags, so a later call tries again.
    void create();

    // The address of the stored thread id (the same address on every call).
    KOVRIN_THREAD_T* getThread();
    // Detaches the thread; true when the platform reports success.
    bool detach();
    // Waits for the thread to end and drops its result; true when the platform reports success.
    bool join();

    // start() is create(). stop() asks a running run() to finish: it clears the running flag,
    // which a run() that polls isRunning() sees and returns on (after which the object is
    // gone). isRunning() reports that flag: true from create() until stop() or a failed start.
    // All three are safe to call from any thread while the object exists.
    void start();
    void stop();
    bool isRunning() const;

private:
    KOVRIN_THREAD_T itsThread;
    bool _initted;
    std::atomic<bool> _running;
};
