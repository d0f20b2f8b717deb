// kovrin-ping: sends datagrams to a UDP echo server one at a time, prints each reply's round
// trip like ping does, and ends with a summary taken from the socket's own traffic statistics.
//
// Each request carries the text "seq=<n>;" at its start, followed by filler letters up to the
// payload size. A reply counts when it comes from the server's port within the reply
// time-out and its text holds the sequence number of the request that is waiting; anything
// else (a late reply, a duplicate, a stray datagram) is passed over. The echo server's reply
// ("SERVER RECEIVED: " and the request's text) and a plain echo of the request both qualify.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "KOVRINnet_udp_c.h"

namespace {

using Clock = std::chrono::steady_clock;

const char programName[] = "kovrin-ping";

// Exit statuses: documented in the help text and the README.
const int EXIT_ALL_REPLIED = 0;
const int EXIT_REPLY_MISSING = 1;
const int EXIT_USAGE = 2;

// The smallest payload holds the sequence text of any 64-bit number ("seq=" + 20 digits + ";")
// with room to spare; it is also larger than every error number that send and receive can
// return, so a full-size transfer is never mistaken for one. The largest is what one IPv4
// UDP datagram carries.
const long long MIN_SIZE = 32;
const long long MAX_SIZE = 65507;
const long long MAX_COUNT = 1000000000LL;
const long long MAX_TIMEOUT = 3600;
const double MAX_INTERVAL = 3600.0;
const unsigned short DEFAULT_PORT = 8001;

struct Options {
    const char* host = nullptr;
    unsigned short port = DEFAULT_PORT;
    long long count = 5;    // 0: until interrupted
    double interval = 1.0;  // seconds between the starts of two requests
    int size = 64;          // payload bytes per request
    int timeout = 1;        // whole seconds to wait for each reply
    bool quiet = false;
};

// Set by SIGINT and SIGTERM; the handler is installed without SA_RESTART, so a wait in
// progress ends at once and the summary is still printed.
volatile sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int /*sig*/) { stopRequested = 1; }

// Room for the largest datagram, so a plain echo of the largest request fits.
char replyBuffer[65536];
char requestBuffer[MAX_SIZE];

void printUsage(FILE* out) {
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
            "  -s, --size B       payload bytes per request, %lld to %lld (default 64)\n"
            "  -W, --timeout S    whole seconds to wait for each reply, 1 to %lld (default 1)\n"
            "  -q, --quiet        no line per reply, only the summary (and the progress line\n"
            "                     when the output is a terminal)\n"
            "  -h, --help         print this help and exit\n"
            "\n"
            "Exit status: 0 when every request was sent and its reply came back in time,\n"
            "1 when a reply was lost or a request could not be sent (or none was sent),\n"
            "2 for bad arguments, a host that cannot be resolved or a socket that cannot\n"
            "be opened.\n",
            programName, static_cast<unsigned>(DEFAULT_PORT), MAX_INTERVAL, MIN_SIZE, MAX_SIZE,
            MAX_TIMEOUT);
}

