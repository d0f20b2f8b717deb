// Toolkit-internal: reading an address from dotted text without any name look-up. This is
// the fall-back of KOVRINnet_socketbase_c::hostnameToIP for text that did not resolve; it is
// a function of its own so that it can be driven directly (tests, fuzzing).
#pragma once

namespace kovrin_detail {

// Reads up to four dot-separated unsigned numbers from the start of hostname (one of 2^32 or
// more counts as above 255; a null hostname reads as empty text) and prints "Unable to resolve
// hostname: %s\n". Four numbers up to 255 (anything after the fourth is ignored): writes their
// address text into hostIP (16 bytes or more; empty for 0.0.0.0) and returns 1. Otherwise writes
// "?.?.?.?" into hostIP, prints "Unable to resolve host name: %s \n" when a number is above 255 or
// "Unable to resolve hostname:%s\n" when fewer than four numbers were read, and returns 0.
int readDottedAddress(const char* hostname, char* hostIP);

}  // namespace kovrin_detail
