// The readiness wait on one descriptor (KOVRINnet_wait.h): select() below FD_SETSIZE, ppoll()
// at and above it, where an fd_set cannot hold the descriptor.
#include "KOVRINnet_wait.h"

#include <poll.h>
#include <sys/select.h>

#include <cerrno>
#include <ctime>
#include <limits>

namespace kovrin_detail {

bool limitToSpan(const struct timeval& limit, struct timespec* span) {
    if (limit.tv_sec < 0 || limit.tv_usec < 0) return false;
    const time_t carry = static_cast<time_t>(limit.tv_usec / 1000000);
    const time_t longest = std::numeric_limits<time_t>::max();
    span->tv_sec = limit.tv_sec > longest - carry ? longest : limit.tv_sec + carry;
    span->tv_nsec = static_cast<long>(limit.tv_usec % 1000000) * 1000L;
    return true;
}

// A descriptor too large for an fd_set: one ppoll() entry, its outcomes mapped onto those
// of select (a descriptor that is not open fails with EBADF, as select does; the limit is
// read as select reads it, limitToSpan).
int pollDescriptor(int fd, bool forWrite, const struct timeval* limit) {
    struct pollfd entry = {fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    struct timespec span;
    struct timespec* spanPtr = nullptr;
    if (limit != nullptr) {
        if (!limitToSpan(*limit, &span)) {
            errno = EINVAL;
            return -1;
        }
        spanPtr = &span;
    }
    int n = ppoll(&entry, 1, spanPtr, nullptr);
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (entry.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    const short readyMask = forWrite ? (POLLOUT | POLLERR) : (POLLIN | POLLHUP | POLLERR);
    return (entry.revents & readyMask) != 0 ? 1 : 0;
}

int waitForDescriptor(int fd, bool forWrite, const struct timeval* limit) {
    if (fd >= FD_SETSIZE) return pollDescriptor(fd, forWrite, limit);
    struct timeval span;
    struct timeval* spanPtr = nullptr;
    if (limit != nullptr) {  // select writes what is left of the limit back
        span = *limit;
        spanPtr = &span;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    const int n =
        select(fd + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, spanPtr);
    if (n < 0) return -1;
    return FD_ISSET(fd, &set) ? 1 : 0;
}

}  // namespace kovrin_detail
