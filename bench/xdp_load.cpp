// xdp_load: the load generator of the XDP benchmark (run-xdp-bench.sh). Sender threads, each
// with a UDP socket of its own connected to the reflector (so each has its own source port),
// send 44-byte STAMP session-sender packets in batches (sendmmsg, or one segmented send of
// the batch with --gso), paced to a total rate or as fast as they can. It does not read the
// replies: the benchmark counts them where they arrive, in an XDP program on the client's end
// that drops them, so that taking replies costs the client next to nothing.
//
//   xdp_load --target ADDRESS --port P [--threads N] [--rate R] [--seconds S] [--batch B]
//            [--gso] [--cpus C1,C2,...]
//
// --rate: datagrams a second in all (0, the default: as fast as the threads can); --cpus:
// the processors the threads are pinned to, in turn. Prints one line: sent, seconds, rate
// (datagrams sent a second) and send_errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kMaxBatch = 64;
const size_t kStampSize = 44;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void usage(const char* why) {
    fprintf(stderr,
            "xdp_load: %s\nusage: xdp_load --target ADDRESS --port P [--threads N] [--rate R] "
            "[--seconds S] [--batch B] [--gso] [--cpus C1,C2,...]\n",
            why);
    exit(2);
}

struct Settings {
    sockaddr_storage target{};
    socklen_t targetLength = 0;
    int threads = 4;
    double rate = 0;
    double seconds = 5;
    bool gso = false;
    int batch = 16;  // datagrams a call: small enough that the bursts fit the veth's ring
    std::vector<int> cpus;
};

struct Result {
    uint64_t sent = 0;
    uint64_t errors = 0;
};

void sender(const Settings& s, int index, Result* result) {
    if (!s.cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(s.cpus[static_cast<size_t>(index) % s.cpus.size()], &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    const int fd = socket(s.target.ss_family, SOCK_DGRAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&s.target), s.targetLength) != 0) {
        perror("xdp_load: socket");
        exit(1);
    }
    const int sendBuffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // A session-sender packet: sequence number, a zero timestamp, Error Estimate 1, SSID.
    const int batch = s.batch;
    static thread_local char packet[kMaxBatch][kStampSize];
    for (int i = 0; i < batch; ++i) {
        memset(packet[i], 0, kStampSize);
        packet[i][13] = 1;
        packet[i][15] = static_cast<char>(index + 1);
    }
    iovec vectors[kMaxBatch];
    mmsghdr messages[kMaxBatch];
    memset(messages, 0, sizeof messages);
    for (int i = 0; i < batch; ++i) {
        vectors[i].iov_base = packet[i];
        vectors[i].iov_len = kStampSize;
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // --gso: the batch as one datagram of batch segments.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
    msghdr segmented{};
    if (s.gso) {
        segmented.msg_iov = vectors;
        segmented.msg_iovlen = batch;
        segmented.msg_control = control;
        segmented.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&segmented);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = kStampSize;
        memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    const double perThread = s.rate / s.threads;
    const int64_t start = nowNs();
    const int64_t end = start + static_cast<int64_t>(s.seconds * 1e9);
    uint32_t sequence = 0;
    for (;;) {
        const int64_t now = nowNs();
        if (now >= end) break;
        if (perThread > 0) {
            // Paced: the batches due by now, the rest of the time asleep.
            const auto due =
                static_cast<uint64_t>(static_cast<double>(now - start) * 1e-9 * perThread);
            if (result->sent + batch > due + batch) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
        }
        for (int i = 0; i < batch; ++i) {
            const uint32_t wire = htonl(sequence++);
            memcpy(packet[i], &wire, sizeof wire);
        }
        if (s.gso) {
            const ssize_t n = sendmsg(fd, &segmented, 0);
            if (n > 0)
                result->sent += batch;
            else
                ++result->errors;
        } else {
            const int n = sendmmsg(fd, messages, batch, 0);
            if (n > 0)
                result->sent += static_cast<uint64_t>(n);
            else
                ++result->errors;
        }
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    const char* target = nullptr;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(("no value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--target")
            target = value();
        else if (a == "--port")
            port = atoi(value());
        else if (a == "--threads")
            s.threads = atoi(value());
        else if (a == "--rate")
            s.rate = atof(value());
        else if (a == "--seconds")
            s.seconds = atof(value());
        else if (a == "--batch")
            s.batch = atoi(value());
        else if (a == "--gso")
            s.gso = true;
        else if (a == "--cpus") {
            std::string list = value();
            size_t at = 0;
            while (at < list.size()) {
                s.cpus.push_back(atoi(list.c_str() + at));
                const size_t comma = list.find(',', at);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else
            usage(("unknown option " + a).c_str());
    }
    if (target == nullptr || port <= 0 || port > 65535 || s.threads < 1 || s.seconds <= 0 ||
        s.batch < 1 || s.batch > kMaxBatch)
        usage("--target and --port are needed; threads and seconds above 0; batch 1 to 64");
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s.target);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s.target);
    if (inet_pton(AF_INET, target, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        s.targetLength = sizeof *v4;
    } else if (inet_pton(AF_INET6, target, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        s.targetLength = sizeof *v6;
    } else {
        usage("the target is not a numeric address");
    }
    std::vector<Result> results(static_cast<size_t>(s.threads));
    std::vector<std::thread> threads;
    threads.reserve(results.size());
    const int64_t start = nowNs();
    for (int i = 0; i < s.threads; ++i) threads.emplace_back(sender, std::cref(s), i, &results[i]);
    for (auto& t : threads) t.join();
    const double seconds = static_cast<double>(nowNs() - start) * 1e-9;
    uint64_t sent = 0, errors = 0;
    for (const auto& r : results) {
        sent += r.sent;
        errors += r.errors;
    }
    printf("sent=%llu seconds=%.3f rate=%.0f send_errors=%llu\n",
           static_cast<unsigned long long>(sent), seconds, static_cast<double>(sent) / seconds,
           static_cast<unsigned long long>(errors));
    return 0;
}
