// One system call made directly, for the socket's per-datagram calls (sendto, recvfrom,
// select). Internal to the toolkit; installed because the UDP socket's inline send and
// receive use it.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// KOVRIN_DIRECT_SYSCALLS is 1 where the socket's per-datagram calls are made as system calls
// of their own, 0 where they go through the C library's sendto, recvfrom and select: in a
// build under AddressSanitizer or ThreadSanitizer, whose interceptors of those functions check
// the caller's buffers and see the kernel's writes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVRIN_DIRECT_SYSCALLS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOVRIN_DIRECT_SYSCALLS 0
#endif
#endif
#ifndef KOVRIN_DIRECT_SYSCALLS
#define KOVRIN_DIRECT_SYSCALLS 1
#endif

namespace kovrin_detail {

// Makes system call number with six arguments (unused ones 0) and returns its result: 0 or
// more on success, the error number negated on failure; errno is left as it was.
//
// Why not the C library's functions: in a process with more than one thread, sendto,
// recvfrom and select switch thread cancellation on and off around every call, which costs
// more user-space instructions than the rest of a transfer, and nothing in the toolkit
// cancels threads. On x86-64 Linux the call is the instruction itself (number in rax,
// arguments in rdi, rsi, rdx, r10, r8, r9; result in rax; the kernel overwrites rcx and r11
// and may read or write any memory the arguments point to); elsewhere it goes through the C
// library's syscall(). The call, its result and its error number are the same either way.
inline long systemCall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
#if defined(__x86_64__) && defined(__linux__)
    long result;
    register long r10 __asm__("r10") = a4;
    register long r8 __asm__("r8") = a5;
    register long r9 __asm__("r9") = a6;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
#else
    const int before = errno;
    long result = syscall(number, a1, a2, a3, a4, a5, a6);
    if (result < 0) {
        result = -errno;
        errno = before;
    }
    return result;
#endif
}

}  // namespace kovrin_detail
