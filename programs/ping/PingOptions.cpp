// kovrin-ping's command line (PingOptions.h): the usage text and the getopt_long parser.
#include "PingOptions.h"

#include <getopt.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Agent.h"
#include "ProgramCommon.h"

#ifndef KOVRIN_VERSION
#define KOVRIN_VERSION "unknown"
#endif

namespace {

const char programName[] = "kovrin-ping";

// Long options without a short letter.
enum { OPT_WINDOW = 256, OPT_RATE, OPT_JSON, OPT_JSON_LINES };
// --df and --report-every, apart from the list above.
const int OPT_DONT_FRAGMENT = 320;
const int OPT_REPORT_EVERY = 321;
// The clock and the socket's buffers.
const int OPT_TIMESTAMPS = 340;
const int OPT_RECV_BUFFER = 341;
const int OPT_SEND_BUFFER = 342;
const int OPT_THREADS = 343;

const char portHint[] = "give the port as host:port, [v6]:port or host port";

int usageError(FILE* err, const char* what, const char* text) {
    return kovrin_programs::usageError(err, programName, what, text, PING_EXIT_ERROR);
}

using kovrin_programs::parseDecimal;
using kovrin_programs::parseDuration;
using kovrin_programs::parseWhole;

// Reads the host operand: "[v6]" or "[v6]:port", "name:port" or "192.0.2.1:port" (one colon),
// else the host alone (IPv6 text has several colons). A port is cut off in place in argv, so
// that the host still points there. False after a message for a port that is not one.
bool splitHostPort(char* text, PingOptions* options, bool* portGiven, FILE* err) {
    options->host = text;
    const HostPortText found = findHostPort(text);
    if (found.result == HostPortText::noCloseBracket) {
        usageError(err, "no ']' after the IPv6 address", text);
        return false;
    }
    if (found.result == HostPortText::textAfterBracket) {
        fprintf(err, "%s: text after ']': '%s' (%s)\n", programName, text, portHint);
        return false;
    }
    const char* port = found.port;
    // The host keeps its brackets, as given (the resolver reads them).
    text[found.hostLength] = '\0';
    if (port == nullptr) return true;
    long long whole = 0;
    if (!parseWhole(port, 1, 65535, &whole)) {
        fprintf(err, "%s: bad port (1 to 65535): '%s' (%s)\n", programName, port, portHint);
        return false;
    }
    options->port = static_cast<unsigned short>(whole);
    *portGiven = true;
    return true;
}

}  // namespace

HostPortText findHostPort(const char* text) {
    HostPortText found;
    const size_t length = strlen(text);
    found.hostLength = length;
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        if (close == nullptr) {
            found.result = HostPortText::noCloseBracket;
        } else if (close[1] == ':') {
            found.port = close + 2;
            found.hostLength = static_cast<size_t>(close + 1 - text);
        } else if (close[1] != '\0') {
            found.result = HostPortText::textAfterBracket;
        }
    } else {
        const char* colon = strchr(text, ':');
        if (colon != nullptr && strchr(colon + 1, ':') == nullptr) {
            found.port = colon + 1;
            found.hostLength = static_cast<size_t>(colon - text);
        }
    }
    return found;
}

