// Descriptors of 1024 and more, beyond what an fd_set holds: raising the limit and getting a
// socket opened up there.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

// Raises the soft descriptor limit to at least wanted when the hard limit allows it. Returns
// false, with the reason in *why, when it does not.
inline bool raiseDescriptorLimit(rlim_t wanted, std::string* why) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        *why = "getrlimit failed";
        return false;
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
            *why = "the hard descriptor limit " + std::to_string(limit.rlim_max) + " is below " +
                   std::to_string(wanted);
            return false;
        }
        limit.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            *why = "setrlimit failed";
            return false;
        }
    }
    return true;
}

// Runs body while every free descriptor below target is taken by a placeholder, so that a
// descriptor that body opens is target or above. Returns false when the placeholders could
// not be set up (body is then not run).
inline bool withDescriptorsBelowTaken(int target, const std::function<void()>& body) {
    int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (placeholder < 0) return false;
    std::vector<int> taken;
    bool complete = true;
    for (int fd = 0; fd < target; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;  // already in use
        if (dup2(placeholder, fd) != fd) {
            complete = false;
            break;
        }
        taken.push_back(fd);
    }
    if (complete) body();
    for (int fd : taken) ::close(fd);
    ::close(placeholder);
    return complete;
}
