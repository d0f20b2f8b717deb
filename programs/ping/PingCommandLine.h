// kovrin-ping's command line, read once for every mode: the one table of its options (name,
// short letter, value, which modes take it, help text), from which getopt_long's table, the
// --help text and the words of the shell completion are made; the reader that parses argv
// with it and then chooses the mode (a single run or the agent) from what it read.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ProgramCommon.h"

namespace kovrin_ping {

// The modes an option is taken in (a mask).
enum OptionModes : unsigned { MODE_RUN = 1U, MODE_AGENT = 2U, MODE_BOTH = 3U };

// What getopt_long gives back for an option without a short letter (those with one give the
// letter).
enum OptionKey : int {
    OPT_RATE = 256,
    OPT_WINDOW,
    OPT_STAMP,
    OPT_KEY_FILE,
    OPT_DONT_FRAGMENT,
    OPT_REPORT_EVERY,
    OPT_TIMESTAMPS,
    OPT_RECV_BUFFER,
    OPT_SEND_BUFFER,
    OPT_THREADS,
    OPT_JSON,
    OPT_JSON_LINES,
    OPT_TARGETS,
    OPT_METRICS_LISTEN,
    OPT_RETRY,
    OPT_SOURCE,
    OPT_RANGE,
    OPT_ALL_ADDRESSES,
};

// One option of kovrin-ping.
struct OptionRow {
    const char* name;      // the long name without "--"; null: a short letter alone
    char letter;           // the short letter, or 0
    const char* argument;  // the value's name in the help ("N", "S"), or null: no value
    unsigned modes;        // OptionModes
    int key;               // the letter, or an OptionKey
    const char* help;      // the help text, its lines apart by '\n'
};

// Every option, in the order --help lists them.
const std::vector<OptionRow>& optionRows();

// The getopt_long table of every option, made from the rows once: the reader's, and the one
// that --completion-words prints the words of (the build's bash completion).
kovrin_programs::OptionTable optionTable();

// Writes the usage text made from the rows to out.
void printUsage(FILE* out);

// An option as the command line gave it.
struct GivenOption {
    int key = 0;                  // OptionRow::key
    const char* value = nullptr;  // its value (into argv), or null
    std::string text;             // "-c" or "--count", for messages
};

// A command line read once, and the mode it asks for.
struct CommandLine {
    std::vector<GivenOption> options;  // in the order given
    int firstOperand = 0;              // argv's operands are argv[firstOperand .. argc-1]
    // The agent's run: --targets, --metrics-listen, --range or --all-addresses, an address
    // range as a host, or several hosts ("host port" with a number second is one host and
    // its port).
    bool agent = false;
};

// Where the reader writes.
struct CommandLineStreams {
    FILE* out;  // the help and the version (null: not written)
    FILE* err;  // the message that names a mistake (null: not written)
};

// Reads argv into *line with getopt_long over the whole table (resetting its state first, so
// that it may be called again) and chooses the mode. Returns -1 when a run should go on;
// otherwise the exit status, after writing the help or the version to streams.out (status 0;
// what follows them is not read) or the message naming the mistake to streams.err (status 2).
int readCommandLine(int argc, char** argv, CommandLine* line, const CommandLineStreams& streams);

// An option of line that mode (MODE_RUN or MODE_AGENT) does not take is a mistake: -1 when
// there is none, else status 2 after "unknown option" ("unknown option for several targets"
// for the agent) and the option's name to err.
int refuseOtherModes(const CommandLine& line, OptionModes mode, FILE* err);

}  // namespace kovrin_ping
