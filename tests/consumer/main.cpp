// Sends one datagram to itself on 127.0.0.1 through the installed toolkit and reads it back.
// Exit status 0 when the same bytes came back within 2 seconds, 1 otherwise.
#include <cstdio>
#include <cstring>

#include "KOVRINnet_udp_c.h"

int main() {
    KOVRINnet_udp_c udp;
    if (udp.init(0) != KOVRINnet_udp_c::OK) return 1;
    if (udp.setSendAddress("127.0.0.1", udp.getSelfPort()) != KOVRINnet_udp_c::OK) return 1;
    udp.setTimeOut(2);  // whole seconds

    const char message[] = "hello from a consumer";
    int sent = udp.send(message, sizeof message, KOVRINnet_udp_c::BLOCKING);
    char reply[64] = {};
    int received = udp.receive(reply, sizeof reply, KOVRINnet_udp_c::BLOCKING);
    udp.close();

    if (sent != static_cast<int>(sizeof message) || received != sent ||
        memcmp(reply, message, sizeof message) != 0) {
        printf("consumer: round trip failed (sent %d, received %d)\n", sent, received);
        return 1;
    }
    printf("consumer: received \"%s\" from port %u\n", reply, udp.getReceivePort());
    return 0;
}
