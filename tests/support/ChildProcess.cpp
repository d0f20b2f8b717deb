#include "ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn " + program);
}

ChildProcess::~ChildProcess() {
    if (!reaped_) kill(SIGKILL);
    ::close(outFd_);
    ::close(errFd_);
}

void ChildProcess::pump(int timeoutMs) {
    pollfd entries[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(entries, 2, timeoutMs) <= 0) return;
    char chunk[4096];
    if (entries[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(outFd_, chunk, sizeof chunk);
        if (n > 0) out_.append(chunk, static_cast<size_t>(n));
    }
    if (entries[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(errFd_, chunk, sizeof chunk);
        if (n > 0) err_.append(chunk, static_cast<size_t>(n));
    }
}

bool ChildProcess::waitForOutput(const std::string& needle, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out_.find(needle) == std::string::npos) {
        if (exited()) {  // it will print nothing more: what it left is all there is
            drain();
            return out_.find(needle) != std::string::npos;
        }
        int left = msLeft(deadline);
        if (left == 0) return false;
        pump(left < 50 ? left : 50);
    }
    return true;
}

bool ChildProcess::exited() {
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

std::optional<int> ChildProcess::waitExit(int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!reaped_) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            reaped_ = true;
            break;
        }
        if (msLeft(deadline) == 0) return std::nullopt;
        pump(20);
    }
    drain();
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return std::nullopt;
}

void ChildProcess::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

int ChildProcess::kill(int sig) {
    if (!reaped_) {
        ::kill(pid_, sig);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        drain();
    }
    return status_;
}

void ChildProcess::drain() {  // what the child left in the pipes, bounded
    for (int i = 0; i < 100; ++i) {
        size_t before = out_.size() + err_.size();
        pump(0);
        if (out_.size() + err_.size() == before) break;
    }
}

long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

std::vector<uint16_t> udpPortsOf(pid_t pid) {
    // The socket inodes among the process's descriptors...
    std::set<unsigned long> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fdDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            char target[64];
            std::string link = fdDir + "/" + entry->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
        }
        closedir(dir);
    }
    // ...matched against the system's table of IPv4 UDP sockets. The table is no snapshot: a
    // read while other processes open and close many sockets can pass over an entry or show
    // one twice, so entries are kept by inode and the table is read again (a bounded number
    // of times) until every socket inode has been matched.
    std::map<unsigned long, uint16_t> portOf;
    for (int attempt = 0; attempt < 20 && portOf.size() < inodes.size(); ++attempt) {
        if (attempt > 0) usleep(10 * 1000);
        std::ifstream table("/proc/net/udp");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            unsigned address = 0, port = 0;
            unsigned long inode = 0;
            if (sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                       &address, &port, &inode) == 3 &&
                inodes.count(inode) != 0)
                portOf[inode] = static_cast<uint16_t>(port);
        }
    }
    std::vector<uint16_t> ports;
    ports.reserve(portOf.size());
    for (const auto& entry : portOf) ports.push_back(entry.second);
    return ports;
}
