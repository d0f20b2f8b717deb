#include "PingRun.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "KOVRINnet_udp_c.h"
#include "PingMessage.h"

namespace {

using Clock = std::chrono::steady_clock;

const char programName[] = "kovrin-ping";

// Set by SIGINT and SIGTERM; the handler is installed without SA_RESTART, so a wait in
// progress ends at once and the summary is still printed.
volatile sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int /*sig*/) { stopRequested = 1; }

void installStopHandler() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in progress returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Room for the largest datagram, so a plain echo of the largest request fits.
char replyBuffer[65536];
char requestBuffer[PING_MAX_SIZE];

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

// Waits until the socket has a datagram or the deadline passes, whichever comes first; a
// signal ends the wait early. The limit is the time left to the deadline in microseconds
// (rounded up), so the wait never outlasts the deadline by more than the system's own delay.
// True when a datagram is there.
bool waitForDatagram(KOVRINnet_udp_c& udp, Clock::time_point deadline) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                             left + std::chrono::microseconds(1) - Clock::duration(1))
                             .count();
    struct timeval limit = {static_cast<time_t>(us / 1000000),
                            static_cast<suseconds_t>(us % 1000000)};
    KOVRINnet_socketbase_c* sockets[1] = {&udp};
    int readable[1] = {0};
    return KOVRINnet_socketbase_c::selectSock(sockets, readable, 1, &limit) ==
               KOVRINnet_socketbase_c::OK &&
           readable[0] == 1;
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

// The run's token: 64 random bits from the system, so that no other sender can know it.
uint64_t randomToken() {
    uint64_t token = 0;
    if (getrandom(&token, sizeof token, 0) == static_cast<ssize_t>(sizeof token)) return token;
    // No random source (a very early boot): the clock and the process id still differ from
    // run to run, though they can be guessed.
    const auto now = Clock::now().time_since_epoch().count();
    return static_cast<uint64_t>(now) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(getpid());
}

uint64_t nanosecondsSince(Clock::time_point start, Clock::time_point end) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
}

}  // namespace

int runPing(const PingOptions& options) {
    KOVRINnet_udp_c udp;
    if (udp.init(0) != KOVRINnet_udp_c::OK) {
        udp.close();
        return PING_EXIT_USAGE;
    }
    // setSendAddress prints the toolkit's own "Unable to resolve" lines when it fails.
    if (udp.setSendAddress(options.host, options.port) != KOVRINnet_udp_c::OK) {
        fprintf(stderr, "%s: cannot resolve host '%s'\n", programName, options.host);
        udp.close();
        return PING_EXIT_USAGE;
    }
    installStopHandler();
    fillRequest(requestBuffer, options.size);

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

    PingStamp stamp;
    stamp.token = randomToken();
    for (uint64_t seq = 1; !stopRequested; ++seq) {
        const Clock::time_point sentAt = Clock::now();
        stamp.seq = seq;
        stamp.sentNs = nanosecondsSince(started, sentAt);
        stampRequest(requestBuffer, stamp);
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
            // Wait for this request's reply until its deadline, passing over anything else:
            // each wait is limited to the time left, so stray datagrams cannot stretch it.
            while (!stopRequested && waitForDatagram(udp, deadline)) {
                int n = udp.receive(replyBuffer, sizeof replyBuffer, KOVRINnet_udp_c::NON_BLOCKING);
                const Clock::time_point arrived = Clock::now();
                if (stopRequested) break;
                // A reply comes from the address and port the requests go to and carries this
                // run's token and the awaited number. A failed wait's error number (below 64)
                // is shorter than any request text, so it is never read as a reply.
                PingStamp reply;
                if (udp.getReceiveIP() != udp.getSendIP() || udp.getReceivePort() != options.port ||
                    !readReplyStamp(replyBuffer, n, &reply) || reply.token != stamp.token ||
                    reply.seq != seq)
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
    return everyReply ? PING_EXIT_ALL_REPLIED : PING_EXIT_REPLY_MISSING;
}
