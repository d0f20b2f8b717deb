// The toolkit's one readiness wait on a single descriptor, used by every transfer of the
// UDP socket. Internal to the toolkit.
#pragma once

#include <sys/time.h>

namespace kovrin_detail {

// Waits until fd is readable (forWrite false) or writable (forWrite true), at most *limit
// (null: without limit; a zero limit only looks). Descriptors below FD_SETSIZE go through
// select(); larger ones through ppoll(), with the same outcomes. Returns 1 when ready, 0 when
// the limit passed, -1 with errno set when the wait failed (EINTR, EBADF, EINVAL).
int waitForDescriptor(int fd, bool forWrite, const struct timeval* limit);

}  // namespace kovrin_detail
