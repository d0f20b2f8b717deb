#include "EchoReply.h"

#include <cerrno>
#include <cstring>

namespace {
const char replyPrefix[] = "SERVER RECEIVED: ";
const size_t prefixLength = sizeof replyPrefix - 1;
const size_t maxTextLength = 255;
}  // namespace

size_t echoTextLength(const char* datagram, int count) {
    if (count <= 0) return 0;
    size_t limit = static_cast<size_t>(count) < maxTextLength ? static_cast<size_t>(count)
                                                              : maxTextLength;
    const void* zero = memchr(datagram, '\0', limit);
    return zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - datagram) : limit;
}

// The same bytes as snprintf(reply, ECHO_REPLY_SIZE, "SERVER RECEIVED: %s\n", text) followed
// by zero fill, written directly: the prefix, as much text as fits before the last byte, the
// line feed when it still fits, then zeros.
void buildEchoReply(const char* datagram, int count, char* reply) {
    const size_t room = ECHO_REPLY_SIZE - 1 - prefixLength;  // 238 bytes of text at most
    size_t text = echoTextLength(datagram, count);
    if (text > room) text = room;
    memcpy(reply, replyPrefix, prefixLength);
    memcpy(reply + prefixLength, datagram, text);
    size_t used = prefixLength + text;
    if (used < ECHO_REPLY_SIZE - 1) reply[used++] = '\n';
    memset(reply + used, 0, ECHO_REPLY_SIZE - used);
}

int echoOnce(KOVRINnet_udp_c& socket, char* recvline, char* reply) {
    // receive gives a failed wait's error number as a positive result, like a byte count, and
    // leaves that number in errno; a datagram leaves errno as it was. Only a datagram is
    // answered: an error number taken for a length would quote stale bytes of earlier
    // datagrams, perhaps another client's, to the last sender.
    errno = 0;
    int r = socket.receive(recvline, ECHO_REPLY_SIZE, KOVRINnet_udp_c::BLOCKING);
    if (r <= 0 || errno == r) return r;
    buildEchoReply(recvline, r, reply);
    socket.copyReceiveAddressToSendAddress();
    socket.send(reply, ECHO_REPLY_SIZE, KOVRINnet_udp_c::NULL_VALUE);
    return r;
}
