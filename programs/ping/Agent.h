// kovrin-ping as an agent: many targets at once (hosts on the command line and a targets
// file), each with its own requests, numbers, counts and schedule, all on one event loop in
// one thread (epoll over one connected socket per target, a timerfd for the next moment any
// target needs), for as long as asked or until SIGINT or SIGTERM; SIGHUP re-reads the targets
// file. Optionally serves every target's counts and round-trip histogram to Prometheus.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "PingCommandLine.h"
#include "Targets.h"

struct AgentOptions {
    std::vector<TargetEntry> hosts;  // the targets of the command line
    const char* targetsFile = nullptr;
    const char* metricsListen = nullptr;  // ADDRESS:PORT, or null
    std::string source;                   // the source label of every series
    bool allAddresses = false;            // a name: one target per address it resolves to
    TargetEntry defaults;                 // what a target leaves out
    long long count = 5;                  // requests per target; 0: until stopped
    double deadline = 0;                  // seconds the run may take; 0: none
    double retry = 30;                    // seconds between tries of a target in error
    bool quiet = false;
    bool json = false;       // the summaries alone, one JSON object a target
    bool jsonLines = false;  // and one JSON object per event before them
};

// Exit statuses of the agent (agentExitStatus and kovrin-ping(1)'s table say when).
const int AGENT_EXIT_ALL_REPLIED = 0;  // every target replied, or stopped by SIGINT/SIGTERM
const int AGENT_EXIT_SOME_SILENT = 1;  // a target (or every one) never replied
const int AGENT_EXIT_ERROR = 2;        // a target in error, bad arguments or file, no target,
                                       // output that failed

// How a run ended, as far as its exit status goes.
struct AgentOutcome {
    size_t replied = 0;         // targets probed that had a reply
    size_t silent = 0;          // targets probed that had none
    size_t inError = 0;         // targets that could not be resolved or opened
    bool stopped = false;       // SIGINT or SIGTERM ended the run
    bool outputFailed = false;  // the summaries could not be written to standard output
};

// The agent's exit status: 2 for a target in error or output that failed, else 0 when stopped
// by a signal or every target replied, else 1 (some targets, or all, never replied).
int agentExitStatus(const AgentOutcome& outcome);

// Whether argv asks for the agent: --targets or --metrics-listen, or more than one host (as
// readCommandLine chooses; a command line that is a mistake reads as far as it goes).
bool isAgentCommandLine(int argc, char** argv);

// Reads argv into options. -1 to go on; otherwise the exit status, after writing the help
// or version to standard output or the mistake to err.
int parseAgentOptions(int argc, char** argv, AgentOptions* options, FILE* err);
// Reads a command line that readCommandLine read (PingCommandLine.h) into options for the
// agent: -1 to go on, else the exit status after a message naming the mistake to err.
int applyAgentOptions(const kovrin_ping::CommandLine& line, int argc, char** argv,
                      AgentOptions* options, FILE* err);

// Runs the agent and returns its exit status.
int runAgent(const AgentOptions& options);
