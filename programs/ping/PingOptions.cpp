#include "PingOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

const char programName[] = "kovrin-ping";

int usageError(FILE* err, const char* what, const char* text) {
    if (text != nullptr)
        fprintf(err, "%s: %s: '%s'\n", programName, what, text);
    else
        fprintf(err, "%s: %s\n", programName, what);
    fprintf(err, "Try '%s --help' for more information.\n", programName);
    return PING_EXIT_USAGE;
}

// A whole decimal number between low and high, written with digits only.
bool parseWhole(const char* text, long long low, long long high, long long* value) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    long long parsed = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

// A decimal number of seconds between 0 and high ("0.2", "1", ".5"); no sign, and neither
// inf nor nan.
bool parseSeconds(const char* text, double high, double* value) {
    if (!((text[0] >= '0' && text[0] <= '9') || text[0] == '.')) return false;
    errno = 0;
    char* end = nullptr;
    double parsed = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < 0 || parsed > high)
        return false;
    *value = parsed;
    return true;
}

}  // namespace

void printPingUsage(FILE* out) {
    fprintf(out,
            "Usage: %s [options] host [port]\n"
            "Sends datagrams to a UDP echo server, prints each reply's round trip and ends\n"
            "with a summary: sent, received, lost, round trip min/avg/max, jitter and the\n"
            "bandwidth each way.\n"
            "\n"
            "  host               host name or dotted address of the echo server\n"
            "  port               its UDP port, 1 to 65535 (default %u)\n"
            "\n"
            "Options:\n"
            "  -c, --count N      send N requests, 0 for until interrupted (default 5)\n"
            "  -i, --interval S   seconds from one request to the next, decimals allowed,\n"
            "                     0 to %.0f (default 1)\n"
            "  -s, --size B       payload bytes per request, %d to %d (default 64)\n"
            "  -W, --timeout S    whole seconds to wait for each reply, 1 to %d (default 1)\n"
            "  -q, --quiet        no line per reply, only the summary (and the progress line\n"
            "                     when the output is a terminal)\n"
            "  -h, --help         print this help and exit\n"
            "\n"
            "Exit status: 0 when every request was sent and its reply came back in time,\n"
            "1 when a reply was lost or a request could not be sent (or none was sent),\n"
            "2 for bad arguments, a host that cannot be resolved or a socket that cannot\n"
            "be opened.\n",
            programName, static_cast<unsigned>(PING_DEFAULT_PORT), PING_MAX_INTERVAL, PING_MIN_SIZE,
            PING_MAX_SIZE, PING_MAX_TIMEOUT);
}

int parsePingOptions(int argc, char** argv, PingOptions* options, FILE* out, FILE* err) {
    static const struct option longOptions[] = {{"count", required_argument, nullptr, 'c'},
                                                {"interval", required_argument, nullptr, 'i'},
                                                {"size", required_argument, nullptr, 's'},
                                                {"timeout", required_argument, nullptr, 'W'},
                                                {"quiet", no_argument, nullptr, 'q'},
                                                {"help", no_argument, nullptr, 'h'},
                                                {nullptr, 0, nullptr, 0}};
    optind = 0;  // 0, not 1: getopt_long also forgets what it kept from an earlier parse
    opterr = 0;  // the messages below name the program the same way for every mistake
    long long whole = 0;
    for (;;) {
        int c = getopt_long(argc, argv, ":c:i:s:W:qh", longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'c':
            if (!parseWhole(optarg, 0, PING_MAX_COUNT, &whole))
                return usageError(err, "bad count (0 to 1000000000)", optarg);
            options->count = whole;
            break;
        case 'i':
            if (!parseSeconds(optarg, PING_MAX_INTERVAL, &options->interval))
                return usageError(err, "bad interval (seconds, 0 to 3600)", optarg);
            break;
        case 's':
            if (!parseWhole(optarg, PING_MIN_SIZE, PING_MAX_SIZE, &whole))
                return usageError(err, "bad payload size (64 to 65507 bytes)", optarg);
            options->size = static_cast<int>(whole);
            break;
        case 'W':
            if (!parseWhole(optarg, 1, PING_MAX_TIMEOUT, &whole))
                return usageError(err, "bad reply time-out (whole seconds, 1 to 3600)", optarg);
            options->timeout = static_cast<int>(whole);
            break;
        case 'q':
            options->quiet = true;
            break;
        case 'h':
            printPingUsage(out);
            return PING_EXIT_ALL_REPLIED;
        case ':':
            return usageError(err, "option needs a value", argv[optind - 1]);
        default:
            return usageError(err, "unknown option", argv[optind - 1]);
        }
    }
    int operands = argc - optind;
    if (operands < 1) return usageError(err, "missing host", nullptr);
    if (operands > 2) return usageError(err, "too many arguments", argv[optind + 2]);
    options->host = argv[optind];
    if (options->host[0] == '\0') return usageError(err, "empty host", nullptr);
    if (operands == 2) {
        if (!parseWhole(argv[optind + 1], 1, 65535, &whole))
            return usageError(err, "bad port (1 to 65535)", argv[optind + 1]);
        options->port = static_cast<unsigned short>(whole);
    }
    return -1;
}
