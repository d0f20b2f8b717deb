// kovrin-echo: a UDP reflector for real networks. Every thread has a socket of its own on one
// port (SO_REUSEPORT) and answers datagrams in batches; the main thread waits for SIGINT or
// SIGTERM, then stops the threads and writes the totals, and on SIGHUP re-reads the key file.
// Its lines go out through threads of their own, so that an output nobody reads cannot hold
// up the stop.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Budget.h"
#include "EchoOptions.h"
#include "EchoReport.h"
#include "LineOutput.h"
#include "MetricsListen.h"
#include "RateLimit.h"
#include "Reflector.h"
#include "XdpPath.h"
#include "kovrin/endpoint.h"
#include "kovrin/result.h"
#include "kovrin/socket.h"
#if KOVRIN_HAVE_METRICS
#include "EchoMetrics.h"
#endif

using namespace kovrin_echo;

namespace {

// How long the totals may take to be written once the threads have stopped.
const int TOTALS_WAIT_MS = 1500;

// The socket every thread opens, as the options ask for it, and the address text the ready
// line and the messages show.
struct SocketPlan {
    kovrin::SocketOptions socket;
    const char* text;
};

SocketPlan planOf(const Options& options) {
    SocketPlan plan;
    plan.socket.family = options.family == Family::IPv4 ? AF_INET : AF_INET6;
    plan.socket.v6Only = options.family == Family::IPv6;
    plan.socket.localPort = options.port;
    if (options.bindAddress != nullptr) {
        // Checked when the options were read; IPv4 text makes the sockets IPv4.
        kovrin::Endpoint::parse(options.bindAddress, options.port, &plan.socket.local);
        if (plan.socket.local.family() == AF_INET) plan.socket.family = AF_INET;
    }
    plan.text = options.bindAddress != nullptr  ? options.bindAddress
                : plan.socket.family == AF_INET ? "0.0.0.0"
                                                : "::";
    return plan;
}

int failed(const char* what, const SocketPlan& plan, unsigned short port, int result) {
    fprintf(stderr, "kovrin-echo: %s, UDP port %u on %s: %s\n", what, port, plan.text,
            kovrin::errorText(result));
    return EXIT_RUN_FAILED;
}

// Whether anyone holds port on the plan's address: a socket without SO_REUSEPORT cannot bind
// where any other socket is bound (ours would share with another of the same user that set
// SO_REUSEPORT). 0 when it is free (always for port 0: the system's choice), else the result
// of the bind (-EADDRINUSE when it is held, -EAFNOSUPPORT on a machine without IPv6).
int probePort(const SocketPlan& plan, unsigned short port) {
    kovrin::SocketOptions probe = plan.socket;
    probe.reusePort = false;
    probe.localPort = port;
    probe.local.setPort(port);
    kovrin::UdpSocket socket;
    return socket.open(probe);
}

// Whether IPv6 is switched off in this network namespace: every interface has
// net.ipv6.conf.<interface>.disable_ipv6 = 1 (setting it to 1 for "all" sets every one). A
// socket of the family still opens and binds there, and hears nothing. False where it cannot
// tell (no /proc).
bool ipv6SwitchedOff() {
    const char* const folder = "/proc/sys/net/ipv6/conf";
    DIR* conf = opendir(folder);
    if (conf == nullptr) return false;
    bool interfaces = false, on = false;
    while (const struct dirent* entry = readdir(conf)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "all" || name == "default") continue;
        const std::string path = std::string(folder) + "/" + name + "/disable_ipv6";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char value = '0';
        const bool read = ::read(fd, &value, 1) == 1;
        ::close(fd);
        if (!read) continue;
        interfaces = true;
        if (value == '0') {
            on = true;
            break;
        }
    }
    closedir(conf);
    return interfaces && !on;
}

// The memory this process may have: the machine's, or less under a limit of its address space.
unsigned long long memoryAvailable() {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    unsigned long long bytes =
        pages > 0 && pageSize > 0
            ? static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize)
            : ~0ULL;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < bytes)
        bytes = limit.rlim_cur;
    return bytes;
}

// The threads' receive buffers must fit in the memory there is (they take it only as
// datagrams fill them, but a flood fills them all).
bool buffersFit(const Options& options) {
    const unsigned long long need =
        static_cast<unsigned long long>(options.threads) * Reflector::bufferBytes(options);
    const unsigned long long have = memoryAvailable();
    if (need <= have) return true;
    fprintf(stderr,
            "kovrin-echo: %d threads with batches of %d need %llu MiB of receive buffers, more "
            "than the %llu MiB this process may have; use fewer threads or a smaller --batch\n",
            options.threads, options.batch, need >> 20, have >> 20);
    return false;
}

