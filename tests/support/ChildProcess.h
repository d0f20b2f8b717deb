// A program started as a child process with its standard output and error read through
// pipes. It is ended by its PID, never by name, at the latest when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
public:
    // Starts program with args (argv[1] on); throws when it cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard output until it contains needle (true), or until timeoutMs passes or the
    // child exits without having printed it (false, at once).
    bool waitForOutput(const std::string& needle, int timeoutMs = 5000);
    // True once the child has exited (it is then reaped; waitExit gives its status).
    bool exited();
    // Everything read from standard output (and standard error) so far.
    const std::string& output() const { return out_; }
    const std::string& errors() const { return err_; }
    // Waits up to timeoutMs for the child to exit by itself; its exit status, or nothing.
    std::optional<int> waitExit(int timeoutMs = 5000);
    // Sends sig to the child's PID and reaps it, then reads what is left in the pipes;
    // returns the wait status.
    int kill(int sig);
    // Signals the child's PID without reaping it.
    void signal(int sig);

private:
    void pump(int timeoutMs);
    void drain();

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_;
    std::string err_;
};

// The resident memory of process pid in kB (VmRSS from /proc/<pid>/status); -1 when unreadable.
long residentKb(pid_t pid);

// The local UDP ports on which process pid holds a bound socket (from /proc), in no order.
std::vector<uint16_t> udpPortsOf(pid_t pid);
