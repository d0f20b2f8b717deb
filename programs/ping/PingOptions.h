// kovrin-ping's command line: the options of a run, their limits, the usage text and the
// parser that reads them.
#pragma once

#include <cstddef>
#include <cstdio>

#include "Marking.h"
#include "PingCommandLine.h"

// Exit statuses of kovrin-ping, as ping gives them; documented in its help text and the README.
const int PING_EXIT_REPLIED = 0;   // at least one reply (with -w and -c: count replies)
const int PING_EXIT_NO_REPLY = 1;  // no reply (with -w and -c: fewer than count)
const int PING_EXIT_ERROR = 2;     // bad arguments, no such host, no socket, output failed

// The smallest request holds the longest request text (PingMessage.h).
const int PING_MIN_SIZE = 64;
const int PING_MAX_SIZE = 65507;  // what one IPv4 UDP datagram carries
const long long PING_MAX_COUNT = 1000000000LL;
const double PING_MIN_TIMEOUT = 0.001;
const double PING_MAX_TIMEOUT = 3600.0;
const double PING_MAX_INTERVAL = 3600.0;
const double PING_MAX_DEADLINE = 1000000.0;
const double PING_MIN_REPORT_EVERY = 0.01;
const double PING_MAX_RATE = 10000000.0;
const int PING_MAX_WINDOW = 65536;
const unsigned short PING_DEFAULT_PORT = 8001;

// Which clock takes the round trips (--timestamps).
enum class PingClock { Kernel, User, Hardware };

// The largest --recv-buffer / --send-buffer.
const int PING_MAX_BUFFER = 1 << 30;
const int PING_MAX_THREADS = 256;

struct PingOptions {
    const char* host = nullptr;  // points into argv (a "host:port" operand is cut there)
    int family = 0;              // AF_INET (-4), AF_INET6 (-6), or 0 (AF_UNSPEC): by the host
    unsigned short port = PING_DEFAULT_PORT;
    long long count = 5;  // 0: until interrupted or the deadline
    bool countGiven = false;
    double interval = 1.0;     // seconds between the starts of two requests
    double rate = 0;           // requests per second when set (instead of the interval)
    int window = 1;            // requests in flight at most (by default as the schedule needs)
    bool windowGiven = false;  // --window was given (else the window follows the schedule)
    int size = 64;             // payload bytes per request
    double timeout = 1.0;      // seconds to wait for each reply
    double deadline = 0;       // seconds the whole run may take; 0: no deadline
    bool quiet = false;
    bool timestamps = false;  // -D: each line starts with the wall-clock time
    bool verbose = false;     // -v: a line for each datagram that is no reply of this run
    // --timestamps: the kernel's software stamps by default (the user clock where there are
    // none, with a note); given, a clock that is not there is an error.
    PingClock clock = PingClock::Kernel;
    bool clockGiven = false;
    int receiveBuffer = 0;   // --recv-buffer bytes (0: the system's default)
    int sendBuffer = 0;      // --send-buffer bytes
    int threads = 1;         // --threads: each with a socket and a share of the load
    bool json = false;       // one JSON object for the run instead of the text summary
    bool jsonLines = false;  // and one JSON object per reply or loss before it
    // --stamp: a STAMP session-sender (port 862 and the base packet's size by default);
    // --key-file: its authenticated mode with the key in that file.
    bool stamp = false;
    const char* keyFile = nullptr;
    // -Q, -t and --df: what the requests carry
    Marking marking;
    // --report-every: seconds of each interval report; 0: none
    double reportEvery = 0;
};

// Writes the usage text to out.
void printPingUsage(FILE* out);

// Where the parser writes.
struct PingStreams {
    FILE* out;  // the help and the version
    FILE* err;  // the message that names a mistake
};

// Reads argv into options (readCommandLine, then applyPingOptions; it may be called more than
// once in a process). Returns -1 when the run should go on; otherwise the exit
// status, after writing the help or version to streams.out or a message naming the mistake
// to streams.err.
// Where the host and the port of a host operand lie: "[v6]" or "[v6]:port", "name:port" or
// "192.0.2.1:port" (one colon), else the host alone (IPv6 text has several colons).
struct HostPortText {
    enum Result { ok, noCloseBracket, textAfterBracket } result = ok;
    size_t hostLength = 0;       // the host is the text's first hostLength bytes, brackets too
    const char* port = nullptr;  // the port's text, to the end; null when none is given
};
HostPortText findHostPort(const char* text);

int parsePingOptions(int argc, char** argv, PingOptions* options, const PingStreams& streams);
// Reads a command line that readCommandLine read (PingCommandLine.h) into options for a
// single run: -1 to go on, else the exit status after a message naming the mistake to err.
int applyPingOptions(const kovrin_ping::CommandLine& line, int argc, char** argv,
                     PingOptions* options, FILE* err);
// Reads a --timestamps value (kernel, user or hardware) into *clock; false for anything else.
bool parseClock(const char* text, PingClock* clock);

// Reads one of the options that mark the requests or choose their clock (-Q, -t, --df,
// --timestamps), taken alike by a single run and the agent: 0 when given was one and its
// value is good, -1 when it is none of them, else the exit status after a message to err.
int readRequestOption(const kovrin_ping::GivenOption& given, Marking* marking, PingClock* clock,
                      bool* clockGiven, FILE* err);
