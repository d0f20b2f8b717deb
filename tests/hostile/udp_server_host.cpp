// Runs one CUDPServer in a process of its own, for tests that aim hostile traffic at it:
//   udp_server_host <port> <capacity>
// Prints "serving <bound port>" once the listening socket is bound (port 0 lets the system
// choose), then receives for ever; exits with status 1 when the socket cannot be bound.
#include <cstdio>
#include <cstdlib>

#include "UDPServer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: udp_server_host <port> <capacity>\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CUDPServer server(atoi(argv[1]), atoi(argv[2]));
    unsigned short port = server.getBoundPort();
    if (port == 0) return 1;
    printf("serving %u\n", static_cast<unsigned>(port));
    server.Receive();
    return 0;
}
