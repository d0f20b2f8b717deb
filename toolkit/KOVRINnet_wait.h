// The toolkit's one readiness wait on a single descriptor, used by every transfer of the
// UDP socket. Internal to the toolkit.
#pragma once

#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>

#include <cerrno>

#include "KOVRINnet_syscall.h"

namespace kovrin_detail {

// The wait for a descriptor too large for an fd_set: one ppoll() entry, its outcomes mapped
// onto those of select.
int pollDescriptor(int fd, bool forWrite, const struct timeval* limit);

// Waits until fd (0 or more) is readable (forWrite false) or writable (forWrite true), at most
// *limit (null: without limit; a zero limit only looks). Descriptors below FD_SETSIZE go
// through select(); larger ones through ppoll(), with the same outcomes. Returns 1 when ready,
// 0 when the limit passed, -1 with errno set when the wait failed (EINTR, EBADF, EINVAL).
// Inline, as the wait of a receive that finds the server waiting for each datagram.
inline int waitForDescriptor(int fd, bool forWrite, const struct timeval* limit) {
    if (fd >= FD_SETSIZE) return pollDescriptor(fd, forWrite, limit);
    struct timeval span;
    struct timeval* spanPtr = nullptr;
    if (limit != nullptr) {  // select writes what is left of the limit back
        span = *limit;
        spanPtr = &span;
    }
#if KOVRIN_DIRECT_SYSCALLS && defined(SYS_select)
    // The select system call itself (KOVRINnet_syscall.h says why); the outcome is the same
    // as the C library's select. The set is the kernel's: bit fd % 64 of word fd / 64, and
    // with fd + 1 descriptors it reads and writes words 0 to fd / 64 alone, so only those are
    // cleared, not all 1024 bits.
    constexpr int bitsPerWord = 8 * sizeof(unsigned long);
    unsigned long set[FD_SETSIZE / bitsPerWord];
    const int word = fd / bitsPerWord;
    for (int i = 0; i < word; ++i) set[i] = 0;
    const unsigned long bit = 1UL << (fd % bitsPerWord);
    set[word] = bit;
    const long place = reinterpret_cast<long>(set);
    const long n = systemCall(SYS_select, fd + 1L, forWrite ? 0 : place, forWrite ? place : 0, 0,
                              reinterpret_cast<long>(spanPtr), 0);
    if (n < 0) {
        errno = static_cast<int>(-n);
        return -1;
    }
    return (set[word] & bit) != 0 ? 1 : 0;
#else
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    int n = select(fd + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, spanPtr);
    if (n < 0) return -1;
    return FD_ISSET(fd, &set) ? 1 : 0;
#endif
}

}  // namespace kovrin_detail
