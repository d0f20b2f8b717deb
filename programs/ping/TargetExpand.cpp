// Targets that stand for several (TargetExpand.h).
#include "TargetExpand.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "ProgramCommon.h"

namespace {

// The address text of a 16-byte (or 4-byte) address.
std::string addressText(int family, const unsigned char* bytes) {
    // INET6_ADDRSTRLEN is room enough for either family. The buffer starts zeroed, so if inet_ntop
    // fails the result is an empty string, which resolveAll drops.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, text, sizeof text);
    return text;
}

// The addresses a name resolves to for family (0: both), in the resolver's order, each once.
std::vector<std::string> resolveAll(const std::string& host, int family) {
    // A family of 0 is AF_UNSPEC, which asks the resolver for IPv4 and IPv6 alike.
    struct addrinfo hints = {};
    hints.ai_family = family;
    // One socket type is named because getaddrinfo otherwise gives the same address once for each
    // type it supports.
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* found = nullptr;
    std::vector<std::string> out;
    // A failed lookup gives an empty list, not an error: expandTargets then keeps the name as it
    // stands.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
    for (const struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        std::string text;
        if (a->ai_family == AF_INET)
            text = addressText(AF_INET, reinterpret_cast<const unsigned char*>(
                                            &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr));
        else if (a->ai_family == AF_INET6)
            text =
                addressText(AF_INET6, reinterpret_cast<const unsigned char*>(
                                          &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr));
        // An entry of another family has left text empty; counting it as seen keeps it out of the
        // list.
        bool seen = text.empty();
        for (const std::string& o : out) seen = seen || o == text;
        if (!seen) out.push_back(text);
    }
    freeaddrinfo(found);
    return out;
}

}  // namespace

bool isTargetRange(const std::string& host) {
    const size_t slash = host.find('/');
    if (slash == std::string::npos) return false;
    unsigned char bytes[16];
    const std::string address = host.substr(0, slash);
    return inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

bool rangeAddresses(const std::string& range, std::vector<std::string>* addresses,
                    std::string* error) {
    const size_t slash = range.find('/');
    // Zeroed because an IPv4 address fills only the first 4 bytes, while all 16 are copied for
    // each address further down.
    unsigned char bytes[16] = {};
    const std::string address = slash == std::string::npos ? range : range.substr(0, slash);
    const int family = inet_pton(AF_INET, address.c_str(), bytes) == 1    ? AF_INET
                       : inet_pton(AF_INET6, address.c_str(), bytes) == 1 ? AF_INET6
                                                                          : 0;
    // With family 0 this says 128, but the test below looks at family first, so the value is not
    // used then. That test also needs its order: slash must be known to be found before the text
    // after it is parsed.
    const int bits = family == AF_INET ? 32 : 128;
    long long prefix = 0;
    if (family == 0 || slash == std::string::npos ||
        !kovrin_programs::parseWhole(range.c_str() + slash + 1, 0, bits, &prefix)) {
        *error = "'" + range + "' is not a range (ADDRESS/PREFIX, 198.18.0.0/26)";
        return false;
    }
    const int length = bits / 8;
    for (int bit = static_cast<int>(prefix); bit < bits; ++bit)
        if ((bytes[bit / 8] >> (7 - bit % 8)) & 1) {
            *error = "'" + range + "' has bits set past its prefix";
            return false;
        }
    // The number of host bits: a /26 of IPv4 has 6, so total below is 64 - 2 = 62. A /31 gives 2
    // and a /32 gives 1, with nothing left out.
    const int host = bits - static_cast<int>(prefix);
    // IPv4 below /31: its first (network) and last (broadcast) addresses are no hosts.
    const bool ends = family == AF_INET && host >= 2;
    // An IPv6 range can have up to 128 host bits, and shifting a 64-bit value that far is
    // undefined; from 63 bits on, the largest value stands in and the limit below refuses it.
    const unsigned long long total = host >= 63 ? ~0ULL : (1ULL << host) - (ends ? 2 : 0);
    if (total > TARGET_RANGE_MAX) {
        *error =
            "'" + range + "' holds " + (host >= 63 ? "more than 2^63" : std::to_string(total)) +
            " addresses, more than the " + std::to_string(TARGET_RANGE_MAX) + " a range may give";
        return false;
    }
    std::vector<std::string> out;
    for (unsigned long long i = ends ? 1 : 0; out.size() < total; ++i) {
        unsigned char next[16];
        memcpy(next, bytes, sizeof next);
        // Adds i to the address's low bytes (within the host bits: no carry past them).
        unsigned long long carry = i;
        for (int b = length - 1; b >= 0 && carry != 0; --b) {
            const unsigned long long sum = next[b] + (carry & 0xff);
            next[b] = static_cast<unsigned char>(sum);
            carry = (carry >> 8) + (sum >> 8);
        }
        out.push_back(addressText(family, next));
    }
    *addresses = std::move(out);
    return true;
}

// Builds the whole list aside and hands it over at the end, so a range that fails leaves *out as
// it was.
bool expandTargets(const std::vector<TargetEntry>& entries, bool allAddresses,
                   std::vector<TargetEntry>* out, std::string* error) {
    std::vector<TargetEntry> expanded;
    const auto add = [&expanded](const TargetEntry& entry) { expanded.push_back(entry); };
    for (const TargetEntry& entry : entries) {
        std::vector<std::string> addresses;
        // Any slash counts, not just what isTargetRange accepts: a mistyped range then fails with
        // the message of rangeAddresses instead of being kept as a name.
        if (entry.host.find('/') != std::string::npos) {
            if (!rangeAddresses(entry.host, &addresses, error)) return false;
        } else if (allAddresses) {
            unsigned char bytes[16];
            const bool numeric = inet_pton(AF_INET, entry.host.c_str(), bytes) == 1 ||
                                 inet_pton(AF_INET6, entry.host.c_str(), bytes) == 1;
            // A numeric address is not looked up and stays as it was written. The entry's own
            // family limits which addresses a name gives.
            if (!numeric) addresses = resolveAll(entry.host, entry.family);
        }
        // Empty means a plain host, a numeric address or a name that did not resolve. A range that
        // was accepted has at least one address, so it does not end up here.
        if (addresses.empty()) {
            add(entry);
            continue;
        }
        for (const std::string& address : addresses) {
            // A copy of the whole entry, so each address keeps the port, options, labels and
            // source line of the range or name it came from.
            TargetEntry one = entry;
            one.host = address;
            add(one);
        }
    }
    *out = std::move(expanded);
    return true;
}
