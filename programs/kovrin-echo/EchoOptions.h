// kovrin-echo's command line: what the reflector is asked to do, read with getopt_long and
// checked before anything is opened.
#pragma once

#include <cstdio>
#include <string>

namespace kovrin_echo {

// Exit statuses, documented in the help text and the man page.
const int EXIT_STOPPED = 0;     // stopped by SIGINT or SIGTERM (or --help, --version)
const int EXIT_RUN_FAILED = 1;  // could not start (port taken, socket, memory, thread) or the
                                // totals could not be written
const int EXIT_BAD_USAGE = 2;   // bad command line

enum class Family { Dual, IPv4, IPv6 };
enum class Mode { Echo, Fennow, Stamp };

// A limit or budget that the mode gives unless the command line does.
const long DEFAULT_LIMIT_OF_MODE = -1;

struct Options {
    Family family = Family::Dual;
    const char* bindAddress = nullptr;  // numeric text; null: every local address
    unsigned short port = 7;
    int threads = 0;  // 0 until parsed: the processors the process may run on
    Mode mode = Mode::Echo;
    // STAMP mode: a counter of its own per session (--stateful); authenticated mode with the
    // key in this file (--key-file; null: unauthenticated).
    bool stateful = false;
    const char* keyFile = nullptr;
    // Replies a second to one source (its address cut to limitPrefix4 or limitPrefix6 bits);
    // 0: no limit; DEFAULT_LIMIT_OF_MODE until parsed: defaultLimit(mode).
    long limit = DEFAULT_LIMIT_OF_MODE;
    int limitPrefix4 = 32;  // bits of an IPv4 source that make one source for the limit
    int limitPrefix6 = 64;  // bits of an IPv6 source likewise
    // Replies and bytes a second for the whole reflector, all threads together; 0: none;
    // DEFAULT_LIMIT_OF_MODE until parsed: defaultBudget(mode), defaultBudgetBytes(mode).
    long budget = DEFAULT_LIMIT_OF_MODE;
    long long budgetBytes = DEFAULT_LIMIT_OF_MODE;
    int batch = 32;         // datagrams per receive and per send call
    int receiveBuffer = 0;  // SO_RCVBUF bytes; 0: the system's default
    int sendBuffer = 0;     // SO_SNDBUF bytes; 0: the system's default
    bool segment = true;    // UDP segmentation offload where the system has it
    bool json = false;
    const char* metricsListen = nullptr;  // ADDRESS:PORT of the metrics endpoint; null: none
    std::string source;                   // the source label of every series; "": the host name
    // The interfaces whose driver answers through the XDP program (--xdp, echo and stamp
    // modes); xdpGeneric: in the generic (SKB) mode rather than the driver's own.
    static const int MAX_XDP_INTERFACES = 16;
    const char* xdp[MAX_XDP_INTERFACES] = {};
    int xdpCount = 0;
    bool xdpGeneric = false;
};

const int MAX_THREADS = 1024;
const int MAX_BATCH = 1024;
const long MAX_LIMIT = 1000000000L;
const long long MIN_BUDGET_BYTES = 65536;  // the largest datagram must fit in a second's bytes
const long long MAX_BUDGET_BYTES = 1000000000000LL;

// The limits a mode has by default: echo mode (and every mode but fennow, which answers as
// FennowServerTest does) 1,000 replies a second to one source and 10,000 replies and
// 12,500,000 bytes (100 Mbit/s) a second in all; fennow none.
long defaultLimit(Mode mode);
long defaultBudget(Mode mode);
long long defaultBudgetBytes(Mode mode);

// The processors this process may run on (sched_getaffinity), at least 1.
int usableProcessors();

// Where the command line's answers go: the help and the version, and the reasons.
struct Streams {
    FILE* out;
    FILE* err;
};

// Reads argv into options. Returns -1 to go on, otherwise the exit status to leave with:
// EXIT_STOPPED after printing the help or the version to streams.out, EXIT_BAD_USAGE after
// printing a one-line reason and a hint to streams.err.
int parseOptions(int argc, char** argv, Options* options, const Streams& streams);

// The text of a mode and of a family, as the ready line and the totals show them.
const char* modeName(Mode mode);
const char* familyName(Family family);

}  // namespace kovrin_echo
