// Toolkit start-up and shutdown: the version banner, the debug level taken from
// KOVRIN_DEBUG, and the process-wide console lock.
#pragma once

#include <pthread.h>

#include "kovrin_export.h"

// The console lock: a plain (non-recursive) mutex, initialised by the first KOVRINinit().
// The serialized console messages hold it for the whole of each message.
extern KOVRIN_EXPORT pthread_mutex_t pthread_stdio_lock;

// Prints the banner, reads the debug level from KOVRIN_DEBUG and, on the first call in the
// process only, initialises pthread_stdio_lock (safe when several threads call it at once).
KOVRIN_EXPORT void KOVRINinit();

// Destroys pthread_stdio_lock; call it only once no thread prints console messages any more.
KOVRIN_EXPORT void KOVRINexit();

// Sets the debug level from KOVRIN_DEBUG, read like atoi and clamped to the int range;
// 0 when the variable is unset, empty or not a number.
KOVRIN_EXPORT void checkDebugLevel();

// A probe under its plain symbol name: returns 1 for any argument, null included.
extern "C" KOVRIN_EXPORT int findkovrin(char* c);
