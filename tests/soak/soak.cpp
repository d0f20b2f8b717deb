// Soak run of the echo server: a real FennowServerTest process on 127.0.0.1 gets --count
// datagrams (default one million) of random sizes from 0 to 65,507 bytes and random bytes.
// Every non-empty one must be answered with exactly the right 256 bytes, from the server's
// port, in order; empty ones get no reply. A few datagrams are in flight at once, never more
// than the server's receive queue holds, so loopback drops none and a missing reply is a
// fault. The server's resident memory must stay flat and the process must be alive at the
// end; it is then ended by its PID. Exit status 0 when all of it holds, 1 otherwise.
//
//   kovrin_soak [--count N] [--seed S] [--window W] [--server PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EchoServerProcess.h"

namespace {

const size_t maxDatagram = 65507;  // the largest UDP payload over IPv4
const size_t replySize = 256;
const size_t inFlightBytes = 96 * size_t{1024};  // well inside the server's default receive queue
const long rssAllowanceKb = 256;                 // growth tolerated between warm-up and the end
const int replyTimeoutMs = 5000;

struct Options {
    uint64_t count = 1000000;
    uint64_t seed = 1;
    size_t window = 4;
    std::string server = FENNOW_SERVER_PATH;
};

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (flag == "--count")
            options->count = strtoull(value, nullptr, 10);
        else if (flag == "--seed")
            options->seed = strtoull(value, nullptr, 10);
        else if (flag == "--window")
            options->window = strtoull(value, nullptr, 10);
        else if (flag == "--server")
            options->server = value;
        else
            return false;
    }
    return options->window >= 1;
}

