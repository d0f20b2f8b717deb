#include "LoopbackFlood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

const int BATCH = 16;  // small batches: a steadier flood

}  // namespace

LoopbackFlood::LoopbackFlood(uint16_t port, std::string payload, int sources, long perSecond)
    : port_(port), payload_(std::move(payload)), sources_(sources > 0 ? sources : 1),
      perSecond_(perSecond > 0 ? perSecond : 1) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int room = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    thread_ = std::thread([this] { run(); });
}

LoopbackFlood::~LoopbackFlood() {
    stop();
    if (fd_ >= 0) close(fd_);
}

void LoopbackFlood::stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

void LoopbackFlood::run() {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    iovec vector = {payload_.data(), payload_.size()};
    mmsghdr messages[BATCH] = {};
    alignas(cmsghdr) char controls[BATCH][CMSG_SPACE(sizeof(in_pktinfo))] = {};
    for (int m = 0; m < BATCH; ++m) {
        msghdr& header = messages[m].msg_hdr;
        header.msg_name = &to;
        header.msg_namelen = sizeof to;
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = controls[m];
        header.msg_controllen = sizeof controls[m];
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = IPPROTO_IP;
        control->cmsg_type = IP_PKTINFO;
        control->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    uint64_t next = 0;  // the source of the next datagram
    while (!stop_.load(std::memory_order_relaxed)) {
        // Ahead of the rate: wait for it.
        const double due = std::chrono::duration<double>(Clock::now() - start).count() *
                           static_cast<double>(perSecond_);
        if (static_cast<double>(sent()) >= due) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        for (int m = 0; m < BATCH; ++m, ++next) {
            in_pktinfo info = {};
            info.ipi_spec_dst.s_addr =
                htonl(0x7f010000u + static_cast<uint32_t>(next % static_cast<uint64_t>(sources_)));
            memcpy(CMSG_DATA(CMSG_FIRSTHDR(&messages[m].msg_hdr)), &info, sizeof info);
        }
        const int sent = sendmmsg(fd_, messages, BATCH, 0);
        if (sent > 0) sent_.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
    }
}
