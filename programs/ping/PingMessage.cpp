// kovrin-ping's request text and the strict reader of a reply's stamp (PingMessage.h).
#include "PingMessage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Reads 16 lower-case hex digits at p (end bounds the text) into value; p moves past them.
bool readHex16(const char*& p, const char* end, uint64_t* value) {
    if (end - p < 16) return false;
    uint64_t v = 0;
    for (int i = 0; i < 16; ++i, ++p) {
        const char c = *p;
        uint64_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint64_t>(c - 'a') + 10;
        else
            return false;
        v = (v << 4) | digit;
    }
    *value = v;
    return true;
}

// Matches the literal text at p; p moves past it.
bool readLiteral(const char*& p, const char* end, const char* text) {
    const size_t length = strlen(text);
    if (static_cast<size_t>(end - p) < length || memcmp(p, text, length) != 0) return false;
    p += length;
    return true;
}

}  // namespace

void fillRequest(char* request, int size) {
    static const char filler[] = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < size; ++i) request[i] = filler[i % (sizeof filler - 1)];
}

void stampRequest(char* request, const PingStamp& stamp) {
    char text[PING_REQUEST_TEXT_MAX + 1];
    int length = snprintf(text, sizeof text, "seq=%" PRIu64 ";id=%016" PRIx64 ";t=%016" PRIx64 ";",
                          stamp.seq, stamp.token, stamp.sentNs);
    memcpy(request, text, static_cast<size_t>(length));
}

bool readReplyStamp(const char* reply, int length, PingStamp* stamp) {
    static const char tag[] = "seq=";
    const size_t tagLength = sizeof tag - 1;
    if (length <= 0) return false;
    const void* found = memmem(reply, static_cast<size_t>(length), tag, tagLength);
    if (found == nullptr) return false;
    const char* p = static_cast<const char*>(found) + tagLength;
    const char* end = reply + length;
    uint64_t seq = 0;
    int digits = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (seq > (UINT64_MAX - digit) / 10) return false;  // would wrap
        seq = seq * 10 + digit;
    }
    PingStamp read;
    read.seq = seq;
    if (digits == 0 || !readLiteral(p, end, ";id=") || !readHex16(p, end, &read.token) ||
        !readLiteral(p, end, ";t=") || !readHex16(p, end, &read.sentNs) ||
        !readLiteral(p, end, ";"))
        return false;
    *stamp = read;
    return true;
}
