// The echo server's life as a process when its surroundings fail: an echo thread that cannot
// be started (it says why and exits with status 1), and a reader of its standard output that
// goes away (it keeps serving, the heartbeat lines are lost).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "EchoReply.h"
#include "LoopbackPeer.h"

namespace {

// Runs body with the soft limit of resource set to value (the hard limit left as it is),
// for the processes that body starts; false when the limit cannot be set.
bool withLimit(int resource, rlim_t value, const std::function<void()>& body) {
    struct rlimit saved;
    if (getrlimit(resource, &saved) != 0) return false;
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < value) return false;
    struct rlimit changed = {value, saved.rlim_max};
    if (setrlimit(resource, &changed) != 0) return false;
    body();
    setrlimit(resource, &saved);
    return true;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVRIN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOVRIN_TEST_SANITIZED 1
#endif
#endif

// How to start a process in which no thread stack can be mapped, so that the echo thread
// cannot be created: the resource and its soft limit, or the reason there is none here.
struct ThreadlessLimit {
    int resource = RLIMIT_AS;
    rlim_t value = 0;
    std::string missing;
};

ThreadlessLimit threadlessLimit() {
    ThreadlessLimit limit;
#ifndef KOVRIN_TEST_SANITIZED
    // A small address space, as under `ulimit -v 12000`: the program starts, a thread stack
    // does not fit.
    limit.value = rlim_t(12000) * 1024;
#else
    // The sanitizers' runtimes reserve terabytes of address space, so a small one would stop
    // the program before main. Instead a thread's default stack, as large as the stack limit:
    // at 256 GiB it is more than memory and swap, which the kernel refuses to map unless it
    // overcommits without a check (mode 1). Larger limits would move the program's mappings
    // where ThreadSanitizer does not expect them.
    limit.resource = RLIMIT_STACK;
    limit.value = rlim_t(256) << 30;
    std::ifstream mode("/proc/sys/vm/overcommit_memory");
    int overcommit = -1;
    struct sysinfo memory;
    if (!(mode >> overcommit) || overcommit == 1)
        limit.missing = "the kernel maps any thread stack (vm.overcommit_memory 1)";
    else if (sysinfo(&memory) != 0 ||
             (memory.totalram + memory.totalswap) * memory.mem_unit >= limit.value / 2)
        limit.missing = "memory and swap are too large for a thread stack to be refused";
#endif
    return limit;
}

TEST(ServerLifecycle, AnEchoThreadThatCannotStartIsReportedWithExitStatus1) {
    const ThreadlessLimit limit = threadlessLimit();
    if (!limit.missing.empty()) GTEST_SKIP() << limit.missing;
    std::optional<ChildProcess> server;
    const bool limited = withLimit(limit.resource, limit.value, [&] {
        server.emplace(FENNOW_SERVER_PATH, std::vector<std::string>{"0"});
    });
    if (!limited) GTEST_SKIP() << "the limit cannot be set here";
    std::optional<int> status = server->waitExit(10000);
    ASSERT_TRUE(status) << "the server did not exit: " << server->output() << server->errors();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(server->output(), "PORT: 0\n");
    const std::string& errors = server->errors();
    EXPECT_EQ(errors.rfind("FennowServerTest: cannot start the echo thread: ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << "one line: " << errors;
}

// Starts the echo server with its standard output into a pipe, standard error into nothing;
// sets *pid and *output (the pipe's reading end).
bool startWithPipe(pid_t* pid, int* output) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(FENNOW_SERVER_PATH), const_cast<char*>("0"), nullptr};
    const int rc = posix_spawn(pid, FENNOW_SERVER_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    *output = pipeEnds[0];
    return rc == 0;
}

// The output until it holds needle, or nothing after timeoutMs.
std::optional<std::string> readUntil(int fd, const std::string& needle, int timeoutMs) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0) continue;
        char chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// The first heartbeat is written before the pipe is closed, the second (5 seconds on) after:
// the server must live through it and go on answering.
TEST(ServerLifecycle, AClosedStandardOutputCostsTheHeartbeatNotTheServer) {
    pid_t pid = -1;
    int output = -1;
    ASSERT_TRUE(startWithPipe(&pid, &output));
    std::optional<std::string> start = readUntil(output, "waiting for a connection in", 10000);
    if (start && start->find("main loop 0") == std::string::npos)
        start = readUntil(output, "main loop 0", 10000);
    ::close(output);  // the reader goes away
    ASSERT_TRUE(start) << "the server did not start";
    const std::vector<uint16_t> ports = udpPortsOf(pid);
    ASSERT_EQ(ports.size(), 1u);

    std::this_thread::sleep_for(std::chrono::milliseconds(5600));  // past the next heartbeat
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0)
        << "the server ended: " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit");
    LoopbackPeer client;
    ASSERT_TRUE(client.sendTo(ports[0], "still serving?"));
    std::optional<Datagram> reply = client.receive(5000);
    ASSERT_TRUE(reply) << "no reply after the heartbeat";
    char expected[ECHO_REPLY_SIZE];
    buildEchoReply("still serving?", 14, expected);
    EXPECT_EQ(reply->bytes, std::string(expected, ECHO_REPLY_SIZE));

    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

}  // namespace
