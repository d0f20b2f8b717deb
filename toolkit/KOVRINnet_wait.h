// The readiness wait on a single descriptor that every transfer of the UDP socket makes.
// Internal to the toolkit: not installed.
#pragma once

#include <sys/time.h>

#include <ctime>

namespace kovrin_detail {

// A select() time limit as ppoll() takes it, read as select reads it: microseconds of a second
// or more carry into the seconds (a limit too long to hold becomes the longest one). False,
// and *span untouched, for negative seconds or microseconds, which select refuses (EINVAL).
bool limitToSpan(const struct timeval& limit, struct timespec* span);

// The wait for a descriptor too large for an fd_set: one ppoll() entry, its outcomes mapped
// onto those of select.
int pollDescriptor(int fd, bool forWrite, const struct timeval* limit);

// Waits until fd (0 or more) is readable (forWrite false) or writable (forWrite true), at most
// *limit (null: without limit; a zero limit only looks; *limit is not changed). Descriptors
// below FD_SETSIZE go through select(), larger ones through ppoll(), with the same outcomes.
// Returns 1 when ready, 0 when the limit passed, -1 with errno set when the wait failed
// (EINTR, EBADF, EINVAL).
int waitForDescriptor(int fd, bool forWrite, const struct timeval* limit);

}  // namespace kovrin_detail
