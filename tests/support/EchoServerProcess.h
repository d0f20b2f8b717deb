// The echo server, FennowServerTest, as a real process on a port of the system's choice: it
// is started with port argument 0, its ready line is awaited, and the port it bound is read
// back from the system's socket table. It is ended by its PID, at the latest when the object
// goes. A server that exits before its ready line fails the start at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"

class EchoServerProcess {
public:
    // The server program at path; extraArgs follow the port argument on its command line.
    explicit EchoServerProcess(std::string path, std::vector<std::string> extraArgs = {});

    // Starts the server and waits up to timeoutMs for its ready line and its bound port;
    // false (with the reason in failure()) when it exits first, stays silent or binds none.
    bool start(int timeoutMs = 10000);
    // Why start() failed, with what the server printed.
    const std::string& failure() const { return failure_; }

    // The port the server bound (0 before a successful start).
    uint16_t port() const { return port_; }
    // The running process; valid after start().
    ChildProcess& process() { return *process_; }
    // Ends the server by its PID with SIGTERM; its standard error (where sanitizer reports of
    // the server land), empty when all was well.
    std::string stop();

private:
    std::string path_;
    std::vector<std::string> extraArgs_;
    std::optional<ChildProcess> process_;
    uint16_t port_ = 0;
    std::string failure_;
};
