// kovrin-ping's command line (PingCommandLine.h): the table of its options, the help made from
// it and the one reading of argv.
#include "PingCommandLine.h"

#include <cstring>

#include "TargetExpand.h"

#ifndef KOVRIN_VERSION
#define KOVRIN_VERSION "unknown"
#endif

namespace kovrin_ping {

namespace {

const char programName[] = "kovrin-ping";

// Every option of kovrin-ping. The ranges the help names are the ones the parsers check.
const std::vector<OptionRow> rows = {
    {nullptr, '4', nullptr, MODE_BOTH, '4', "IPv4 only: names resolve to IPv4 addresses"},
    {nullptr, '6', nullptr, MODE_BOTH, '6',
     "IPv6 only: names resolve to IPv6 addresses\n"
     "(neither: IPv6 text goes over IPv6, names and dotted text\n"
     "over IPv4, names with no IPv4 address over IPv6)"},
    {"count", 'c', "N", MODE_BOTH, 'c',
     "send N requests (the agent: to each target), 0 for until\n"
     "interrupted (default 5; with -w: stop once N replies came\n"
     "back, 0 or none: at the deadline)"},
    {"interval", 'i', "S", MODE_BOTH, 'i',
     "seconds from one request to the next, decimals allowed,\n"
     "0 to 3600 (default 1; the agent: 0.001 at least)"},
    {"rate", 0, "PPS", MODE_RUN, OPT_RATE,
     "send PPS requests a second (instead of -i), up to 10000000"},
    {"window", 0, "N", MODE_RUN, OPT_WINDOW,
     "keep up to N requests in flight, 1 to 65536 (default: enough\n"
     "for the schedule, ceil(W/i)+1; 1 with -i 0; 65536 with --rate)"},
    {"size", 's', "B", MODE_BOTH, 's', "payload bytes per request, 64 to 65507 (default 64)"},
    {"timeout", 'W', "S", MODE_BOTH, 'W',
     "seconds to wait for each reply, decimals allowed, 0.001 to\n"
     "3600 (default 1)"},
    {"deadline", 'w', "S", MODE_BOTH, 'w',
     "end the run after S seconds, decimals allowed, above 0\n"
     "up to 1000000"},
    {"port", 'p', "PORT", MODE_BOTH, 'p',
     "the port of a host given without one, 1 to 65535 (default\n"
     "8001; 862 with --stamp)"},
    {"quiet", 'q', nullptr, MODE_BOTH, 'q',
     "no line per reply, only the summary (and the progress line\n"
     "when the output is a terminal)"},
    {"timestamp", 'D', nullptr, MODE_RUN, 'D',
     "start each reply line with the time, seconds since the Epoch"},
    {"tos", 'Q', "TOS", MODE_BOTH, 'Q',
     "IPv4 TOS / IPv6 traffic class of the requests: 0 to 255,\n"
     "0x00 to 0xff, or a DSCP name (CS0 to CS7, AF11 to AF43, EF)\n"
     "with ECN ,Not-ECT (the default) ,ECT0 ,ECT1 or ,CE, as in\n"
     "-Q EF or -Q AF41,ECT0"},
    {"ttl", 't', "N", MODE_BOTH, 't', "IPv4 TTL / IPv6 hop limit of the requests, 1 to 255"},
    {"df", 0, nullptr, MODE_BOTH, OPT_DONT_FRAGMENT,
     "don't fragment (path MTU discovery on): a request larger\n"
     "than the path takes is not sent, and a message says so"},
    {"report-every", 0, "S", MODE_RUN, OPT_REPORT_EVERY,
     "a line (with --json-lines an object) for each S seconds\n"
     "of the run, decimals allowed, 0.01 to 1000000, before the\n"
     "whole run's summary"},
    {"verbose", 'v', nullptr, MODE_RUN, 'v',
     "also a line for each datagram that is no reply of this run"},
    {"timestamps", 0, "kernel|user|hardware", MODE_BOTH, OPT_TIMESTAMPS,
     "the clock of the round trips: the\n"
     "kernel's software send and receive stamps (the default; the\n"
     "user clock with a note where there are none), the user clock\n"
     "read around the calls, or the interface's (an error where it\n"
     "offers none)"},
    {"recv-buffer", 0, "B", MODE_RUN, OPT_RECV_BUFFER,
     "the socket's receive buffer in bytes, 1 to 1073741824\n"
     "(default: the system's)"},
    {"send-buffer", 0, "B", MODE_RUN, OPT_SEND_BUFFER,
     "the socket's send buffer in bytes, 1 to 1073741824\n"
     "(default: the system's)"},
    {"threads", 0, "N", MODE_RUN, OPT_THREADS,
     "spread the load (--rate, --window, -c) over N threads, 1 to\n"
     "256, each with a socket of its own; one summary over all"},
    {"json", 0, nullptr, MODE_BOTH, OPT_JSON,
     "print the run's summary (the agent: each target's) as one\n"
     "JSON object, nothing else (errors and the toolkit's lines go\n"
     "to standard error)"},
    {"json-lines", 0, nullptr, MODE_BOTH, OPT_JSON_LINES,
     "like --json, after one JSON object per event (reply,\n"
     "duplicate, late, corrupted or unrecognised datagram, time-out,\n"
     "failure), one object a line"},
    {"stamp", 0, nullptr, MODE_BOTH, OPT_STAMP,
     "speak STAMP (RFC 8762) to a session-reflector (port 862 by\n"
     "default): each reply's round trip without the reflector's\n"
     "time, the reflector's time, one-way delay each way, the\n"
     "sender TTL it saw, loss by direction; -s is then the packet\n"
     "size, 44 to 65507 (default 44; authenticated 112)"},
    {"key-file", 0, "F", MODE_BOTH, OPT_KEY_FILE,
     "with --stamp: authenticated mode, the key read from F (which\n"
     "only its owner may read); also on a targets line"},
    {"targets", 0, "FILE", MODE_AGENT, OPT_TARGETS,
     "one 'host [port] [options]' a line (# comments; options:\n"
     "-i S, -W S, -s B, -4, -6, --stamp, --key-file F, -Q TOS,\n"
     "-t N, --df, --timestamps C), re-read on SIGHUP"},
    {"metrics-listen", 0, "ADDRESS:PORT", MODE_AGENT, OPT_METRICS_LISTEN,
     "serve every target's\n"
     "counts and round-trip histogram to Prometheus at\n"
     "http://ADDRESS:PORT/metrics"},
    {"retry", 0, "S", MODE_AGENT, OPT_RETRY,
     "seconds between tries of a target that cannot be resolved\n"
     "or opened, 0.1 to 3600 (default 30)"},
    {"source", 0, "NAME", MODE_AGENT, OPT_SOURCE,
     "the source label of every series (default the host name)"},
    {"range", 0, "CIDR", MODE_AGENT, OPT_RANGE,
     "one target per address of CIDR (198.18.0.0/26; a CIDR as\n"
     "a host or in a targets file likewise), at most 4096"},
    {"all-addresses", 0, nullptr, MODE_AGENT, OPT_ALL_ADDRESSES,
     "a name that resolves to several addresses: one target per\n"
     "address"},
    {"version", 'V', nullptr, MODE_BOTH, 'V', "print the version and exit"},
    {"help", 'h', nullptr, MODE_BOTH, 'h', "print this help and exit"},
};

// The column where the help texts start.
const size_t helpColumn = 21;

const OptionRow* rowOf(int key) {
    for (const OptionRow& row : rows)
        if (row.key == key) return &row;
    return nullptr;
}

std::string optionText(const OptionRow& row, bool longForm) {
    if (longForm && row.name != nullptr) return std::string("--") + row.name;
    return std::string("-") + row.letter;
}

// Writes the row's lines of the help: "  -c, --count N" and its text from helpColumn on (two
// spaces after a longer head), each further line of the text indented to helpColumn.
void printRow(FILE* out, const OptionRow& row) {
    std::string head = "  ";
    head += row.letter != 0 ? std::string("-") + row.letter : "  ";
    if (row.name != nullptr) {
        head += row.letter != 0 ? ", --" : "  --";
        head += row.name;
    }
    if (row.argument != nullptr) head += std::string(" ") + row.argument;
    head += head.size() + 1 < helpColumn ? std::string(helpColumn - head.size(), ' ') : "  ";
    const char* text = row.help;
    const char* end = strchr(text, '\n');
    fprintf(out, "%s%.*s\n", head.c_str(),
            static_cast<int>(end != nullptr ? end - text : strlen(text)), text);
    while (end != nullptr) {
        text = end + 1;
        end = strchr(text, '\n');
        fprintf(out, "%*s%.*s\n", static_cast<int>(helpColumn), "",
                static_cast<int>(end != nullptr ? end - text : strlen(text)), text);
    }
}

}  // namespace

const std::vector<OptionRow>& optionRows() { return rows; }

kovrin_programs::OptionTable optionTable() {
    // Built once from the rows: the entries the table points to live as long as the program.
    static const std::vector<struct option> longOptions = [] {
        std::vector<struct option> table;
        for (const OptionRow& row : rows)
            if (row.name != nullptr)
                table.push_back({row.name,
                                 row.argument != nullptr ? required_argument : no_argument, nullptr,
                                 row.key});
        table.push_back({nullptr, 0, nullptr, 0});
        return table;
    }();
    // A leading ':': a missing value is told apart from an unknown option.
    static const std::string shortOptions = [] {
        std::string letters = ":";
        for (const OptionRow& row : rows) {
            if (row.letter == 0) continue;
            letters += row.letter;
            if (row.argument != nullptr) letters += ':';
        }
        return letters;
    }();
    return {longOptions.data(), shortOptions.c_str()};
}

void printUsage(FILE* out) {
    fprintf(out,
            "Usage: %s [options] host [port]\n"
            "       %s [options] host:port | [ipv6]:port\n"
            "       %s [options] host host... | --targets FILE [host...]\n"
            "Sends datagrams to a UDP echo server, prints each reply's round trip and ends\n"
            "with a summary: sent, received, lost, duplicates, out of order and late replies,\n"
            "the round trip's min/mean/stddev/max and percentiles over the whole run, the\n"
            "toolkit's jitter and the bandwidth each way. Several hosts, --targets FILE or\n"
            "--metrics-listen ADDRESS:PORT make it an agent that probes every target at once\n"
            "on one event loop, with a summary per target (kovrin-ping(1), AGENT).\n"
            "\n"
            "  host               host name, dotted address or IPv6 address (with or without\n"
            "                     brackets) of the echo server\n"
            "  port               its UDP port, 1 to 65535 (default 8001); also after the host\n"
            "                     as name:port, 192.0.2.1:port or [2001:db8::1]:port, or\n"
            "                     as -p PORT (--port)\n"
            "\n",
            programName, programName, programName);
    const struct {
        unsigned modes;
        const char* heading;
    } groups[] = {{MODE_BOTH, "Options of every run:"},
                  {MODE_RUN, "Options of a single run:"},
                  {MODE_AGENT, "Options of the agent:"}};
    for (const auto& group : groups) {
        fprintf(out, "%s%s\n", group.modes == MODE_BOTH ? "" : "\n", group.heading);
        for (const OptionRow& row : rows)
            if (row.modes == group.modes) printRow(out, row);
    }
    fputs(
        "\n"
        "A duration (S) is seconds, decimals allowed, or a number with one unit: us, ms,\n"
        "s, m or h (-i 100ms, -W 2s, -w 1m).\n"
        "SIGINT or SIGTERM ends the agent's run with a summary per target.\n"
        "\n"
        "Exit status: 0 when at least one reply came back (with -w and -c: when N replies\n"
        "came back), 1 when none did (with -w and -c: fewer than N), 2 for other errors:\n"
        "bad arguments, a host that cannot be resolved, a socket that cannot be opened,\n"
        "output that cannot be written. The agent: 2 a target in error (cannot be resolved\n"
        "or opened), bad arguments, a bad targets file, no target, or output that failed;\n"
        "otherwise 0 every target replied (or stopped by a signal), 1 some target or every\n"
        "one never replied.\n",
        out);
}

int readCommandLine(int argc, char** argv, CommandLine* line, const CommandLineStreams& streams) {
    const kovrin_programs::OptionTable table = optionTable();
    auto mistake = [&streams](const char* what, const std::string& text) {
        if (streams.err == nullptr) return kovrin_programs::EXIT_USAGE;
        return kovrin_programs::usageError(streams.err, programName, what, text.c_str());
    };
    *line = CommandLine();
    optind = 0;  // 0, not 1: getopt_long also forgets what it kept from an earlier parse
    opterr = 0;  // the messages name the program the same way for every mistake
    for (;;) {
        int longIndex = -1;
        const int c = getopt_long(argc, argv, table.shortOptions, table.longOptions, &longIndex);
        if (c == -1) break;
        if (c == ':' || c == '?')
            return mistake(c == ':' ? "option needs a value" : "unknown option", argv[optind - 1]);
        if (c == 'V' || c == 'h') {
            if (streams.out == nullptr) return 0;
            if (c == 'V')
                fprintf(streams.out, "%s %s\n", programName, KOVRIN_VERSION);
            else
                printUsage(streams.out);
            return 0;
        }
        const OptionRow* row = rowOf(c);
        line->options.push_back({c, optarg, optionText(*row, longIndex >= 0)});
    }
    line->firstOperand = optind;
    const int operands = argc - optind;
    long long port = 0;
    line->agent = operands > 2 || (operands == 2 &&
                                   !kovrin_programs::parseWhole(argv[optind + 1], 0, 65535, &port));
    for (const GivenOption& given : line->options)
        if (given.key == OPT_TARGETS || given.key == OPT_METRICS_LISTEN || given.key == OPT_RANGE ||
            given.key == OPT_ALL_ADDRESSES)
            line->agent = true;
    // An address range is many targets.
    for (int i = optind; i < argc; ++i)
        if (isTargetRange(argv[i])) line->agent = true;
    return -1;
}

int refuseOtherModes(const CommandLine& line, OptionModes mode, FILE* err) {
    for (const GivenOption& given : line.options)
        if ((rowOf(given.key)->modes & mode) == 0)
            return kovrin_programs::usageError(
                err, programName,
                mode == MODE_AGENT ? "unknown option for several targets" : "unknown option",
                given.text.c_str());
    return -1;
}

}  // namespace kovrin_ping
