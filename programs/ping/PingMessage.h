// The request and reply format of kovrin-ping.
//
// A request starts with the text "seq=<n>;id=<token>;t=<time>;" and is filled up to its size
// with letters: n is the request's number in decimal (1 on), token the run's random 64-bit
// token and time the request's send time in nanoseconds of the run's clock, each of the two
// as 16 lower-case hex digits. A reply is either the request sent back as it was or the echo
// server's reply ("SERVER RECEIVED: " and the request's text): both hold that text, which is
// what is read back. Only the run that sent a request knows its token, so a reply with the
// token is an answer to one of the run's requests, not a guess.
#pragma once

#include <cstdint>

// The longest request text: "seq=" 20 digits ";id=" 16 digits ";t=" 16 digits ";".
const int PING_REQUEST_TEXT_MAX = 64;

// What a request carries, and what is read back from a reply.
struct PingStamp {
    uint64_t seq = 0;
    uint64_t token = 0;
    uint64_t sentNs = 0;
};

// Fills request (size bytes) with the filler letters.
void fillRequest(char* request, int size);

// Writes the request text of stamp over the start of request, which holds at least
// PING_REQUEST_TEXT_MAX bytes; the filler after it stays in place.
void stampRequest(char* request, const PingStamp& stamp);

// Reads the request text from a reply of length bytes: from the first "seq=", a decimal
// number that fits in 64 bits, then the token and the time, each exactly as stampRequest
// writes them. False when the reply holds no such text.
bool readReplyStamp(const char* reply, int length, PingStamp* stamp);
