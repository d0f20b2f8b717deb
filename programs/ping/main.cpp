// kovrin-ping: sends datagrams to a UDP echo server, prints each reply's round trip like
// ping does, and ends with a summary.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "Agent.h"
#include "PingCommandLine.h"
#include "PingOptions.h"
#include "PingRun.h"
#include "StampPing.h"

namespace {

const char writeFailure[] = "kovrin-ping: cannot write to standard output\n";

// A standard descriptor that is closed would be taken by the socket or the stop pipe, and what
// is printed would go there (to the echo server). Each closed one is held by /dev/null; false
// when standard output was closed, which is output that cannot be written.
bool holdStandardDescriptors() {
    bool outputOpen = true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (fd == STDOUT_FILENO) outputOpen = false;
        // The lowest free descriptor: this one, as the lower ones are open by now.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    return outputOpen;
}

}  // namespace

int main(int argc, char** argv) {
    if (!holdStandardDescriptors()) {
        fputs(writeFailure, stderr);
        return PING_EXIT_ERROR;
    }
    // A reader that goes away is output that cannot be written (status 2), in every mode and
    // for the help too, never death by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Line-buffered, so each reply line reaches a pipe or a log as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (kovrin_programs::printCompletionWords(argc, argv, {kovrin_ping::optionTable()}, stdout))
        return 0;
    // Several hosts, a targets file or a metrics endpoint: the agent's run.
    if (isAgentCommandLine(argc, argv)) {
        AgentOptions agent;
        const int agentStatus = parseAgentOptions(argc, argv, &agent, stderr);
        if (agentStatus < 0) return runAgent(agent);
        return agentStatus;
    }
    PingOptions options;
    int status = parsePingOptions(argc, argv, &options, {stdout, stderr});
    if (status < 0) return options.stamp ? runStampPing(options) : runPing(options);
    // The help or the version that cannot be written is an error like any other output.
    if (status == PING_EXIT_REPLIED && (fflush(stdout) != 0 || ferror(stdout) != 0)) {
        fputs(writeFailure, stderr);
        return PING_EXIT_ERROR;
    }
    return status;
}
