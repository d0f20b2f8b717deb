// A child with a slow or stuck reader of its standard output (SlowReaderProcess.h).
#include "SlowReaderProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

SlowReaderProcess::SlowReaderProcess(const char* path, const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (pipe(out) != 0) return;
    if (pipe(err) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path, argv.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    fd_ = out[0];
    errFd_ = err[0];
}

SlowReaderProcess::~SlowReaderProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
    if (errFd_ >= 0) ::close(errFd_);
}

int SlowReaderProcess::pending() const {
    int n = 0;
    return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
}

bool SlowReaderProcess::waitUntilOutputIsStuck() const {
    int last = -1;
    int still = 0;
    for (int i = 0; i < 600 && still < 40; ++i) {
        usleep(5000);
        const int now = pending();
        // Nearly full: the pipe's pages hold whole writes, so lines of a few hundred bytes
        // leave a tail of each page unused and a blocked writer may stop below 60000.
        still = now == last && now >= 49152 ? still + 1 : 0;
        last = now;
    }
    return still >= 40;
}

void SlowReaderProcess::readSome(size_t bytes) {
    std::string chunk(bytes, '\0');
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    const ssize_t n = read(fd_, chunk.data(), bytes);
    if (n > 0) out_.append(chunk, 0, static_cast<size_t>(n));
}

std::optional<int> SlowReaderProcess::waitExit(int timeoutMs, size_t pace) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            while (pace > 0 && pending() > 0) readSome(65536);
            readErrors();
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (pace > 0) readSome(pace);
        usleep(5000);
    }
    return std::nullopt;
}

const std::string& SlowReaderProcess::errorsSoFar() {
    char chunk[4096];
    struct pollfd p = {errFd_, POLLIN, 0};
    ssize_t n = 1;
    while (n > 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0)
        if ((n = read(errFd_, chunk, sizeof chunk)) > 0) err_.append(chunk, static_cast<size_t>(n));
    return err_;
}

// Everything the exited child left in its standard error (its write end is closed).
void SlowReaderProcess::readErrors() {
    char chunk[4096];
    ssize_t n;
    while ((n = read(errFd_, chunk, sizeof chunk)) > 0) err_.append(chunk, static_cast<size_t>(n));
}