// xoshiro256**, seeded through splitmix64: fast enough to fill gigabytes.
class Random {
public:
    explicit Random(uint64_t seed) {
        for (uint64_t& word : s_) {
            seed += 0x9e3779b97f4a7c15ULL;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }
    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    uint64_t below(uint64_t bound) { return next() % bound; }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

// What the server must send back for a datagram, built from the reply's layout: the 17
// characters "SERVER RECEIVED: ", the text (the datagram's bytes before the first zero, of
// its first 256 bytes at most 255, and of those at most 238), a line feed when the text is
// 237 bytes or shorter, then zero bytes up to 256.
std::string expectedReply(const unsigned char* datagram, size_t size) {
    std::string text(reinterpret_cast<const char*>(datagram), size < 255 ? size : 255);
    text = text.substr(0, text.find('\0'));
    if (text.size() > 238) text.resize(238);
    std::string reply = "SERVER RECEIVED: " + text;
    if (text.size() <= 237) reply += '\n';
    reply.resize(replySize, '\0');
    return reply;
}

struct InFlight {
    uint64_t number;
    size_t size;
    std::string reply;  // empty for an empty datagram, which gets none
};

class Soak {
public:
    explicit Soak(const Options& options) : options_(options), random_(options.seed) {}

    int run() {
        if (!startServer()) return 1;
        if (!openClient()) return 1;
        pool_.resize(4 << 20);
        for (size_t i = 0; i + 8 <= pool_.size(); i += 8) {
            uint64_t word = random_.next();
            memcpy(&pool_[i], &word, 8);
        }
        datagram_.resize(maxDatagram);

        const long rssReady = residentKb(server_->process().pid());
        const uint64_t warmUp = options_.count < 100000 ? options_.count / 10 : 10000;
        long rssWarm = -1;
        auto started = std::chrono::steady_clock::now();
        uint64_t sent = 0, empty = 0, bytes = 0;
        bool afterEmpty = false;
        std::optional<size_t> next;  // the size of the next datagram, kept until it has room
        while (sent < options_.count || !inFlight_.empty()) {
            // The warm-up ends with nothing in flight; then the memory figure is taken.
            if (sent == warmUp && rssWarm < 0 && inFlight_.empty())
                rssWarm = residentKb(server_->process().pid());
            // Send while the window and the queue's room allow. The datagram after an empty
            // one, and the last one, are never empty: every empty one is followed by a reply.
            while (sent < options_.count && inFlight_.size() < options_.window &&
                   (sent != warmUp || rssWarm >= 0)) {
                if (!next) next = pickSize(afterEmpty || sent + 1 == options_.count);
                const size_t size = *next;
                if (!inFlight_.empty() && bytesInFlight_ + size > inFlightBytes) break;
                next.reset();
                if (!sendOne(sent, size)) return 1;
                afterEmpty = size == 0;
                if (size == 0) ++empty;
                bytes += size;
                ++sent;
            }
            if (!receiveOne()) return 1;
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const long rssEnd = residentKb(server_->process().pid());
        if (rssWarm < 0) rssWarm = rssReady;

        bool alive =
            !server_->process().waitExit(0) && rssEnd > 0 && kill(server_->process().pid(), 0) == 0;
        printf(
            "soak: %llu datagrams (%llu empty, %llu answered), %.2f GB, %.1f s, %.0f datagrams/s\n",
            static_cast<unsigned long long>(sent), static_cast<unsigned long long>(empty),
            static_cast<unsigned long long>(answered_), static_cast<double>(bytes) / 1e9, seconds,
            static_cast<double>(sent) / seconds);
        printf("soak: server VmRSS %ld kB ready, %ld kB after %llu datagrams, %ld kB at the end\n",
               rssReady, rssWarm, static_cast<unsigned long long>(warmUp), rssEnd);
        if (!alive) {
            fprintf(stderr, "soak: the server is not alive at the end\n%s",
                    server_->process().errors().c_str());
            return 1;
        }
        server_->stop();
        printf("soak: server alive at the end, ended by PID %d\n",
               static_cast<int>(server_->process().pid()));
        if (rssEnd - rssWarm > rssAllowanceKb) {
            fprintf(stderr, "soak: resident memory grew by %ld kB\n", rssEnd - rssWarm);
            return 1;
        }
        if (sent != options_.count || answered_ + empty != options_.count) {
            fprintf(stderr, "soak: the counts do not add up\n");
            return 1;
        }
        printf("soak: OK\n");
        return 0;
    }

private:
    bool startServer() {
        server_.emplace(options_.server);
        if (server_->start()) {
            port_ = server_->port();
            return true;
        }
        fprintf(stderr, "soak: the server did not start: %s\n", server_->failure().c_str());
        return false;
    }

    bool openClient() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            perror("soak: client socket");
            return false;
        }
        to_ = {};
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_.sin_port = htons(port_);
        return true;
    }

    // One size in ten near the text limits (0 to 300 bytes), the rest anywhere up to the
    // largest datagram.
    size_t pickSize(bool nonEmpty) {
        size_t size = random_.below(10) == 0 ? random_.below(301) : random_.below(maxDatagram + 1);
        if (nonEmpty && size == 0) size = 1 + random_.below(maxDatagram);
        return size;
    }

    bool sendOne(uint64_t number, size_t size) {
        unsigned char* bytes = datagram_.data();
        // The body from a random place of the pool; the head (what the reply quotes) fresh:
        // either any bytes, or bytes without a zero, so that long texts come as often as
        // short ones.
        memcpy(bytes, &pool_[random_.below(pool_.size() - maxDatagram)], size);
        const bool noZero = random_.below(2) == 0;
        const size_t head = size < 300 ? size : 300;
        for (size_t i = 0; i < head; ++i) {
            auto byte = static_cast<unsigned char>(random_.next() >> 56);
            if (noZero && byte == 0) byte = 1 + static_cast<unsigned char>(random_.below(255));
            bytes[i] = byte;
        }
        ssize_t n = sendto(fd_, bytes, size, 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
        if (n != static_cast<ssize_t>(size)) {
            fprintf(stderr, "soak: datagram %llu of %zu bytes not sent: %s\n",
                    static_cast<unsigned long long>(number), size, strerror(errno));
            return false;
        }
        inFlight_.push_back({number, size, size == 0 ? std::string() : expectedReply(bytes, size)});
        bytesInFlight_ += size;
        return true;
    }

    // Takes the next reply and checks it against the oldest datagram that wants one; the
    // empty datagrams before that one have then been consumed without a reply.
    bool receiveOne() {
        while (!inFlight_.empty() && inFlight_.front().size == 0) inFlight_.pop_front();
        if (inFlight_.empty()) return true;
        const InFlight& oldest = inFlight_.front();
        pollfd entry = {fd_, POLLIN, 0};
        if (poll(&entry, 1, replyTimeoutMs) <= 0) {
            fprintf(stderr, "soak: no reply to datagram %llu (%zu bytes) within %d ms\n",
                    static_cast<unsigned long long>(oldest.number), oldest.size, replyTimeoutMs);
            return false;
        }
        char reply[replySize + 1];
        sockaddr_in from = {};
        socklen_t length = sizeof from;
        ssize_t n =
            recvfrom(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n != static_cast<ssize_t>(replySize) || ntohs(from.sin_port) != port_ ||
            oldest.reply.compare(0, replySize, reply, replySize) != 0) {
            fprintf(stderr,
                    "soak: wrong reply to datagram %llu (%zu bytes): %zd bytes from port %u\n",
                    static_cast<unsigned long long>(oldest.number), oldest.size, n,
                    static_cast<unsigned>(ntohs(from.sin_port)));
            return false;
        }
        bytesInFlight_ -= oldest.size;
        inFlight_.pop_front();
        ++answered_;
        return true;
    }

    Options options_;
    Random random_;
    std::optional<EchoServerProcess> server_;
    uint16_t port_ = 0;
    int fd_ = -1;
    sockaddr_in to_ = {};
    std::vector<unsigned char> pool_;
    std::vector<unsigned char> datagram_;
    std::deque<InFlight> inFlight_;
    size_t bytesInFlight_ = 0;
    uint64_t answered_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        fprintf(stderr, "usage: kovrin_soak [--count N] [--seed S] [--window W] [--server PATH]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return Soak(options).run();
}
