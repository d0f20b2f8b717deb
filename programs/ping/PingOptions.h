// kovrin-ping's command line: the options of a run, their limits, the usage text and the
// parser that reads them.
#pragma once

#include <cstdio>

// Exit statuses of kovrin-ping, documented in its help text and the README.
const int PING_EXIT_ALL_REPLIED = 0;
const int PING_EXIT_REPLY_MISSING = 1;
const int PING_EXIT_USAGE = 2;

// The smallest request holds the longest request text (PingMessage.h).
const int PING_MIN_SIZE = 64;
const int PING_MAX_SIZE = 65507;  // what one IPv4 UDP datagram carries
const long long PING_MAX_COUNT = 1000000000LL;
const int PING_MAX_TIMEOUT = 3600;
const double PING_MAX_INTERVAL = 3600.0;
const unsigned short PING_DEFAULT_PORT = 8001;

struct PingOptions {
    const char* host = nullptr;  // points into argv
    unsigned short port = PING_DEFAULT_PORT;
    long long count = 5;    // 0: until interrupted
    double interval = 1.0;  // seconds between the starts of two requests
    int size = 64;          // payload bytes per request
    int timeout = 1;        // seconds to wait for each reply
    bool quiet = false;
};

// Writes the usage text to out.
void printPingUsage(FILE* out);

// Reads argv into options with getopt_long (resetting its state first, so it may be called
// more than once in a process). Returns -1 when the run should go on; otherwise the exit
// status, after writing the help to out or a message naming the mistake to err.
int parsePingOptions(int argc, char** argv, PingOptions* options, FILE* out, FILE* err);