namespace {

// --stamp and --key-file, apart from the lists above.
const int OPT_STAMP = 330;
const int OPT_KEY_FILE = 331;

// What --stamp takes, and the size's lower bound: STAMP's packets are at least the base packet
// of their mode (and that is their default size), the echo requests' text 64 bytes. -1 when
// the options (the size as -s gave it in sizeText, or null) are good, else the exit status
// after a message to err.
int checkSize(PingOptions* options, const char* sizeText, FILE* err) {
    const int smallest = !options->stamp ? PING_MIN_SIZE : options->keyFile ? 112 : 44;
    if (options->keyFile != nullptr && !options->stamp)
        return usageError(err, "--key-file needs --stamp", nullptr);
    if (options->stamp && (options->threads > 1 || options->reportEvery > 0 || options->clockGiven))
        return usageError(err, "--threads, --report-every and --timestamps do not go with --stamp",
                          nullptr);
    if (sizeText == nullptr && options->stamp) options->size = smallest;
    if (sizeText == nullptr || options->size >= smallest) return -1;
    if (!options->stamp) return usageError(err, "bad payload size (64 to 65507 bytes)", sizeText);
    if (options->keyFile != nullptr)
        return usageError(err, "bad STAMP packet size (112 to 65507 bytes)", sizeText);
    return usageError(err, "bad STAMP packet size (44 to 65507 bytes)", sizeText);
}

// The single-target run's options.
const struct option longOptions[] = {{"count", required_argument, nullptr, 'c'},
                                     {"interval", required_argument, nullptr, 'i'},
                                     {"rate", required_argument, nullptr, OPT_RATE},
                                     {"stamp", no_argument, nullptr, OPT_STAMP},
                                     {"key-file", required_argument, nullptr, OPT_KEY_FILE},
                                     {"window", required_argument, nullptr, OPT_WINDOW},
                                     {"size", required_argument, nullptr, 's'},
                                     {"timeout", required_argument, nullptr, 'W'},
                                     {"deadline", required_argument, nullptr, 'w'},
                                     {"quiet", no_argument, nullptr, 'q'},
                                     {"timestamp", no_argument, nullptr, 'D'},
                                     {"verbose", no_argument, nullptr, 'v'},
                                     {"tos", required_argument, nullptr, 'Q'},
                                     {"ttl", required_argument, nullptr, 't'},
                                     {"port", required_argument, nullptr, 'p'},
                                     {"df", no_argument, nullptr, OPT_DONT_FRAGMENT},
                                     {"report-every", required_argument, nullptr, OPT_REPORT_EVERY},
                                     {"timestamps", required_argument, nullptr, OPT_TIMESTAMPS},
                                     {"recv-buffer", required_argument, nullptr, OPT_RECV_BUFFER},
                                     {"send-buffer", required_argument, nullptr, OPT_SEND_BUFFER},
                                     {"threads", required_argument, nullptr, OPT_THREADS},
                                     {"json", no_argument, nullptr, OPT_JSON},
                                     {"json-lines", no_argument, nullptr, OPT_JSON_LINES},
                                     {"version", no_argument, nullptr, 'V'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
const char shortOptions[] = ":46c:i:s:W:w:qDvQ:t:p:Vh";

}  // namespace

std::vector<kovrin_programs::OptionTable> pingOptionTables() {
    return {{longOptions, shortOptions}, agentOptionTable()};
}

void printPingUsage(FILE* out) {
    fprintf(out,
            "Usage: %s [options] host [port]\n"
            "       %s [options] host:port | [ipv6]:port\n"
            "Sends datagrams to a UDP echo server, prints each reply's round trip and ends\n"
            "with a summary: sent, received, lost, duplicates, out of order and late replies,\n"
            "the round trip's min/mean/stddev/max and percentiles over the whole run, the\n"
            "toolkit's jitter and the bandwidth each way.\n"
            "\n"
            "  host               host name, dotted address or IPv6 address (with or without\n"
            "                     brackets) of the echo server\n"
            "  port               its UDP port, 1 to 65535 (default %u); also after the host\n"
            "                     as name:port, 192.0.2.1:port or [2001:db8::1]:port, or\n"
            "                     as -p PORT (--port)\n"
            "\n"
            "Options:\n"
            "  -4                 IPv4 only: names resolve to IPv4 addresses\n"
            "  -6                 IPv6 only: names resolve to IPv6 addresses\n"
            "                     (neither: IPv6 text goes over IPv6, names and dotted text\n"
            "                     over IPv4, names with no IPv4 address over IPv6)\n"
            "  -c, --count N      send N requests, 0 for until interrupted (default 5; with\n"
            "                     -w: stop once N replies came back, 0 or none: at the deadline)\n"
            "  -i, --interval S   seconds from one request to the next, decimals allowed,\n"
            "                     0 to %.0f (default 1)\n"
            "      --rate PPS     send PPS requests a second (instead of -i), up to %.0f\n"
            "      --window N     keep up to N requests in flight, 1 to %d (default: enough\n"
            "                     for the schedule, ceil(W/i)+1; 1 with -i 0; %d with --rate)\n"
            "  -s, --size B       payload bytes per request, %d to %d (default 64)\n"
            "  -W, --timeout S    seconds to wait for each reply, decimals allowed, %.3f to\n"
            "                     %.0f (default 1)\n"
            "  -w, --deadline S   end the run after S seconds, decimals allowed, above 0\n"
            "                     up to %.0f\n"
            "  -q, --quiet        no line per reply, only the summary (and the progress line\n"
            "                     when the output is a terminal)\n"
            "  -D, --timestamp    start each reply line with the time, seconds since the Epoch\n"
            "  -Q, --tos TOS      IPv4 TOS / IPv6 traffic class of the requests: 0 to 255,\n"
            "                     0x00 to 0xff, or a DSCP name (CS0 to CS7, AF11 to AF43, EF)\n"
            "                     with ECN ,Not-ECT (the default) ,ECT0 ,ECT1 or ,CE, as in\n"
            "                     -Q EF or -Q AF41,ECT0\n"
            "  -t, --ttl N        IPv4 TTL / IPv6 hop limit of the requests, 1 to 255\n"
            "      --df           don't fragment (path MTU discovery on): a request larger\n"
            "                     than the path takes is not sent, and a message says so\n"
            "      --report-every S  a line (with --json-lines an object) for each S seconds\n"
            "                     of the run, decimals allowed, 0.01 to 1000000, before the\n"
            "                     whole run's summary\n"
            "  -v, --verbose      also a line for each datagram that is no reply of this run\n"
            "      --timestamps kernel|user|hardware  the clock of the round trips: the\n"
            "                     kernel's software send and receive stamps (the default; the\n"
            "                     user clock with a note where there are none), the user clock\n"
            "                     read around the calls, or the interface's (an error where it\n"
            "                     offers none)\n"
            "      --recv-buffer B, --send-buffer B  the socket's buffer sizes in bytes, 1 to\n"
            "                     1073741824 (default: the system's)\n"
            "      --threads N    spread the load (--rate, --window, -c) over N threads, 1 to\n"
            "                     256, each with a socket of its own; one summary over all\n"
            "      --json         print the run's summary as one JSON object, nothing else\n"
            "                     (errors and the toolkit's lines go to standard error)\n"
            "      --json-lines   like --json, after one JSON object per event (reply,\n"
            "                     duplicate, late, corrupted or unrecognised datagram, time-out,\n"
            "                     failure), one object a line\n"
            "      --stamp        speak STAMP (RFC 8762) to a session-reflector (port 862 by\n"
            "                     default): each reply's round trip without the reflector's\n"
            "                     time, the reflector's time, one-way delay each way, the\n"
            "                     sender TTL it saw, loss by direction; -s is then the packet\n"
            "                     size, 44 to 65507 (default 44; authenticated 112)\n"
            "      --key-file F   with --stamp: authenticated mode, the key read from F (which\n"
            "                     only its owner may read)\n"
            "  -V, --version      print the version and exit\n"
            "  -h, --help         print this help and exit\n"
            "\n"
            "A duration (S) is seconds, decimals allowed, or a number with one unit: us, ms,\n"
            "s, m or h (-i 100ms, -W 2s, -w 1m).\n"
            "Several hosts, --targets FILE or --metrics-listen ADDRESS:PORT make kovrin-ping\n"
            "an agent that probes every target until stopped (kovrin-ping(1), AGENT).\n"
            "\n"
            "Exit status: 0 when at least one reply came back (with -w and -c: when N replies\n"
            "came back), 1 when none did (with -w and -c: fewer than N), 2 for other errors:\n"
            "bad arguments, a host that cannot be resolved, a socket that cannot be opened,\n"
            "output that cannot be written.\n",
            programName, programName, static_cast<unsigned>(PING_DEFAULT_PORT), PING_MAX_INTERVAL,
            PING_MAX_RATE, PING_MAX_WINDOW, PING_MAX_WINDOW, PING_MIN_SIZE, PING_MAX_SIZE,
            PING_MIN_TIMEOUT, PING_MAX_TIMEOUT, PING_MAX_DEADLINE);
}

int parsePingOptions(int argc, char** argv, PingOptions* options, const PingStreams& streams) {
    FILE* const out = streams.out;
    FILE* const err = streams.err;
    optind = 0;  // 0, not 1: getopt_long also forgets what it kept from an earlier parse
    opterr = 0;  // the messages below name the program the same way for every mistake
    long long whole = 0;
    bool intervalGiven = false;
    bool portOption = false;  // -p PORT, as the agent takes it
    const char* sizeText = nullptr;
    for (;;) {
        int c = getopt_long(argc, argv, shortOptions, longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case '4':
        case '6': {
            const int family = c == '4' ? AF_INET : AF_INET6;
            if (options->family != 0 && options->family != family)
                return usageError(err, "-4 and -6 exclude each other", nullptr);
            options->family = family;
            break;
        }
        case 'c':
            if (!parseWhole(optarg, 0, PING_MAX_COUNT, &whole))
                return usageError(err, "bad count (0 to 1000000000)", optarg);
            options->count = whole;
            options->countGiven = true;
            break;
        case 'i':
            if (!parseDuration(optarg, 0, PING_MAX_INTERVAL, &options->interval))
                return usageError(err, "bad interval (seconds, 0 to 3600)", optarg);
            intervalGiven = true;
            break;
        case OPT_RATE:
            if (!parseDecimal(optarg, 0, PING_MAX_RATE, &options->rate) || options->rate <= 0)
                return usageError(err, "bad rate (requests a second, above 0, up to 10000000)",
                                  optarg);
            break;
        case OPT_WINDOW:
            if (!parseWhole(optarg, 1, PING_MAX_WINDOW, &whole))
                return usageError(err, "bad window (1 to 65536 requests)", optarg);
            options->window = static_cast<int>(whole);
            options->windowGiven = true;
            break;
        case 's':
            // Its lower bound depends on --stamp, which may come later: checked below.
            if (!parseWhole(optarg, 1, PING_MAX_SIZE, &whole))
                return usageError(err, "bad payload size (64 to 65507 bytes)", optarg);
            options->size = static_cast<int>(whole);
            sizeText = optarg;
            break;
        case OPT_STAMP:
            options->stamp = true;
            break;
        case OPT_KEY_FILE:
            options->keyFile = optarg;
            break;
        case 'W':
            if (!parseDuration(optarg, PING_MIN_TIMEOUT, PING_MAX_TIMEOUT, &options->timeout))
                return usageError(err, "bad reply time-out (seconds, 0.001 to 3600)", optarg);
            break;
        case 'w':
            if (!parseDuration(optarg, 0, PING_MAX_DEADLINE, &options->deadline) ||
                options->deadline <= 0)
                return usageError(err, "bad deadline (seconds, above 0, up to 1000000)", optarg);
            break;
        case 'q':
            options->quiet = true;
            break;
        case 'D':
            options->timestamps = true;
            break;
        case 'v':
            options->verbose = true;
            break;
        case OPT_TIMESTAMPS:
            if (strcmp(optarg, "kernel") == 0)
                options->clock = PingClock::Kernel;
            else if (strcmp(optarg, "user") == 0)
                options->clock = PingClock::User;
            else if (strcmp(optarg, "hardware") == 0)
                options->clock = PingClock::Hardware;
            else
                return usageError(err, "bad clock (kernel, user or hardware)", optarg);
            options->clockGiven = true;
            break;
        case OPT_RECV_BUFFER:
        case OPT_SEND_BUFFER:
            if (!parseWhole(optarg, 1, PING_MAX_BUFFER, &whole))
                return usageError(err, "bad buffer size (1 to 1073741824 bytes)", optarg);
            (c == OPT_RECV_BUFFER ? options->receiveBuffer : options->sendBuffer) =
                static_cast<int>(whole);
            break;
        case OPT_THREADS:
            if (!parseWhole(optarg, 1, PING_MAX_THREADS, &whole))
                return usageError(err, "bad thread count (1 to 256)", optarg);
            options->threads = static_cast<int>(whole);
            break;
        case OPT_JSON:
            options->json = true;
            break;
        case OPT_JSON_LINES:
            options->json = true;
            options->jsonLines = true;
            break;
        case 'Q':
            if (!parseTrafficClass(optarg, &options->marking.trafficClass))
                return usageError(err,
                                  "bad TOS / traffic class (0 to 255, 0x00 to 0xff, or CS0 to "
                                  "CS7, AF11 to AF43 or EF, with ,ECT0 ,ECT1 or ,CE if wanted)",
                                  optarg);
            break;
        case 't':
            if (!parseHopLimit(optarg, &options->marking.hopLimit))
                return usageError(err, "bad TTL / hop limit (1 to 255)", optarg);
            break;
        case OPT_DONT_FRAGMENT:
            options->marking.dontFragment = true;
            break;
        case OPT_REPORT_EVERY:
            if (!parseDuration(optarg, PING_MIN_REPORT_EVERY, PING_MAX_DEADLINE,
                               &options->reportEvery))
                return usageError(err, "bad report interval (seconds, 0.01 to 1000000)", optarg);
            break;
        case 'p':
            if (!parseWhole(optarg, 1, 65535, &whole))
                return usageError(err, "bad port (1 to 65535)", optarg);
            options->port = static_cast<unsigned short>(whole);
            portOption = true;
            break;
        case 'V':
            fprintf(out, "%s %s\n", programName, KOVRIN_VERSION);
            return PING_EXIT_REPLIED;
        case 'h':
            printPingUsage(out);
            return PING_EXIT_REPLIED;
        case ':':
            return usageError(err, "option needs a value", argv[optind - 1]);
        default:
            return usageError(err, "unknown option", argv[optind - 1]);
        }
    }
    if (intervalGiven && options->rate > 0)
        return usageError(err, "--rate and --interval exclude each other", nullptr);
    // Intervals follow one sequence of events, which several threads do not make.
    if (options->threads > 1 && options->reportEvery > 0)
        return usageError(err, "--threads and --report-every exclude each other", nullptr);
    if (options->rate > 0) {
        options->interval = 1.0 / options->rate;
        if (!options->windowGiven) options->window = PING_MAX_WINDOW;
    } else if (!options->windowGiven && options->interval > 0) {
        // Enough for one request every interval while each may take its whole time-out: the
        // schedule is kept on any path the time-out allows.
        const double needed = std::ceil(options->timeout / options->interval) + 1;
        options->window = needed >= PING_MAX_WINDOW ? PING_MAX_WINDOW : static_cast<int>(needed);
    }
    const int sizeStatus = checkSize(options, sizeText, err);
    if (sizeStatus >= 0) return sizeStatus;
    // With a deadline the run lasts until it (ping's -w): a count only ends it early.
    if (options->deadline > 0 && !options->countGiven) options->count = 0;
    int operands = argc - optind;
    if (operands < 1) return usageError(err, "missing host", nullptr);
    if (operands > 2) return usageError(err, "too many arguments", argv[optind + 2]);
    bool portInHost = false;
    if (!splitHostPort(argv[optind], options, &portInHost, err)) return PING_EXIT_ERROR;
    if (options->host[0] == '\0') return usageError(err, "empty host", nullptr);
    if (operands == 2 && portInHost) return usageError(err, "port given twice", argv[optind + 1]);
    if (portOption && (portInHost || operands == 2))
        return usageError(err, "port given twice", operands == 2 ? argv[optind + 1] : "-p");
    if (operands == 2) {
        if (!parseWhole(argv[optind + 1], 1, 65535, &whole))
            return usageError(err, "bad port (1 to 65535)", argv[optind + 1]);
        options->port = static_cast<unsigned short>(whole);
    }
    if (options->stamp && operands == 1 && !portInHost && !portOption)
        options->port = 862;  // STAMP's port
    return -1;
}
