// A resolver stand-in loaded into a program under test with LD_PRELOAD: its getaddrinfo
// answers the name "six.kovrin.test" with ::1 alone (an IPv6 address and no IPv4 one), as a
// hosts file would, so that no look-up leaves the machine; every other name and every other
// call go to the real functions.
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

const char kIpv6Only[] = "six.kovrin.test";

struct Answer {
    addrinfo entry;
    sockaddr_in6 address;
};
Answer answer;

// The next definition of name after this library's: the system's (or a sanitizer's).
template <typename F>
F realFunction(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The parameters are named as the system's declaration names them.
extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* req,
                           addrinfo** pai) {
    if (name == nullptr || strcmp(name, kIpv6Only) != 0) {
        using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
        return realFunction<Real>("getaddrinfo")(name, service, req, pai);
    }
    if (req != nullptr && (req->ai_flags & AI_NUMERICHOST) != 0) return EAI_NONAME;
    if (req != nullptr && req->ai_family == AF_INET) return EAI_ADDRFAMILY;
    memset(&answer, 0, sizeof answer);
    answer.address.sin6_family = AF_INET6;
    answer.address.sin6_addr = in6addr_loopback;
    answer.entry.ai_family = AF_INET6;
    answer.entry.ai_socktype = SOCK_DGRAM;
    answer.entry.ai_protocol = IPPROTO_UDP;
    answer.entry.ai_addr = reinterpret_cast<sockaddr*>(&answer.address);
    answer.entry.ai_addrlen = sizeof answer.address;
    *pai = &answer.entry;
    return 0;
}

extern "C" void freeaddrinfo(addrinfo* ai) noexcept {
    if (ai == &answer.entry) return;  // the stand-in's own, not allocated
    using Real = void (*)(addrinfo*);
    realFunction<Real>("freeaddrinfo")(ai);
}
