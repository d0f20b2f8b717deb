// The --metrics-listen option's address and a build's refusal of it (MetricsListen.h).
#include "MetricsListen.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kovrin_programs {

// Splits the option's text into host and port, checks both without a name lookup and rebuilds the
// accepted address; a build-time switch decides whether the option can be served at all.
std::string parseMetricsListen(const char* text, std::string* error) {
    const std::string all = text != nullptr ? text : "";
    // The last colon is the separator, since an IPv6 host holds colons itself: "[::1]:9100" gives
    // "[::1]" and "9100". Without a colon both parts stay empty and are refused below.
    const size_t colon = all.rfind(':');
    std::string host = colon == std::string::npos ? "" : all.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : all.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    char bytes[sizeof(struct in6_addr)];
    const bool ipv4 = !bracketed && inet_pton(AF_INET, host.c_str(), bytes) == 1;
    const bool ipv6 = bracketed && inet_pton(AF_INET6, host.c_str(), bytes) == 1;
    // Five digits at most, all checked before std::stol runs, so it cannot throw on this text;
    // 65536 passes here and fails the range check.
    bool portOk = !port.empty() && port.size() <= 5;
    for (const char c : port) portOk = portOk && c >= '0' && c <= '9';
    if (portOk) portOk = std::stol(port) <= 65535;
    if (!(ipv4 || ipv6) || !portOk) {
        *error =
            "the metrics address must be ADDRESS:PORT with a numeric address "
            "(127.0.0.1:9100, [::1]:9100) and a port 0 to 65535";
        return "";
    }
    return ipv6 ? "[" + host + "]:" + port : host + ":" + port;
}

bool metricsEndpointBuilt(FILE* err, const char* program) {
#if KOVRIN_HAVE_METRICS
    (void)err;
    (void)program;
    return true;
#else
    fprintf(err,
            "%s: --metrics-listen: this build has no metrics endpoint (it was built without "
            "prometheus-cpp; Debian: prometheus-cpp-dev)\n",
            program);
    return false;
#endif
}

}  // namespace kovrin_programs