int usageError(const char* what, const char* text) {
    if (text != nullptr)
        fprintf(stderr, "%s: %s: '%s'\n", programName, what, text);
    else
        fprintf(stderr, "%s: %s\n", programName, what);
    fprintf(stderr, "Try '%s --help' for more information.\n", programName);
    return EXIT_USAGE;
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

// A decimal number of seconds between 0 and high ("0.2", "1", ".5"); no sign, no exponent
// spelled out as inf or nan.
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

// Reads the command line into options. Returns -1 to go on, otherwise the exit status.
int parseArguments(int argc, char** argv, Options* options) {
    static const struct option longOptions[] = {{"count", required_argument, nullptr, 'c'},
                                                {"interval", required_argument, nullptr, 'i'},
                                                {"size", required_argument, nullptr, 's'},
                                                {"timeout", required_argument, nullptr, 'W'},
                                                {"quiet", no_argument, nullptr, 'q'},
                                                {"help", no_argument, nullptr, 'h'},
                                                {nullptr, 0, nullptr, 0}};
    opterr = 0;  // the messages below name the program the same way for every mistake
    long long whole = 0;
    for (;;) {
        int c = getopt_long(argc, argv, ":c:i:s:W:qh", longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'c':
            if (!parseWhole(optarg, 0, MAX_COUNT, &whole))
                return usageError("bad count (0 to 1000000000)", optarg);
            options->count = whole;
            break;
        case 'i':
            if (!parseSeconds(optarg, MAX_INTERVAL, &options->interval))
                return usageError("bad interval (seconds, 0 to 3600)", optarg);
            break;
        case 's':
            if (!parseWhole(optarg, MIN_SIZE, MAX_SIZE, &whole))
                return usageError("bad payload size (32 to 65507 bytes)", optarg);
            options->size = static_cast<int>(whole);
            break;
        case 'W':
            if (!parseWhole(optarg, 1, MAX_TIMEOUT, &whole))
                return usageError("bad reply time-out (whole seconds, 1 to 3600)", optarg);
            options->timeout = static_cast<int>(whole);
            break;
        case 'q':
            options->quiet = true;
            break;
        case 'h':
            printUsage(stdout);
            return EXIT_ALL_REPLIED;
        case ':':
            return usageError("option needs a value", argv[optind - 1]);
        default:
            return usageError("unknown option", argv[optind - 1]);
        }
    }
    int operands = argc - optind;
    if (operands < 1) return usageError("missing host", nullptr);
    if (operands > 2) return usageError("too many arguments", argv[optind + 2]);
    options->host = argv[optind];
    if (options->host[0] == '\0') return usageError("empty host", nullptr);
    if (operands == 2) {
        if (!parseWhole(argv[optind + 1], 1, 65535, &whole))
            return usageError("bad port (1 to 65535)", argv[optind + 1]);
        options->port = static_cast<unsigned short>(whole);
    }
    return -1;
}

// Writes "seq=<n>;" over the start of the request; the filler after it stays in place.
void stampRequest(uint64_t seq) {
    char text[32];
    int length = snprintf(text, sizeof text, "seq=%" PRIu64 ";", seq);
    memcpy(requestBuffer, text, static_cast<size_t>(length));
}

// The sequence number in a reply's text: the digits after the first "seq=", ended by ';'.
bool replySequence(const char* reply, int length, uint64_t* seq) {
    static const char tag[] = "seq=";
    const size_t tagLength = sizeof tag - 1;
    const void* found = memmem(reply, static_cast<size_t>(length), tag, tagLength);
    if (found == nullptr) return false;
    const char* p = static_cast<const char*>(found) + tagLength;
    const char* end = reply + length;
    uint64_t value = 0;
    int digits = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) {
        if (digits == 20) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (digits == 0 || p == end || *p != ';') return false;
    *seq = value;
    return true;
}

double millisecondsSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Sleeps until the given moment; returns early when a stop is requested.
void sleepUntil(Clock::time_point moment) {
    for (;;) {
        if (stopRequested) return;
        Clock::duration left = moment - Clock::now();
        if (left <= Clock::duration::zero()) return;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        struct timespec pause = {static_cast<time_t>(ns / 1000000000),
                                 static_cast<long>(ns % 1000000000)};
        nanosleep(&pause, nullptr);  // EINTR: the loop looks at the stop flag again
    }
}

// The output: one line per reply (unless quiet) and, on a terminal, a progress line that is
// rewritten in place below them.
class Report {
public:
    Report(bool live, bool quiet) : live_(live), quiet_(quiet) {}

    // Prints one event line (a reply or a lost request) above the progress line.
    __attribute__((format(printf, 2, 3))) void line(const char* fmt, ...) {
        if (quiet_) return;
        clearProgress();
        va_list args;
        va_start(args, fmt);
        vprintf(fmt, args);
        va_end(args);
        fflush(stdout);
    }

    // Rewrites the progress line: requests sent so far, replies, losses and the last round trip.
    void progress(uint64_t sent, uint64_t received, uint64_t lost, double lastMs) {
        if (!live_) return;
        printf("\r\033[K%" PRIu64 " sent, %" PRIu64 " received, %" PRIu64 " lost", sent, received,
               lost);
        if (lastMs >= 0) printf(", last %.3f ms", lastMs);
        shown_ = true;
        fflush(stdout);
    }

    // Removes the progress line, so the next text starts on a clean line.
    void clearProgress() {
        if (!shown_) return;
        printf("\r\033[K");
        shown_ = false;
    }

private:
    bool live_;
    bool quiet_;
    bool shown_ = false;
};

// The average bandwidth of one direction, or "n/a" while it has fewer than two messages: the
// figure is measured from the first message, so one message alone gives none.
void printBandwidth(const char* label, uint64_t packets, double bytesPerSecond) {
    if (packets < 2 || !std::isfinite(bytesPerSecond))
        printf("%s n/a", label);
    else
        printf("%s %.1f B/s", label, bytesPerSecond);
}

void installStopHandler() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in progress returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered, so each reply line reaches a pipe or a log as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    Options options;
    int status = parseArguments(argc, argv, &options);
    if (status >= 0) return status;

    KOVRINnet_udp_c udp;
    if (udp.init(0) != KOVRINnet_udp_c::OK) {
        udp.close();
        return EXIT_USAGE;
    }
    // setSendAddress prints the toolkit's own "Unable to resolve" lines when it fails.
    if (udp.setSendAddress(options.host, options.port) != KOVRINnet_udp_c::OK) {
        fprintf(stderr, "%s: cannot resolve host '%s'\n", programName, options.host);
        udp.close();
        return EXIT_USAGE;
    }
    installStopHandler();

    static const char filler[] = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < options.size; ++i) requestBuffer[i] = filler[i % (sizeof filler - 1)];

    char address[32];
    udp.getSendIP(address);
    printf("PING %s (%s) port %u: %d bytes per request\n", options.host, address,
           static_cast<unsigned>(options.port), options.size);
    fflush(stdout);

    Report report(isatty(STDOUT_FILENO) == 1, options.quiet);
    const Clock::time_point started = Clock::now();
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.interval));
    const auto timeout = std::chrono::seconds(options.timeout);
    uint64_t sendFailures = 0;
    uint64_t lost = 0;

    for (uint64_t seq = 1; !stopRequested; ++seq) {
        stampRequest(seq);
        const Clock::time_point sentAt = Clock::now();
        const Clock::time_point deadline = sentAt + timeout;
        udp.setTimeOut(options.timeout);
        int sent = udp.send(requestBuffer, options.size, KOVRINnet_udp_c::BLOCKING);
        if (stopRequested) break;

        double lastMs = -1;
        if (sent != options.size) {
            ++sendFailures;
            report.line("%s: request seq=%" PRIu64 " could not be sent\n", programName, seq);
        } else {
            udp.incrementDataSent(static_cast<uint64_t>(options.size));
            bool answered = false;
            // Wait for this request's reply until its deadline, passing over anything else.
            // The socket waits in whole seconds, so each wait is the time left, rounded up.
            for (;;) {
                const Clock::duration left = deadline - Clock::now();
                if (left <= Clock::duration::zero()) break;
                const double leftSeconds = std::chrono::duration<double>(left).count();
                udp.setTimeOut(static_cast<int>(std::ceil(leftSeconds)));
                int n = udp.receive(replyBuffer, sizeof replyBuffer, KOVRINnet_udp_c::BLOCKING);
                const Clock::time_point arrived = Clock::now();
                if (stopRequested || n == KOVRINnet_udp_c::TIMED_OUT) break;
                uint64_t replySeq = 0;
                // Anything shorter than a request's sequence text is no reply (the same
                // range holds the error numbers that a failed wait returns).
                if (n < MIN_SIZE || udp.getReceivePort() != options.port ||
                    !replySequence(replyBuffer, n, &replySeq) || replySeq != seq)
                    continue;
                if (arrived > deadline) break;  // after the time-out: it counts as lost
                lastMs = millisecondsSince(sentAt, arrived);
                udp.incrementDataRead(static_cast<uint64_t>(n));
                udp.setInstantLatency(lastMs);
                char from[32];
                udp.getReceiveIP(from);
                report.line("%d bytes from %s port %u: seq=%" PRIu64 " time=%.3f ms\n", n, from,
                            static_cast<unsigned>(udp.getReceivePort()), seq, lastMs);
                answered = true;
                break;
            }
            if (!answered) {
                ++lost;
                if (!stopRequested) report.line("Request timeout for seq=%" PRIu64 "\n", seq);
            }
        }
        report.progress(udp.getPacketsSent(), udp.getPacketsRead(), lost, lastMs);

        if (options.count != 0 && seq >= static_cast<uint64_t>(options.count)) break;
        sleepUntil(sentAt + interval);
    }
    const double elapsedMs = millisecondsSince(started, Clock::now());
    report.clearProgress();

    const uint64_t sentCount = udp.getPacketsSent();
    const uint64_t receivedCount = udp.getPacketsRead();
    const uint64_t lostCount = sentCount - receivedCount;
    const double lossPercent =
        sentCount > 0 ? 100.0 * static_cast<double>(lostCount) / static_cast<double>(sentCount)
                      : 0.0;
    printf("--- %s port %u statistics ---\n", options.host, static_cast<unsigned>(options.port));
    printf("%" PRIu64 " sent, %" PRIu64 " received, %" PRIu64 " lost (%.1f%% loss)", sentCount,
           receivedCount, lostCount, lossPercent);
    if (sendFailures > 0) printf(", %" PRIu64 " could not be sent", sendFailures);
    printf(", time %.0f ms\n", elapsedMs);
    if (receivedCount > 0)
        printf("round trip min/avg/max = %.3f/%.3f/%.3f ms, jitter %.3f ms\n", udp.getMinLatency(),
               udp.getAverageLatency(), udp.getMaxLatency(), udp.getJitter());
    else
        printf("round trip min/avg/max = n/a, jitter n/a\n");
    printBandwidth("bandwidth sent", sentCount, udp.getAverageSendBandwidth());
    printBandwidth(", received", receivedCount, udp.getAverageReceiveBandwidth());
    printf("\n");

    udp.close();
    const bool everyReply = sentCount > 0 && lostCount == 0 && sendFailures == 0;
    return everyReply ? EXIT_ALL_REPLIED : EXIT_REPLY_MISSING;
}
