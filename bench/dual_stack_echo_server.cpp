// dual_stack_echo_server: FennowServerTest's echo, its loop guard included, on one dual-stack
// IPv6 socket (KOVRINnet_udp_c::init(port, AF_INET6)), for the IPv6 run of the echo benchmark.
// Like FennowServerTest the echo runs on a thread of its own while the main thread only sleeps.
//
//   dual_stack_echo_server PORT
//
// Prints "waiting for a connection in N" once bound, with the bound port; exits with 1 when
// the socket cannot be opened or bound, or the echo thread cannot start.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "EchoReply.h"
#include "KOVRINnet_udp_c.h"
#include "LoopGuard.h"

namespace {

KOVRINnet_udp_c server;
LoopGuard guard;

void* echo(void*) {
    char recvline[ECHO_REPLY_SIZE] = {};
    char reply[ECHO_REPLY_SIZE];
    for (;;) echoOnce(server, guard, recvline, reply);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int port = argc > 1 ? atoi(argv[1]) : 0;
    if (server.init(static_cast<unsigned short>(port), AF_INET6) != KOVRINnet_udp_c::OK) return 1;
    const unsigned bound = server.getSelfPort();
    guard = LoopGuard::forSocket(server.getSocketId());
    pthread_t thread;
    if (pthread_create(&thread, nullptr, echo, nullptr) != 0) {
        fprintf(stderr, "dual_stack_echo_server: cannot start the echo thread\n");
        return 1;
    }
    printf("waiting for a connection in %u\n", bound);
    for (;;) sleep(5);
}
