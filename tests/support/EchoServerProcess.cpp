#include "EchoServerProcess.h"

#include <signal.h>

#include <utility>

EchoServerProcess::EchoServerProcess(std::string path, std::vector<std::string> extraArgs)
    : path_(std::move(path)), extraArgs_(std::move(extraArgs)) {}

bool EchoServerProcess::start(int timeoutMs) {
    std::vector<std::string> args = {"0"};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    process_.emplace(path_, args);
    // The ready line names the port argument; the port itself is read from the socket table.
    if (!process_->waitForOutput("waiting for a connection in 0\n", timeoutMs)) {
        failure_ = process_->exited() ? "the echo server exited before its ready line"
                                      : "no ready line from the echo server in time";
        failure_ += "\nstdout:\n" + process_->output() + "\nstderr:\n" + process_->errors();
        return false;
    }
    std::vector<uint16_t> ports = udpPortsOf(process_->pid());
    if (ports.size() != 1 || ports[0] == 0) {
        failure_ = "the echo server holds " + std::to_string(ports.size()) + " UDP ports";
        return false;
    }
    port_ = ports[0];
    return true;
}

std::string EchoServerProcess::stop() {
    if (!process_) return "";
    process_->kill(SIGTERM);
    return process_->errors();
}
