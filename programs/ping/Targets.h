// The agent's targets: each a host, a port and the options of its requests, from the command
// line or a targets file (one "host [port] [options]" a line, # to the end of a line is a
// comment). The options of a line are the per-target ones of the command line: -i/--interval,
// -W/--timeout, -s/--size, -4, -6, --stamp (a STAMP session-reflector, port 862 unless the
// line gives one), --key-file FILE (STAMP's authenticated mode), -Q/--tos, -t/--ttl, --df and
// --timestamps; what a line leaves out is the command line's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "PingOptions.h"

// The STAMP port (RFC 8762) and the size of its unauthenticated packet.
const unsigned short STAMP_PORT = 862;
const int STAMP_MIN_SIZE = 44;
const int STAMP_AUTHENTICATED_MIN_SIZE = 112;

struct TargetEntry {
    std::string host;  // as given: a name, dotted text or IPv6 text
    unsigned short port = PING_DEFAULT_PORT;
    int family = 0;  // AF_INET, AF_INET6, or 0: by the host
    double interval = 1.0;
    double timeout = 1.0;
    int size = 64;
    bool stamp = false;   // a STAMP session-reflector (RFC 8762) rather than an echo server
    std::string keyFile;  // STAMP's authenticated mode with the key in this file; "": none
    std::string file;     // the targets file that lists it ("": the command line)
    int line = 0;         // and its line there

    // "<file>:<line>" for a target of a file ("<file>" alone when line is 0: a file_sd
    // group's target, whose file reads "<path>: group <n>"), "" for one of the command line.
    std::string where() const;
    // Labels its series carry beside the agent's own (a file_sd group's), sorted by name.
    std::vector<std::pair<std::string, std::string>> labels;
    Marking marking;                      // -Q, -t, --df: what its requests carry
    PingClock clock = PingClock::Kernel;  // --timestamps: the clock of its round trips
    bool clockGiven = false;              // --timestamps given: a clock not there is an error

    // The same target with the same options: a re-read file keeps such a target's counts.
    bool operator==(const TargetEntry& other) const;
    // The same host, port and family (whatever the options): one target, listed once.
    bool sameTarget(const TargetEntry& other) const;
};

// Reads one target from line (comment and blank lines give false with an empty *error);
// defaults gives what the line leaves out. False with *error naming the mistake otherwise.
bool parseTargetLine(const std::string& line, const TargetEntry& defaults, TargetEntry* target,
                     std::string* error);

// The largest targets file read, and the longest line in it (its line feed not counted).
const size_t TARGETS_FILE_MAX_BYTES = 16 << 20;
const size_t TARGETS_LINE_MAX_BYTES = 8192;

// Reads the targets file at path into *targets (replacing what it held only on success), each
// target with its file and line. The file is read as key files are (readConfigFile): a
// regular file of up to TARGETS_FILE_MAX_BYTES. False with *error as "<path>:<line>:
// <mistake>" for the first bad line (one too long, or a target listed twice as text: the
// agent compares resolved addresses too), or "<path>: <reason>" when the file is refused.
bool readTargetsFile(const char* path, const TargetEntry& defaults,
                     std::vector<TargetEntry>* targets, std::string* error);
