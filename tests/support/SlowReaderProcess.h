// A program as a child whose standard output is a pipe that the test reads only when it says
// so (or never): a slow or stuck reader. Its standard error is a pipe read once it has exited.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

class SlowReaderProcess {
public:
    // Starts path with args; pid() is not positive when it could not be started.
    SlowReaderProcess(const char* path, const std::vector<std::string>& args);
    // Ends the child by its PID (SIGKILL) unless it was already reaped.
    ~SlowReaderProcess();
    SlowReaderProcess(const SlowReaderProcess&) = delete;
    SlowReaderProcess& operator=(const SlowReaderProcess&) = delete;

    // The child's PID (-1 when it could not be started).
    pid_t pid() const { return pid_; }
    // Bytes waiting in the output pipe (-1 when it cannot be told).
    int pending() const;
    // Waits (3 s at most) until the unread output fills its pipe (64 KiB, 48 KiB at least) and
    // stops growing for 200 ms: the writer is then blocked, and not even a summary would fit. False
    // when it never got there.
    bool waitUntilOutputIsStuck() const;
    // Reads up to bytes of what is there now.
    void readSome(size_t bytes);
    // Its exit status (128 + the signal when a signal ended it) once it exited within
    // timeoutMs, reading at pace bytes every 5 ms while waiting (none for 0).
    std::optional<int> waitExit(int timeoutMs, size_t pace);
    // What was read of its standard output.
    const std::string& output() const { return out_; }
    // Its standard error, once it has exited.
    const std::string& errors() const { return err_; }
    // What its standard error holds by now, read without waiting (kept for errors()).
    const std::string& errorsSoFar();

private:
    void readErrors();

    pid_t pid_ = -1;
    int fd_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    std::string out_;
    std::string err_;
};
