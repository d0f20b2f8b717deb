// The thread object (KOVRINts_thread_c.h) over POSIX threads.
#include "KOVRINts_thread_c.h"

#include <cstdio>

namespace {

// Held by create() across the platform's creation call, and passed by every new thread of
// create() before it runs: so the platform's store of the new id into itsThread is complete
// before run() can return and the thread can delete the object.
pthread_mutex_t startGate = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

extern "C" void* entryPoint(void* arg) {
    pthread_mutex_lock(&startGate);
    pthread_mutex_unlock(&startGate);
    KOVRINts_thread_c* self = static_cast<KOVRINts_thread_c*>(arg);
    self->run();
    delete self;
    return nullptr;
}

KOVRINts_thread_c::KOVRINts_thread_c() : itsThread(), _initted(false), _running(false) {}

KOVRINts_thread_c::~KOVRINts_thread_c() = default;

void KOVRINts_thread_c::run() {}

int KOVRINts_thread_c::create(void* (*threaded_func)(void*), void* arg) {
    return pthread_create(&itsThread, nullptr, threaded_func, arg);
}

void KOVRINts_thread_c::create() {
    if (_initted) return;
    _running = true;
    _initted = true;
    pthread_mutex_lock(&startGate);
    if (create(entryPoint, this) != 0) {
        fputs("KOVRINts_thread_c::create(void) : cannot create thread\n", stderr);
        _initted = false;
        _running = false;
    }
    // From a successful start on the object belongs to its thread: it is not touched again.
    pthread_mutex_unlock(&startGate);
}

KOVRIN_THREAD_T* KOVRINts_thread_c::getThread() { return &itsThread; }

bool KOVRINts_thread_c::detach() { return pthread_detach(itsThread) == 0; }

bool KOVRINts_thread_c::join() { return pthread_join(itsThread, nullptr) == 0; }

void KOVRINts_thread_c::start() { create(); }

void KOVRINts_thread_c::stop() { _running = false; }

bool KOVRINts_thread_c::isRunning() const { return _running; }
