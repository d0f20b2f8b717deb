// reference_echo_server: the echo server's work with nothing around it, the yardstick of the
// echo benchmark. One blocking recvfrom into 256 bytes, the same 256-byte reply, one sendto,
// for ever, on every local address of the given port (0: the system's choice). Like
// FennowServerTest it runs a second thread that only sleeps: the C library makes a call that
// can be cancelled cheaper in a process with one thread, so without it the two would not
// compare like with like.
//
//   reference_echo_server PORT [--ipv6]
//
// --ipv6: one dual-stack IPv6 socket (IPV6_V6ONLY off) instead of the IPv4 one.
//
// Prints "reference echo server on port N" once bound, with the bound port; exits with 1
// when the socket cannot be opened or bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "EchoReply.h"

namespace {

void* idle(void*) {
    for (;;) sleep(5);
    return nullptr;
}

// Receives and answers for ever; Address is the socket family's record.
template <typename Address>
[[noreturn]] void echoForever(int fd) {
    char recvline[ECHO_REPLY_SIZE] = {};
    char temp[ECHO_REPLY_SIZE];
    for (;;) {
        Address peer;
        socklen_t peerLength = sizeof peer;
        ssize_t r = recvfrom(fd, recvline, sizeof recvline, 0, reinterpret_cast<sockaddr*>(&peer),
                             &peerLength);
        if (r <= 0) continue;
        buildEchoReply(recvline, static_cast<int>(r), temp);
        sendto(fd, temp, sizeof temp, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int port = argc > 1 ? atoi(argv[1]) : 0;
    const bool ipv6 = argc > 2 && strcmp(argv[2], "--ipv6") == 0;
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("reference_echo_server: socket");
        return 1;
    }
    sockaddr_storage self = {};
    socklen_t selfLength;
    if (ipv6) {
        const int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* six = reinterpret_cast<sockaddr_in6*>(&self);
        six->sin6_family = AF_INET6;
        six->sin6_addr = in6addr_any;
        six->sin6_port = htons(static_cast<unsigned short>(port));
        selfLength = sizeof *six;
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&self);
        four->sin_family = AF_INET;
        four->sin_addr.s_addr = htonl(INADDR_ANY);
        four->sin_port = htons(static_cast<unsigned short>(port));
        selfLength = sizeof *four;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), selfLength) < 0) {
        perror("reference_echo_server: bind");
        return 1;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength);
    pthread_t idleThread;
    if (pthread_create(&idleThread, nullptr, idle, nullptr) != 0) {
        fprintf(stderr, "reference_echo_server: cannot start its second thread\n");
        return 1;
    }
    // Both families keep the port at the same place.
    printf("reference echo server on port %d\n",
           ntohs(reinterpret_cast<sockaddr_in6*>(&self)->sin6_port));
    if (ipv6) echoForever<sockaddr_in6>(fd);
    echoForever<sockaddr_in>(fd);
}
