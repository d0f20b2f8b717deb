// The agent's targets that stand for several: an address range (a CIDR such as
// 198.18.0.0/26 or 2001:db8::/120 as a target's host) is one target per address, and with
// --all-addresses a name that resolves to several addresses is one target per address. Each
// such target's host is its address's text; what the range or name gave is kept otherwise.
#pragma once

#include <string>
#include <vector>

#include "Targets.h"

// The most targets one range may give: a /20 of IPv4 (4094, its network and broadcast
// addresses left out) or a /116 of IPv6. A larger range is refused rather than opened socket by
// socket.
const unsigned long TARGET_RANGE_MAX = 4096;

// Whether host is a range: an IPv4 or IPv6 address, "/" and a prefix length.
bool isTargetRange(const std::string& host);

// The addresses of range (a prefix of 31 or 32 bits, IPv4, gives each of its addresses; a
// shorter one leaves out its network and broadcast addresses, as a /24 gives .1 to .254),
// into *addresses; false with *error naming the range when it is not a range, its address has
// bits past the prefix, or it holds more than TARGET_RANGE_MAX addresses.
bool rangeAddresses(const std::string& range, std::vector<std::string>* addresses,
                    std::string* error);

// entries with every range, and with allAddresses every name, as one target per address,
// into *out (a target that is then listed twice stays so: the agent probes it once and says
// so). False with *error naming the
// first range or name that cannot be expanded (a name that does not resolve is kept whole:
// the agent reports it as it opens it).
bool expandTargets(const std::vector<TargetEntry>& entries, bool allAddresses,
                   std::vector<TargetEntry>* out, std::string* error);
