#include "EchoOptions.h"

#include <getopt.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "MetricsListen.h"
#include "ProgramCommon.h"

#ifndef KOVRIN_ECHO_VERSION
#define KOVRIN_ECHO_VERSION "unknown"
#endif

namespace kovrin_echo {

namespace {

const char programName[] = "kovrin-echo";

void printHelp(FILE* out) {
    fprintf(out,
            "Usage: %s [options] [port]\n"
            "A UDP reflector: answers every datagram to the address and port it came from,\n"
            "from the address it was sent to, with one socket per thread on one port, until\n"
            "SIGINT or SIGTERM; then prints one line of totals and exits with status 0.\n"
            "\n"
            "  port                  UDP port, 0 to 65535 (default 7, 862 in stamp mode; 0:\n"
            "                        the system chooses)\n"
            "\n"
            "Options:\n"
            "  -4, --ipv4            IPv4 only\n"
            "  -6, --ipv6            IPv6 only (default: both, on one dual-stack socket)\n"
            "  -b, --bind ADDRESS    listen on this one local address (numeric IPv4 or IPv6)\n"
            "  -p, --port PORT       the port, as the argument above\n"
            "  -t, --threads N       threads, each with a socket of its own on the port,\n"
            "                        1 to %d (default: the processors it may run on)\n"
            "  -m, --mode MODE       echo: send each datagram back unchanged (default);\n"
            "                        fennow: send FennowServerTest's 256-byte reply\n"
            "                        (\"SERVER RECEIVED: \" and the text; none to an empty one);\n"
            "                        stamp: a STAMP session-reflector (RFC 8762, RFC 8972;\n"
            "                        port 862 by default)\n"
            "  -l, --limit PPS       at most PPS replies a second to any one source, bursts\n"
            "                        of up to PPS; the rest are dropped and counted; 0: no\n"
            "                        limit (default 1000, fennow mode: none)\n"
            "      --limit-prefix4 N one source for the limit: the first N bits of an IPv4\n"
            "                        address, 1 to 32 (default 32)\n"
            "      --limit-prefix6 N the same for IPv6, 1 to 128 (default 64: one /64)\n"
            "      --stateful        stamp mode: a sequence number of its own for each\n"
            "                        session (sender address, port and SSID), from 0\n"
            "      --key-file FILE   stamp mode: authenticated, with the key in FILE (which\n"
            "                        only its owner may read or write)\n"
            "      --budget PPS      at most PPS replies a second from the whole reflector,\n"
            "                        all threads together; 0: none (default 10000); half\n"
            "                        of it and of --budget-bytes is kept for sources\n"
            "                        answered for 10 s (kovrin-echo(1), FLOODS)\n"
            "      --budget-bytes B  at most B bytes of replies a second in all, 65536 or\n"
            "                        more; 0: none (default 12500000)\n"
            "      --batch N         datagrams per receive and per send call, 1 to %d\n"
            "                        (default 32)\n"
            "      --recv-buffer B   socket receive buffer in bytes (default: the system's)\n"
            "      --send-buffer B   socket send buffer in bytes (default: the system's)\n"
            "      --no-segment      one send per reply even where the system can send a\n"
            "                        run of replies to one destination as one (UDP_SEGMENT)\n"
            "      --xdp IFACE       also answer echo and unauthenticated STAMP requests\n"
            "                        in the driver of IFACE, before the stack (XDP; needs\n"
            "                        CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON); what the\n"
            "                        program does not answer goes to the sockets; may be\n"
            "                        given for up to %d interfaces\n"
            "      --xdp-mode MODE   native: the driver's own XDP (default); skb: the\n"
            "                        generic mode, for a driver without it (slower)\n"
            "  -j, --json            print the ready line and the totals as JSON objects\n"
            "      --metrics-listen ADDRESS:PORT\n"
            "                        serve the counts to Prometheus over HTTP at\n"
            "                        http://ADDRESS:PORT/metrics (numeric address,\n"
            "                        [::1]:PORT for IPv6; port 0: the system chooses)\n"
            "      --source NAME     the source label of every series (default: the host\n"
            "                        name)\n"
            "  -h, --help            print this help and exit\n"
            "  -V, --version         print the version and exit\n"
            "\n"
            "Datagrams that the loop guard takes for a loop (another reflector, or this\n"
            "one) are dropped and counted. It refuses to start on a port that another\n"
            "socket holds.\n"
            "\n"
            "Output: a ready line with the bound port once every socket is bound, then,\n"
            "when stopped, the totals: datagrams in, replies out, dropped by the guard, by\n"
            "the limit, by the budget and as empty (fennow mode), replies the system\n"
            "refused, the same per family, and per family how many datagrams came with\n"
            "each DSCP seen.\n"
            "\n"
            "SIGHUP re-reads the key file (--key-file) and says so on standard error; it\n"
            "does not stop the reflector.\n"
            "\n"
            "Exit status: 0 when stopped by SIGINT or SIGTERM (within 3 seconds,\n"
            "whatever its output or its sends are doing), 1 when it cannot start (the\n"
            "port is taken, a socket cannot be opened, set up or bound, IPv6 alone where\n"
            "IPv6 is switched off, memory or a thread cannot be had, the XDP program\n"
            "cannot be loaded or attached) or the totals cannot be written, 2 for a bad\n"
            "command line.\n",
            programName, MAX_THREADS, MAX_BATCH, Options::MAX_XDP_INTERFACES);
}

int usageError(FILE* err, const char* what, const char* text) {
    return kovrin_programs::usageError(err, programName, what, text, EXIT_BAD_USAGE);
}

using kovrin_programs::parseWhole;

// The option that getopt_long stopped at: "-x" for a short one (optopt), else its word.
const char* optionText(char** argv, int shortOption) {
    static char text[3] = {'-', 0, 0};
    if (shortOption > 0 && shortOption < 256) {
        text[1] = static_cast<char>(shortOption);
        return text;
    }
    return argv[optind - 1];
}

// Numeric address text of family, read as the socket reads it (an IPv6 scope included); no
// name is looked up.
bool isAddress(const char* text, int family) {
    struct addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(text, "0", &hints, &found) != 0) return false;
    freeaddrinfo(found);
    return true;
}

// --xdp IFACE (interface) or --xdp-mode MODE into options (*modeGiven set by the latter):
// false after printing the usage error's reason to err.
bool takeXdpOption(bool interface, const char* value, Options* options, bool* modeGiven,
                   FILE* err) {
    const char* problem = nullptr;
    if (!interface) {
        *modeGiven = true;
        options->xdpGeneric = strcmp(value, "skb") == 0;
        if (strcmp(value, "native") != 0 && strcmp(value, "skb") != 0)
            problem = "XDP mode must be native or skb";
    } else if (value[0] == '\0' || strlen(value) >= IF_NAMESIZE) {
        problem = "not an interface name";
    } else if (options->xdpCount == Options::MAX_XDP_INTERFACES) {
        problem = "--xdp is given for too many interfaces";
    } else {
        for (int i = 0; i < options->xdpCount && problem == nullptr; ++i)
            if (strcmp(options->xdp[i], value) == 0) problem = "--xdp names the interface twice";
        if (problem == nullptr) options->xdp[options->xdpCount++] = value;
    }
    if (problem != nullptr) usageError(err, problem, value);
    return problem == nullptr;
}

// The XDP options against the rest of the command line: false after printing the reason.
bool xdpOptionsAgree(const Options& options, bool modeGiven, FILE* err) {
    const char* problem = nullptr;
    if (options.xdpCount > 0 && options.mode == Mode::Fennow)
        problem = "--xdp answers echo and stamp modes, not fennow";
    else if (modeGiven && options.xdpCount == 0)
        problem = "--xdp-mode needs --xdp";
    if (problem != nullptr) usageError(err, problem, nullptr);
    return problem == nullptr;
}

}  // namespace

