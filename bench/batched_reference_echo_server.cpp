// batched_reference_echo_server: the batched echo loop written as plainly as it can be, the
// peer that kovrin-echo is measured against. recvmmsg of up to 32 datagrams (waiting for the
// first), FennowServerTest's 256-byte reply to each non-empty one, one sendmmsg of the
// replies, for ever, on every local IPv4 address of the given port (0: the system's choice).
// An idle second thread, as kovrin-echo's main thread is, so that both pay the same for
// being a threaded process.
//
//   batched_reference_echo_server PORT
//
// Prints "batched reference echo server on port N" once bound; exits with 1 when the socket
// cannot be opened or bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "EchoReply.h"

namespace {

const unsigned BATCH = 32;

void* idle(void* /*unused*/) {
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int port = argc > 1 ? atoi(argv[1]) : 0;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("batched_reference_echo_server: socket");
        return 1;
    }
    sockaddr_in self = {};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    self.sin_port = htons(static_cast<unsigned short>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) < 0) {
        perror("batched_reference_echo_server: bind");
        return 1;
    }
    socklen_t selfLength = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength);
    pthread_t thread;
    pthread_create(&thread, nullptr, idle, nullptr);
    printf("batched reference echo server on port %d\n", ntohs(self.sin_port));

    static char datagrams[BATCH][ECHO_REPLY_SIZE];
    static char replies[BATCH][ECHO_REPLY_SIZE];
    static sockaddr_in peers[BATCH];
    static iovec in[BATCH], out[BATCH];
    static mmsghdr received[BATCH], sent[BATCH];
    for (;;) {
        for (unsigned i = 0; i < BATCH; ++i) {
            in[i] = {datagrams[i], ECHO_REPLY_SIZE};
            received[i].msg_hdr = {};
            received[i].msg_hdr.msg_name = &peers[i];
            received[i].msg_hdr.msg_namelen = sizeof peers[i];
            received[i].msg_hdr.msg_iov = &in[i];
            received[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd, received, BATCH, MSG_WAITFORONE, nullptr);
        if (n <= 0) continue;
        unsigned repliesReady = 0;
        for (int i = 0; i < n; ++i) {
            if (received[i].msg_len == 0) continue;
            buildEchoReply(datagrams[i], static_cast<int>(received[i].msg_len),
                           replies[repliesReady]);
            out[repliesReady] = {replies[repliesReady], ECHO_REPLY_SIZE};
            sent[repliesReady].msg_hdr = {};
            sent[repliesReady].msg_hdr.msg_name = &peers[i];
            sent[repliesReady].msg_hdr.msg_namelen = received[i].msg_hdr.msg_namelen;
            sent[repliesReady].msg_hdr.msg_iov = &out[repliesReady];
            sent[repliesReady].msg_hdr.msg_iovlen = 1;
            ++repliesReady;
        }
        for (unsigned done = 0; done < repliesReady;) {
            int m = sendmmsg(fd, sent + done, repliesReady - done, 0);
            done += m > 0 ? static_cast<unsigned>(m) : 1;  // a refused reply is passed over
        }
    }
}
