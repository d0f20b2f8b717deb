// The request and reply format of kovrin-ping. A request starts with the text "seq=<n>;"
// followed by filler letters up to its size. A reply is either the request sent back as it
// was or the echo server's reply ("SERVER RECEIVED: " and the request's text): both hold the
// request's text, which is what is looked for.
#pragma once

#include <cstdint>

// Fills request (size bytes) with the filler letters.
void fillRequest(char* request, int size);

// Writes "seq=<seq>;" over the start of request, which holds at least 32 bytes.
void stampRequest(char* request, uint64_t seq);

// The sequence number in a reply of length bytes: the decimal digits after its first "seq=",
// ended by ';'. False when there is none or the number does not fit in 64 bits.
bool readReplySequence(const char* reply, int length, uint64_t* seq);
