// The echo reply built from any datagram of 0 to 65,535 bytes, directly and the way the echo
// thread does it (at most 256 bytes received into a buffer that keeps earlier datagrams'
// bytes). Every reply: exactly 256 bytes, "SERVER RECEIVED: ", the datagram's text (its bytes
// before the first zero, at most 255 of them, cut to 238), a line feed when the text is 237
// bytes or shorter, zero bytes to the end; nothing written beyond the 256 bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "EchoReply.h"
#include "FuzzInput.h"

namespace {

const char prefix[] = "SERVER RECEIVED: ";
const size_t prefixLength = 17;
const unsigned char canary = 0xA5;

// The text's length from the reply's layout, computed without the code under test.
size_t textLength(const unsigned char* datagram, size_t count) {
    size_t limit = count < 255 ? count : 255;
    size_t n = 0;
    while (n < limit && datagram[n] != 0) ++n;
    return n;
}

void checkReply(const unsigned char* reply, const unsigned char* datagram, size_t count) {
    const size_t whole = textLength(datagram, count);
    const size_t text = whole < 238 ? whole : 238;
    FUZZ_CHECK(memcmp(reply, prefix, prefixLength) == 0);
    FUZZ_CHECK(text == 0 || memcmp(reply + prefixLength, datagram, text) == 0);
    size_t at = prefixLength + text;
    if (text <= 237) FUZZ_CHECK(reply[at++] == '\n');
    for (; at < ECHO_REPLY_SIZE; ++at) FUZZ_CHECK(reply[at] == 0);
    for (size_t i = ECHO_REPLY_SIZE; i < ECHO_REPLY_SIZE + 16; ++i) FUZZ_CHECK(reply[i] == canary);
}

// The echo thread's receive buffer: what a datagram does not overwrite stays from before.
unsigned char recvline[ECHO_REPLY_SIZE];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    // The datagram in a buffer of exactly its size, so that reading past it is caught.
    std::unique_ptr<unsigned char[]> datagram(new unsigned char[size]);
    if (size > 0) memcpy(datagram.get(), data, size);
    const char* bytes = reinterpret_cast<const char*>(datagram.get());
    const int count = static_cast<int>(size);

    FUZZ_CHECK(echoTextLength(bytes, count) == textLength(datagram.get(), size));
    unsigned char reply[ECHO_REPLY_SIZE + 16];
    memset(reply, canary, sizeof reply);
    buildEchoReply(bytes, count, reinterpret_cast<char*>(reply));
    checkReply(reply, datagram.get(), size);

    // As the echo thread: a receive of at most 256 bytes, the rest of the datagram lost.
    const size_t received = size < ECHO_REPLY_SIZE ? size : ECHO_REPLY_SIZE;
    if (received > 0) {
        memcpy(recvline, datagram.get(), received);
        memset(reply, canary, sizeof reply);
        buildEchoReply(reinterpret_cast<const char*>(recvline), static_cast<int>(received),
                       reinterpret_cast<char*>(reply));
        checkReply(reply, datagram.get(), received);
    }
    return 0;
}
