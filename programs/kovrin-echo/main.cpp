// kovrin-echo: a UDP reflector for real networks. Every thread has a socket of its own on one
// port (SO_REUSEPORT) and answers datagrams in batches; the main thread waits for SIGINT or
// SIGTERM, then stops the threads and prints the totals.
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "EchoOptions.h"
#include "EchoReport.h"
#include "RateLimit.h"
#include "Reflector.h"

using namespace kovrin_echo;

namespace {

// The socket every thread opens, as the options ask for it.
struct SocketPlan {
    int family;
    bool v6only;
    const char* address;  // null: every local address
};

SocketPlan planOf(const Options& options) {
    SocketPlan plan = {AF_INET6, options.family == Family::IPv6, options.bindAddress};
    if (options.family == Family::IPv4) plan.family = AF_INET;
    if (options.bindAddress != nullptr && strchr(options.bindAddress, ':') == nullptr)
        plan.family = AF_INET;  // IPv4 text
    return plan;
}

int failed(const char* what, const SocketPlan& plan, unsigned short port, int error) {
    fflush(stdout);  // the toolkit's line first
    fprintf(stderr, "kovrin-echo: %s, UDP port %u on %s: %s\n", what, port,
            plan.address != nullptr  ? plan.address
            : plan.family == AF_INET ? "0.0.0.0"
                                     : "::",
            strerror(error));
    return EXIT_RUN_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = parseOptions(argc, argv, &options, stdout, stderr);
    if (parsed >= 0) return parsed;

    // SIGINT and SIGTERM are taken by sigwait in the main thread alone: blocked here, before
    // any other thread exists, so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader of standard output that goes away (a pipe closed, a log collector restarting)
    // must not end the reflector: its lines are lost, the datagrams are still answered.
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<RateLimit> limit;
    if (options.limit > 0) limit = std::make_unique<RateLimit>(options.limit);
    auto counts = std::make_unique<ThreadCounts[]>(static_cast<size_t>(options.threads));
    std::vector<std::unique_ptr<Reflector>> reflectors;
    reflectors.reserve(static_cast<size_t>(options.threads));
    for (int i = 0; i < options.threads; ++i)
        reflectors.push_back(std::make_unique<Reflector>(options, limit.get(), &counts[i]));

    // The toolkit prints its own line when a socket cannot be opened, set up or bound: while
    // the sockets are opened, standard output goes to standard error, so that standard output
    // carries the ready line and the totals alone (JSON alone with --json).
    fflush(stdout);
    const int savedOutput = dup(STDOUT_FILENO);
    if (savedOutput >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);

    // The first socket binds the port asked for (0: the system's choice); the others join it.
    SocketPlan plan = planOf(options);
    if (plan.family == AF_INET) options.family = Family::IPv4;  // as the ready line shows it
    unsigned short port = options.port;
    int error = reflectors[0]->open(plan.family, plan.v6only, plan.address, port);
    if (error == EAFNOSUPPORT && options.family == Family::Dual && plan.address == nullptr) {
        fprintf(stderr, "kovrin-echo: no IPv6 on this machine; IPv4 only\n");
        plan.family = AF_INET;
        options.family = Family::IPv4;
        error = reflectors[0]->open(plan.family, plan.v6only, plan.address, port);
    }
    if (error != 0) return failed("cannot open and bind", plan, port, error);
    port = reflectors[0]->port();
    for (int i = 1; i < options.threads; ++i) {
        error = reflectors[i]->open(plan.family, plan.v6only, plan.address, port);
        if (error != 0) return failed("cannot open and bind another socket", plan, port, error);
    }
    if (savedOutput >= 0) {
        fflush(stdout);
        dup2(savedOutput, STDOUT_FILENO);
        close(savedOutput);
    }

    std::atomic<bool> stop(false);
    std::vector<std::thread> threads;
    threads.reserve(reflectors.size());
    for (auto& reflector : reflectors)
        threads.emplace_back([&stop, r = reflector.get()] { r->run(stop); });
    printReady(stdout, options, port,
               plan.address != nullptr  ? plan.address
               : plan.family == AF_INET ? "0.0.0.0"
                                        : "::");

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    stop.store(true, std::memory_order_release);
    for (auto& reflector : reflectors) reflector->wake();
    for (auto& thread : threads) thread.join();
    for (auto& reflector : reflectors) reflector->close();
    printTotals(stdout, options.json, counts.get(), options.threads);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kovrin-echo: cannot write the totals: %s\n", strerror(errno));
        return EXIT_RUN_FAILED;
    }
    return EXIT_STOPPED;
}
