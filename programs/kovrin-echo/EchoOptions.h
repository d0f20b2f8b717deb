// kovrin-echo's command line: what the reflector is asked to do, read with getopt_long and
// checked before anything is opened.
#pragma once

#include <cstdio>

namespace kovrin_echo {

// Exit statuses, documented in the help text and the man page.
const int EXIT_STOPPED = 0;     // stopped by SIGINT or SIGTERM (or --help, --version)
const int EXIT_RUN_FAILED = 1;  // a socket could not be set up, or the totals not written
const int EXIT_BAD_USAGE = 2;   // bad command line

enum class Family { Dual, IPv4, IPv6 };
enum class Mode { Echo, Fennow };

struct Options {
    Family family = Family::Dual;
    const char* bindAddress = nullptr;  // numeric text; null: every local address
    unsigned short port = 7;
    int threads = 0;  // 0 until parsed: the processors the process may run on
    Mode mode = Mode::Echo;
    long limit = 0;         // replies per second to one source address; 0: no limit
    int batch = 32;         // datagrams per receive and per send call
    int receiveBuffer = 0;  // SO_RCVBUF bytes; 0: the system's default
    int sendBuffer = 0;     // SO_SNDBUF bytes; 0: the system's default
    bool segment = true;    // UDP segmentation offload where the system has it
    bool json = false;
};

const int MAX_THREADS = 1024;
const int MAX_BATCH = 1024;
const long MAX_LIMIT = 1000000000L;

// The processors this process may run on (sched_getaffinity), at least 1.
int usableProcessors();

// Reads argv into options. Returns -1 to go on, otherwise the exit status to leave with:
// EXIT_STOPPED after printing the help or the version to out, EXIT_BAD_USAGE after printing
// a one-line reason and a hint to err.
int parseOptions(int argc, char** argv, Options* options, FILE* out, FILE* err);

// The text of a mode and of a family, as the ready line and the totals show them.
const char* modeName(Mode mode);
const char* familyName(Family family);

}  // namespace kovrin_echo