int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

long defaultLimit(Mode mode) { return mode == Mode::Fennow ? 0 : 1000; }
// The overall budget holds in every mode: many forged sources, each under its own limit, must
// not make the reflector as a whole an amplifier (fennow mode's replies are 256 bytes).
long defaultBudget(Mode /*mode*/) { return 10000; }
long long defaultBudgetBytes(Mode /*mode*/) { return 12500000; }

const char* modeName(Mode mode) {
    return mode == Mode::Echo ? "echo" : mode == Mode::Fennow ? "fennow" : "stamp";
}

// The STAMP mode's options, apart from the list in parseOptions.
const int STATEFUL = 300;
const int KEY_FILE = 301;
// The XDP path's options, likewise.
const int XDP = 302;
const int XDP_MODE = 303;

const char* familyName(Family family) {
    switch (family) {
    case Family::IPv4:
        return "ipv4";
    case Family::IPv6:
        return "ipv6";
    case Family::Dual:
        break;
    }
    return "dual";
}

int parseOptions(int argc, char** argv, Options* options, const Streams& streams) {
    FILE* const out = streams.out;
    FILE* const err = streams.err;
    enum {
        BATCH = 256,
        RECV_BUFFER,
        SEND_BUFFER,
        NO_SEGMENT,
        LIMIT_PREFIX4,
        LIMIT_PREFIX6,
        BUDGET,
        BUDGET_BYTES,
        METRICS_LISTEN,
        SOURCE
    };
    static const struct option longOptions[] = {
        {"ipv4", no_argument, nullptr, '4'},
        {"ipv6", no_argument, nullptr, '6'},
        {"bind", required_argument, nullptr, 'b'},
        {"port", required_argument, nullptr, 'p'},
        {"threads", required_argument, nullptr, 't'},
        {"mode", required_argument, nullptr, 'm'},
        {"stateful", no_argument, nullptr, STATEFUL},
        {"key-file", required_argument, nullptr, KEY_FILE},
        {"limit", required_argument, nullptr, 'l'},
        {"limit-prefix4", required_argument, nullptr, LIMIT_PREFIX4},
        {"limit-prefix6", required_argument, nullptr, LIMIT_PREFIX6},
        {"budget", required_argument, nullptr, BUDGET},
        {"budget-bytes", required_argument, nullptr, BUDGET_BYTES},
        {"batch", required_argument, nullptr, BATCH},
        {"recv-buffer", required_argument, nullptr, RECV_BUFFER},
        {"send-buffer", required_argument, nullptr, SEND_BUFFER},
        {"no-segment", no_argument, nullptr, NO_SEGMENT},
        {"json", no_argument, nullptr, 'j'},
        {"metrics-listen", required_argument, nullptr, METRICS_LISTEN},
        {"source", required_argument, nullptr, SOURCE},
        {"xdp", required_argument, nullptr, XDP},
        {"xdp-mode", required_argument, nullptr, XDP_MODE},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    static const char shortOptions[] = ":46b:p:t:m:l:jhV";
    if (kovrin_programs::printCompletionWords(argc, argv, {{longOptions, shortOptions}},
                                              streams.out))
        return EXIT_STOPPED;
    Options parsed;
    bool only4 = false, only6 = false, portGiven = false, xdpModeGiven = false;
    long value = 0;
    opterr = 0;  // every mistake is reported below, in one form
    optind = 1;
    for (;;) {
        int c = getopt_long(argc, argv, shortOptions, longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case '4':
            only4 = true;
            break;
        case '6':
            only6 = true;
            break;
        case 'b':
            if (!isAddress(optarg, AF_INET) && !isAddress(optarg, AF_INET6))
                return usageError(err, "not a numeric IPv4 or IPv6 address", optarg);
            parsed.bindAddress = optarg;
            break;
        case 'p':
            if (!parseWhole(optarg, 0, 65535, &value))
                return usageError(err, "port must be a number from 0 to 65535", optarg);
            if (portGiven) return usageError(err, "the port is given twice", optarg);
            parsed.port = static_cast<unsigned short>(value);
            portGiven = true;
            break;
        case 't':
            if (!parseWhole(optarg, 1, MAX_THREADS, &value))
                return usageError(err, "threads must be a number from 1 to 1024", optarg);
            parsed.threads = static_cast<int>(value);
            break;
        case 'm':
            if (strcmp(optarg, "echo") == 0)
                parsed.mode = Mode::Echo;
            else if (strcmp(optarg, "fennow") == 0)
                parsed.mode = Mode::Fennow;
            else if (strcmp(optarg, "stamp") == 0)
                parsed.mode = Mode::Stamp;
            else
                return usageError(err, "mode must be echo, fennow or stamp", optarg);
            break;
        case STATEFUL:
            parsed.stateful = true;
            break;
        case KEY_FILE:
            parsed.keyFile = optarg;
            break;
        case 'l':
            if (!parseWhole(optarg, 0, MAX_LIMIT, &value))
                return usageError(err, "limit must be a number from 0 to 1000000000", optarg);
            parsed.limit = value;
            break;
        case LIMIT_PREFIX4:
            if (!parseWhole(optarg, 1, 32, &value))
                return usageError(err, "IPv4 prefix must be a number from 1 to 32", optarg);
            parsed.limitPrefix4 = static_cast<int>(value);
            break;
        case LIMIT_PREFIX6:
            if (!parseWhole(optarg, 1, 128, &value))
                return usageError(err, "IPv6 prefix must be a number from 1 to 128", optarg);
            parsed.limitPrefix6 = static_cast<int>(value);
            break;
        case BUDGET:
            if (!parseWhole(optarg, 0, MAX_LIMIT, &value))
                return usageError(err, "budget must be a number from 0 to 1000000000", optarg);
            parsed.budget = value;
            break;
        case BUDGET_BYTES: {
            long long bytes = 0;
            if (!parseWhole(optarg, 0, MAX_BUDGET_BYTES, &bytes) ||
                (bytes != 0 && bytes < MIN_BUDGET_BYTES))
                return usageError(err, "byte budget must be 0 or a number from 65536 to 10^12",
                                  optarg);
            parsed.budgetBytes = bytes;
            break;
        }
        case BATCH:
            if (!parseWhole(optarg, 1, MAX_BATCH, &value))
                return usageError(err, "batch must be a number from 1 to 1024", optarg);
            parsed.batch = static_cast<int>(value);
            break;
        case RECV_BUFFER:
        case SEND_BUFFER:
            if (!parseWhole(optarg, 1, 1L << 30, &value))
                return usageError(err, "buffer size must be a number of bytes from 1 to 2^30",
                                  optarg);
            (c == RECV_BUFFER ? parsed.receiveBuffer : parsed.sendBuffer) = static_cast<int>(value);
            break;
        case NO_SEGMENT:
            parsed.segment = false;
            break;
        case 'j':
            parsed.json = true;
            break;
        case METRICS_LISTEN: {
            std::string problem;
            if (kovrin_programs::parseMetricsListen(optarg, &problem).empty())
                return usageError(err, problem.c_str(), optarg);
            parsed.metricsListen = optarg;
            break;
        }
        case SOURCE: {
            std::string problem;
            if (!kovrin_programs::validSourceName(optarg, &problem))
                return usageError(err, problem.c_str(), optarg);
            parsed.source = optarg;
            break;
        }
        case XDP:
        case XDP_MODE:
            if (!takeXdpOption(c == XDP, optarg, &parsed, &xdpModeGiven, err))
                return EXIT_BAD_USAGE;
            break;
        case 'h':
            printHelp(out);
            return EXIT_STOPPED;
        case 'V':
            fprintf(out, "%s %s\n", programName, KOVRIN_ECHO_VERSION);
            return EXIT_STOPPED;
        case ':':
            return usageError(err, "option needs a value", argv[optind - 1]);
        default:
            return usageError(err, "unknown option", optionText(argv, optopt));
        }
    }
    if (optind < argc) {
        if (!parseWhole(argv[optind], 0, 65535, &value))
            return usageError(err, "port must be a number from 0 to 65535", argv[optind]);
        if (portGiven) return usageError(err, "the port is given twice", argv[optind]);
        parsed.port = static_cast<unsigned short>(value);
        if (optind + 1 < argc) return usageError(err, "unexpected argument", argv[optind + 1]);
    }
    if (only4 && only6) return usageError(err, "-4 and -6 exclude each other", nullptr);
    parsed.family = only4 ? Family::IPv4 : only6 ? Family::IPv6 : Family::Dual;
    if (parsed.bindAddress != nullptr) {
        const bool v4 = isAddress(parsed.bindAddress, AF_INET);
        if (v4 && only6) return usageError(err, "-6 with an IPv4 address", parsed.bindAddress);
        if (!v4 && only4) return usageError(err, "-4 with an IPv6 address", parsed.bindAddress);
    }
    if ((parsed.stateful || parsed.keyFile != nullptr) && parsed.mode != Mode::Stamp)
        return usageError(err, "--stateful and --key-file need --mode stamp", nullptr);
    if (!xdpOptionsAgree(parsed, xdpModeGiven, err)) return EXIT_BAD_USAGE;
    if (parsed.mode == Mode::Stamp && !portGiven && optind >= argc)
        parsed.port = 862;  // STAMP's port
    if (parsed.limit == DEFAULT_LIMIT_OF_MODE) parsed.limit = defaultLimit(parsed.mode);
    if (parsed.budget == DEFAULT_LIMIT_OF_MODE) parsed.budget = defaultBudget(parsed.mode);
    if (parsed.budgetBytes == DEFAULT_LIMIT_OF_MODE)
        parsed.budgetBytes = defaultBudgetBytes(parsed.mode);
    if (parsed.threads == 0) {
        const int processors = usableProcessors();
        parsed.threads = processors < MAX_THREADS ? processors : MAX_THREADS;
    }
    *options = parsed;
    return -1;
}

}  // namespace kovrin_echo
