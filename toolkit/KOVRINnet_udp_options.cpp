// What a server asks of KOVRINnet_udp_c beyond init(port): a socket opened with options set
// before its bind (a shared port, IPv6 alone) and bound to one address, and the sizes of its
// buffers. A unit of its own beside the socket's own members (KOVRINnet_udp_c.cpp).
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KOVRINnet_udp_c.h"

namespace {

void printLine(const char* text) { printf("%s\n", text); }

// address (numeric text of family; null or empty: the any address) and port as a socket
// address of family in *self. False when the text is not a numeric address of the family.
bool localAddress(int family, const char* address, unsigned short port,
                  struct sockaddr_storage* self, socklen_t* length) {
    memset(self, 0, sizeof *self);
    if (address == nullptr || address[0] == '\0') {
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<struct sockaddr_in*>(self);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_ANY);
            v4->sin_port = htons(port);
            *length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<struct sockaddr_in6*>(self);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_any;
            v6->sin6_port = htons(port);
            *length = sizeof *v6;
        }
        return true;
    }
    // Numeric text only (no name is looked up); getaddrinfo also reads an IPv6 scope
    // ("fe80::1%eth0").
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(address, "0", &hints, &found) != 0 || found == nullptr) return false;
    const bool fits = found->ai_addrlen <= sizeof *self;
    if (fits) {
        memcpy(self, found->ai_addr, found->ai_addrlen);
        *length = found->ai_addrlen;
        if (family == AF_INET)
            reinterpret_cast<struct sockaddr_in*>(self)->sin_port = htons(port);
        else
            reinterpret_cast<struct sockaddr_in6*>(self)->sin6_port = htons(port);
    }
    freeaddrinfo(found);
    return fits;
}

}  // namespace

const int KOVRINnet_udp_c::REUSE_PORT, KOVRINnet_udp_c::V6_ONLY;

int KOVRINnet_udp_c::init(unsigned short port, int family, const char* address, int options) {
    openError = 0;
    struct sockaddr_storage self;
    socklen_t selfLength = 0;
    if (family != AF_INET && family != AF_INET6) {
        openError = EAFNOSUPPORT;
        printLine("KOVRINnet_udp_c::init: cannot open datagram socket.");
        return FAILED;
    }
    if (!localAddress(family, address, port, &self, &selfLength)) {
        openError = EINVAL;
        printLine("KOVRINnet_udp_c::init: Bad local address.");
        return FAILED;
    }
    sockfd = socket(family, SOCK_DGRAM, 0);
    if (sockfd < 0) {
        openError = errno;
        printLine("KOVRINnet_udp_c::init: cannot open datagram socket.");
        return FAILED;
    }
    addressSize = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    memset(&selfAddress, 0, sizeof selfAddress);
    memcpy(&selfAddress, &self, selfLength);
    const int on = 1;
    // IPV6_V6ONLY is set either way: the system's default (net.ipv6.bindv6only) may differ.
    const int v6only = (options & V6_ONLY) != 0 ? 1 : 0;
    if (((options & REUSE_PORT) != 0 &&
         setsockopt(sockfd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
        (family == AF_INET6 &&
         setsockopt(sockfd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)) {
        openError = errno;
        printLine("KOVRINnet_udp_c::init: Cannot set socket option.");
        return FAILED;
    }
    if (bind(sockfd, &selfAddress.any, selfLength) != 0) {
        openError = errno;
        printLine("KOVRINnet_udp_c::init: Cannot bind local address.");
        return FAILED;
    }
    return OK;
}

int KOVRINnet_udp_c::setReceiveBufferSize(int bytes) {
    return setSocketOption(SO_RCVBUF, bytes,
                           "KOVRINnet_udp_c::setReceiveBufferSize: Cannot set socket option.");
}

int KOVRINnet_udp_c::setSendBufferSize(int bytes) {
    return setSocketOption(SO_SNDBUF, bytes,
                           "KOVRINnet_udp_c::setSendBufferSize: Cannot set socket option.");
}

int KOVRINnet_udp_c::getReceiveBufferSize() { return getSocketOption(SO_RCVBUF); }
int KOVRINnet_udp_c::getSendBufferSize() { return getSocketOption(SO_SNDBUF); }

int KOVRINnet_udp_c::setSocketOption(int option, int value, const char* failLine) {
    openError = 0;
    if (setsockopt(sockfd, SOL_SOCKET, option, &value, sizeof value) == 0) return OK;
    openError = errno;
    printLine(failLine);
    return FAILED;
}

int KOVRINnet_udp_c::getSocketOption(int option) {
    int value = 0;
    socklen_t length = sizeof value;
    return getsockopt(sockfd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

int KOVRINnet_udp_c::getOpenError() const { return openError; }
