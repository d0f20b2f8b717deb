// reference_echo_server: the echo server's work with nothing around it, the yardstick of the
// echo benchmark. One blocking recvfrom into 256 bytes, the same 256-byte reply, one sendto,
// for ever, on every local address of the given port (0: the system's choice). Like
// FennowServerTest it runs a second thread that only sleeps: the C library makes a call that
// can be cancelled cheaper in a process with one thread, so without it the two would not
// compare like with like.
//
//   reference_echo_server PORT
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

#include "EchoReply.h"

namespace {

void* idle(void*) {
    for (;;) sleep(5);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int port = argc > 1 ? atoi(argv[1]) : 0;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("reference_echo_server: socket");
        return 1;
    }
    sockaddr_in self = {};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    self.sin_port = htons(static_cast<unsigned short>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) {
        perror("reference_echo_server: bind");
        return 1;
    }
    socklen_t selfLength = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength);
    pthread_t idleThread;
    if (pthread_create(&idleThread, nullptr, idle, nullptr) != 0) {
        fprintf(stderr, "reference_echo_server: cannot start its second thread\n");
        return 1;
    }
    printf("reference echo server on port %d\n", ntohs(self.sin_port));

    char recvline[ECHO_REPLY_SIZE] = {};
    char temp[ECHO_REPLY_SIZE];
    for (;;) {
        sockaddr_in peer;
        socklen_t peerLength = sizeof peer;
        ssize_t r = recvfrom(fd, recvline, sizeof recvline, 0, reinterpret_cast<sockaddr*>(&peer),
                             &peerLength);
        if (r <= 0) continue;
        buildEchoReply(recvline, static_cast<int>(r), temp);
        sendto(fd, temp, sizeof temp, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
}
