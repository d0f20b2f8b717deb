// kovrin-ping's single run's options (PingOptions.h): what the command line gave, checked and
// read into a run's options.
#include "PingOptions.h"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "PingCommandLine.h"
#include "ProgramCommon.h"

namespace {

const char programName[] = "kovrin-ping";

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

}  // namespace

void printPingUsage(FILE* out) { kovrin_ping::printUsage(out); }

bool parseClock(const char* text, PingClock* clock) {
    static const struct {
        const char* name;
        PingClock clock;
    } clocks[] = {{"kernel", PingClock::Kernel},
                  {"user", PingClock::User},
                  {"hardware", PingClock::Hardware}};
    for (const auto& c : clocks)
        if (strcmp(text, c.name) == 0) {
            *clock = c.clock;
            return true;
        }
    return false;
}

int readRequestOption(const kovrin_ping::GivenOption& given, Marking* marking, PingClock* clock,
                      bool* clockGiven, FILE* err) {
    const char* const value = given.value;
    switch (given.key) {
    case 'Q':
        if (!parseTrafficClass(value, &marking->trafficClass))
            return usageError(err,
                              "bad TOS / traffic class (0 to 255, 0x00 to 0xff, or CS0 to "
                              "CS7, AF11 to AF43 or EF, with ,ECT0 ,ECT1 or ,CE if wanted)",
                              value);
        return 0;
    case 't':
        if (!parseHopLimit(value, &marking->hopLimit))
            return usageError(err, "bad TTL / hop limit (1 to 255)", value);
        return 0;
    case kovrin_ping::OPT_DONT_FRAGMENT:
        marking->dontFragment = true;
        return 0;
    case kovrin_ping::OPT_TIMESTAMPS:
        if (!parseClock(value, clock))
            return usageError(err, "bad clock (kernel, user or hardware)", value);
        *clockGiven = true;
        return 0;
    default:
        return -1;
    }
}

int parsePingOptions(int argc, char** argv, PingOptions* options, const PingStreams& streams) {
    kovrin_ping::CommandLine line;
    const int status = kovrin_ping::readCommandLine(argc, argv, &line, {streams.out, streams.err});
    if (status >= 0) return status;
    return applyPingOptions(line, argc, argv, options, streams.err);
}

int applyPingOptions(const kovrin_ping::CommandLine& line, int argc, char** argv,
                     PingOptions* options, FILE* err) {
    const int modeStatus = kovrin_ping::refuseOtherModes(line, kovrin_ping::MODE_RUN, err);
    if (modeStatus >= 0) return modeStatus;
    long long whole = 0;
    bool intervalGiven = false;
    bool portOption = false;  // -p PORT, as the agent takes it
    const char* sizeText = nullptr;
    for (const kovrin_ping::GivenOption& given : line.options) {
        const int c = given.key;
        const char* const value = given.value;
        const int requestStatus =
            readRequestOption(given, &options->marking, &options->clock, &options->clockGiven, err);
        if (requestStatus == 0) continue;
        if (requestStatus > 0) return requestStatus;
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
            if (!parseWhole(value, 0, PING_MAX_COUNT, &whole))
                return usageError(err, "bad count (0 to 1000000000)", value);
            options->count = whole;
            options->countGiven = true;
            break;
        case 'i':
            if (!parseDuration(value, 0, PING_MAX_INTERVAL, &options->interval))
                return usageError(err, "bad interval (seconds, 0 to 3600)", value);
            intervalGiven = true;
            break;
        case kovrin_ping::OPT_RATE:
            if (!parseDecimal(value, 0, PING_MAX_RATE, &options->rate) || options->rate <= 0)
                return usageError(err, "bad rate (requests a second, above 0, up to 10000000)",
                                  value);
            break;
        case kovrin_ping::OPT_WINDOW:
            if (!parseWhole(value, 1, PING_MAX_WINDOW, &whole))
                return usageError(err, "bad window (1 to 65536 requests)", value);
            options->window = static_cast<int>(whole);
            options->windowGiven = true;
            break;
        case 's':
            // Its lower bound depends on --stamp, which may come later: checked below.
            if (!parseWhole(value, 1, PING_MAX_SIZE, &whole))
                return usageError(err, "bad payload size (64 to 65507 bytes)", value);
            options->size = static_cast<int>(whole);
            sizeText = value;
            break;
        case kovrin_ping::OPT_STAMP:
            options->stamp = true;
            break;
        case kovrin_ping::OPT_KEY_FILE:
            options->keyFile = value;
            break;
        case 'W':
            if (!parseDuration(value, PING_MIN_TIMEOUT, PING_MAX_TIMEOUT, &options->timeout))
                return usageError(err, "bad reply time-out (seconds, 0.001 to 3600)", value);
            break;
        case 'w':
            if (!parseDuration(value, 0, PING_MAX_DEADLINE, &options->deadline) ||
                options->deadline <= 0)
                return usageError(err, "bad deadline (seconds, above 0, up to 1000000)", value);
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
        case kovrin_ping::OPT_RECV_BUFFER:
        case kovrin_ping::OPT_SEND_BUFFER:
            if (!parseWhole(value, 1, PING_MAX_BUFFER, &whole))
                return usageError(err, "bad buffer size (1 to 1073741824 bytes)", value);
            (c == kovrin_ping::OPT_RECV_BUFFER ? options->receiveBuffer : options->sendBuffer) =
                static_cast<int>(whole);
            break;
        case kovrin_ping::OPT_THREADS:
            if (!parseWhole(value, 1, PING_MAX_THREADS, &whole))
                return usageError(err, "bad thread count (1 to 256)", value);
            options->threads = static_cast<int>(whole);
            break;
        case kovrin_ping::OPT_JSON:
            options->json = true;
            break;
        case kovrin_ping::OPT_JSON_LINES:
            options->json = true;
            options->jsonLines = true;
            break;
        case kovrin_ping::OPT_REPORT_EVERY:
            if (!parseDuration(value, PING_MIN_REPORT_EVERY, PING_MAX_DEADLINE,
                               &options->reportEvery))
                return usageError(err, "bad report interval (seconds, 0.01 to 1000000)", value);
            break;
        case 'p':
            if (!parseWhole(value, 1, 65535, &whole))
                return usageError(err, "bad port (1 to 65535)", value);
            options->port = static_cast<unsigned short>(whole);
            portOption = true;
            break;
        default:
            break;  // the agent's options, refused above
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
    const int first = line.firstOperand;
    int operands = argc - first;
    if (operands < 1) return usageError(err, "missing host", nullptr);
    if (operands > 2) return usageError(err, "too many arguments", argv[first + 2]);
    bool portInHost = false;
    if (!splitHostPort(argv[first], options, &portInHost, err)) return PING_EXIT_ERROR;
    if (options->host[0] == '\0') return usageError(err, "empty host", nullptr);
    if (operands == 2 && portInHost) return usageError(err, "port given twice", argv[first + 1]);
    if (portOption && (portInHost || operands == 2))
        return usageError(err, "port given twice", operands == 2 ? argv[first + 1] : "-p");
    if (operands == 2) {
        if (!parseWhole(argv[first + 1], 1, 65535, &whole))
            return usageError(err, "bad port (1 to 65535)", argv[first + 1]);
        options->port = static_cast<unsigned short>(whole);
    }
    if (options->stamp && operands == 1 && !portInHost && !portOption)
        options->port = 862;  // STAMP's port
    return -1;
}