// The threads, stopped and joined when it goes.
class Threads {
public:
    explicit Threads(std::vector<std::unique_ptr<Reflector>>& reflectors)
        : reflectors_(reflectors) {}
    ~Threads() { stop(); }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    // Starts a thread for each reflector; throws std::system_error when one cannot be had
    // (those started are stopped when this goes).
    void start() {
        threads_.reserve(reflectors_.size());
        for (auto& reflector : reflectors_)
            threads_.emplace_back([this, r = reflector.get()] { r->run(stop_); });
    }
    // Stops every thread started and waits for each to end.
    void stop() {
        stop_.store(true, std::memory_order_release);
        for (auto& reflector : reflectors_) reflector->wake();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    std::vector<std::unique_ptr<Reflector>>& reflectors_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// What a hang-up did, as the line said on standard error: the key file re-read, or why the
// key in use is kept.
std::string reloadNotice(const Options& options, StampShared& stamp) {
    if (options.keyFile == nullptr) return "kovrin-echo: hang-up: no key file to re-read\n";
    const char* reason = "";
    const int failure = stamp.reloadKey(&reason);
    if (failure == 0)
        return std::string("kovrin-echo: hang-up: key re-read from ") + options.keyFile + "\n";
    return std::string("kovrin-echo: hang-up: ") + options.keyFile + ": " + reason + ": " +
           kovrin::errorText(failure) + "; the key in use is kept\n";
}

// The next of signals to come; with the XDP program attached, its view of the host is
// brought up to date about once a second meanwhile. 0 when the wait failed.
int nextSignal(const sigset_t& signals, XdpPath& xdp) {
    if (!xdp.active()) {
        int signal = 0;
        return sigwait(&signals, &signal) == 0 ? signal : 0;
    }
    const struct timespec second = {1, 0};
    for (;;) {
        const int signal = sigtimedwait(&signals, nullptr, &second);
        if (signal > 0) return signal;
        if (errno != EAGAIN) return 0;
        xdp.refresh();
    }
}

int run(Options& options, const sigset_t& signals) {
    if (!buffersFit(options)) return EXIT_RUN_FAILED;
    std::unique_ptr<RateLimit> limit;
    std::unique_ptr<Budget> budget;
    std::unique_ptr<ThreadCounts[]> counts;
    std::vector<std::unique_ptr<Reflector>> reflectors;
    // STAMP mode: the key (read at the start and on a hang-up, never shown) and the session
    // table the threads share.
    StampShared stamp;
    if (options.mode == Mode::Stamp) {
        const char* reason = "";
        const int failure = stamp.setUp(options.keyFile, options.stateful, &reason);
        if (failure != 0) {
            fprintf(stderr, "kovrin-echo: %s: %s: %s\n", options.keyFile, reason,
                    kovrin::errorText(failure));
            return EXIT_RUN_FAILED;
        }
    }
    const StampShared* shared = options.mode == Mode::Stamp ? &stamp : nullptr;
    try {
        if (options.limit > 0)
            limit = std::make_unique<RateLimit>(options.limit, options.limitPrefix4,
                                                options.limitPrefix6);
        if (options.budget > 0 || options.budgetBytes > 0)
            budget = std::make_unique<Budget>(options.budget, options.budgetBytes,
                                              options.limitPrefix4, options.limitPrefix6);
        counts = std::make_unique<ThreadCounts[]>(static_cast<size_t>(options.threads));
        reflectors.reserve(static_cast<size_t>(options.threads));
        for (int i = 0; i < options.threads; ++i)
            reflectors.push_back(std::make_unique<Reflector>(options, limit.get(), budget.get(),
                                                             &counts[i], shared));
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "kovrin-echo: cannot allocate the memory of %d threads: %s\n",
                options.threads, strerror(ENOMEM));
        return EXIT_RUN_FAILED;
    }

    // One reflector a port: the first socket binds the port asked for (0: the system's
    // choice) only where no other socket holds it; the others join it.
    SocketPlan plan = planOf(options);
    if (plan.socket.family == AF_INET) options.family = Family::IPv4;  // as the ready line shows
    unsigned short port = options.port;
    // With IPv6 switched off an IPv6 socket opens, binds and hears nothing: one that would
    // serve IPv6 alone is refused, a dual-stack one serves IPv4 alone as it says.
    const bool ipv6Only =
        plan.socket.family == AF_INET6 &&
        (plan.socket.v6Only || (options.bindAddress != nullptr && !plan.socket.local.isV4Mapped()));
    const bool switchedOff = plan.socket.family == AF_INET6 && ipv6SwitchedOff();
    if (switchedOff && ipv6Only) {
        fprintf(stderr,
                "kovrin-echo: IPv6 is switched off here (net.ipv6.conf disable_ipv6 is 1 on "
                "every interface): UDP port %u on %s would hear nothing\n",
                port, plan.text);
        return EXIT_RUN_FAILED;
    }
    int result = probePort(plan, port);
    if ((result == -EAFNOSUPPORT || switchedOff) && options.family == Family::Dual &&
        options.bindAddress == nullptr) {
        fprintf(stderr, switchedOff ? "kovrin-echo: IPv6 is switched off here; IPv4 only\n"
                                    : "kovrin-echo: no IPv6 on this machine; IPv4 only\n");
        plan.socket.family = AF_INET;
        plan.text = "0.0.0.0";
        options.family = Family::IPv4;
        result = probePort(plan, port);
    }
    if (result == -EADDRINUSE) {
        fprintf(stderr,
                "kovrin-echo: UDP port %u on %s is already in use by another socket; one "
                "kovrin-echo a port\n",
                port, plan.text);
        return EXIT_RUN_FAILED;
    }
    result = reflectors[0]->open(plan.socket);
    if (result != 0) return failed("cannot open and bind", plan, port, result);
    port = reflectors[0]->port();
    plan.socket.localPort = port;
    plan.socket.local.setPort(port);
    for (int i = 1; i < options.threads; ++i) {
        result = reflectors[i]->open(plan.socket);
        if (result != 0) return failed("cannot open and bind another socket", plan, port, result);
    }

    // --xdp: the program in the drivers, on the sockets' port, once they hold it; what it does
    // not answer reaches them as before. Where it cannot be had, the reflector does not start.
    XdpPath xdp;
    if (options.xdpCount > 0) {
        std::string reason;
        if (xdp.start(options, port, &reason) != 0) {
            fprintf(stderr, "kovrin-echo: %s\n", reason.c_str());
            return EXIT_RUN_FAILED;
        }
    }

#if KOVRIN_HAVE_METRICS
    // The counts served to Prometheus (--metrics-listen), read from the threads' counters.
    kovrin_programs::MetricsEndpoint metrics;
    if (!startEchoMetrics(metrics, options, counts.get(), options.threads, stderr, shared, &xdp))
        return EXIT_RUN_FAILED;
#endif

    Threads threads(reflectors);
    auto output = std::make_unique<LineOutput>(stdout);
    try {
        threads.start();
        output->start();
    } catch (const std::system_error& e) {
        fprintf(stderr, "kovrin-echo: cannot start a thread: %s\n",
                strerror(e.code().value() != 0 ? e.code().value() : EAGAIN));
        return EXIT_RUN_FAILED;
    }
    int metricsPort = -1;
#if KOVRIN_HAVE_METRICS
    if (options.metricsListen != nullptr) metricsPort = metrics.port();
#endif
    const std::string ready = readyLine(options, port, plan.text, metricsPort);
    output->post(ready);

    // A hang-up re-reads the key file and goes on; what it did goes to standard error through
    // a thread of its own, as the other lines go to standard output.
    auto notices = std::make_unique<LineOutput>(stderr);
    try {
        notices->start();
    } catch (const std::system_error& e) {
        fprintf(stderr, "kovrin-echo: cannot start a thread: %s\n",
                strerror(e.code().value() != 0 ? e.code().value() : EAGAIN));
        return EXIT_RUN_FAILED;
    }
    for (int signal = 0; signal != SIGINT && signal != SIGTERM;) {
        signal = nextSignal(signals, xdp);
        if (signal == SIGHUP) notices->post(reloadNotice(options, stamp));
    }
    threads.stop();
    for (auto& reflector : reflectors) reflector->close();
    const XdpTotals xdpTotals = xdp.totals();
    const std::string totals = totalsLine(options.json, counts.get(), options.threads, shared,
                                          xdp.active() ? &xdpTotals : nullptr);
    output->post(totals);
    if (!output->finish(TOTALS_WAIT_MS)) {
        // The output is gone or stuck (a full pipe nobody reads): the writing thread may hold
        // the stream's lock for ever, so the process leaves without the library's clean-up.
        // The totals go to standard error instead, which may be the same pipe: they are tried
        // there as they were on standard output.
        LineOutput errors(stderr);
        try {
            errors.start();
            errors.post("kovrin-echo: cannot write the totals to standard output\n");
            errors.post(totals);
            errors.finish(TOTALS_WAIT_MS / 3);
        } catch (const std::system_error&) {
        }
        std::_Exit(EXIT_RUN_FAILED);
    }
    // Standard error stuck as standard output can be: its thread may hold the stream's lock.
    if (!notices->finish(TOTALS_WAIT_MS / 3)) std::_Exit(EXIT_STOPPED);
    return EXIT_STOPPED;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = parseOptions(argc, argv, &options, {stdout, stderr});
    if (parsed >= 0) return parsed;
    if (options.metricsListen != nullptr &&
        !kovrin_programs::metricsEndpointBuilt(stderr, "kovrin-echo"))
        return EXIT_RUN_FAILED;

    // SIGINT, SIGTERM and SIGHUP are taken by sigwait in the main thread alone: blocked here,
    // before any other thread exists, so that every thread inherits the mask. SIGINT and
    // SIGTERM stop it; SIGHUP asks it to re-read its key file, as a service manager's reload
    // does, so that a stray hang-up never leaves the reflector down.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader of standard output that goes away (a pipe closed, a log collector restarting)
    // must not end the reflector: its lines are lost, the datagrams are still answered.
    signal(SIGPIPE, SIG_IGN);
    return run(options, signals);
}
