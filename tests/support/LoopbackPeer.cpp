#include "LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// The loopback address of family with port, and its size.
socklen_t loopbackOf(int family, uint16_t port, sockaddr_storage* address) {
    memset(address, 0, sizeof *address);
    if (family == AF_INET6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(address);
        six->sin6_family = AF_INET6;
        six->sin6_addr = in6addr_loopback;
        six->sin6_port = htons(port);
        return sizeof *six;
    }
    *reinterpret_cast<sockaddr_in*>(address) = loopback(port);
    return sizeof(sockaddr_in);
}

// The port of a record of either family (both keep it at the same place).
uint16_t portOf(const sockaddr_storage& address) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

}  // namespace

LoopbackPeer::LoopbackPeer() : LoopbackPeer(AF_INET) {}

LoopbackPeer::LoopbackPeer(int family) : family_(family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // not inherited by servers it starts
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_storage address;
    socklen_t length = loopbackOf(family, 0, &address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind");
    }
    length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = portOf(address);
}

LoopbackPeer::~LoopbackPeer() { ::close(fd_); }

bool LoopbackPeer::sendTo(uint16_t toPort, const std::string& bytes) const {
    sockaddr_storage address;
    const socklen_t length = loopbackOf(family_, toPort, &address);
    ssize_t sent =
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> LoopbackPeer::receive(int timeoutMs) const {
    pollfd entry = {fd_, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) return std::nullopt;
    Datagram datagram;
    datagram.bytes.resize(65536);
    sockaddr_storage from;
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    datagram.bytes.resize(static_cast<size_t>(n));
    datagram.fromPort = portOf(from);
    return datagram;
}

std::string ipv6LoopbackMissing() {
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no IPv6 sockets here: ") + strerror(errno);
    sockaddr_storage address;
    const socklen_t length = loopbackOf(AF_INET6, 0, &address);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    const int error = errno;
    ::close(fd);
    return bound ? std::string() : std::string("no IPv6 loopback (::1) here: ") + strerror(error);
}

uint16_t freeUdpPort() {
    const unsigned lowest = 20000;  // above 8001 and 4464, which tests bind
    unsigned low = 0, high = 0;
    if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(range, "%u %u", &low, &high) != 2) low = 0;
        fclose(range);
    }
    if (low > lowest + 100) {
        // Spread the start by process, so that tests running side by side try different ports.
        const unsigned span = low - lowest;
        const unsigned start = static_cast<unsigned>(getpid()) * 7919u % span;
        for (unsigned i = 0; i < 200 && i < span; ++i) {
            const auto port = static_cast<uint16_t>(lowest + (start + i) % span);
            if (udpPortIsFree(port)) return port;
        }
    }
    LoopbackPeer probe;
    return probe.port();
}

bool udpPortIsFree(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}
