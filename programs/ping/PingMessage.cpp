#include "PingMessage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

void fillRequest(char* request, int size) {
    static const char filler[] = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < size; ++i) request[i] = filler[i % (sizeof filler - 1)];
}

void stampRequest(char* request, uint64_t seq) {
    char text[32];
    int length = snprintf(text, sizeof text, "seq=%" PRIu64 ";", seq);
    memcpy(request, text, static_cast<size_t>(length));
}

bool readReplySequence(const char* reply, int length, uint64_t* seq) {
    static const char tag[] = "seq=";
    const size_t tagLength = sizeof tag - 1;
    if (length <= 0) return false;
    const void* found = memmem(reply, static_cast<size_t>(length), tag, tagLength);
    if (found == nullptr) return false;
    const char* p = static_cast<const char*>(found) + tagLength;
    const char* end = reply + length;
    uint64_t value = 0;
    int digits = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (digits == 0 || p == end || *p != ';') return false;
    *seq = value;
    return true;
}
