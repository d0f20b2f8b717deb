// Host names and address text: the static address functions of KOVRINnet_socketbase_c and
// the members of KOVRINnet_udp_c built on them (setSendAddress, the text getters, printInfo),
// kept together because they share the look-up and text helpers. The functions that use the
// resolver's process-wide storage are not safe to run in two threads at once.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KOVRINnet_address_text.h"
#include "KOVRINnet_socketbase_c.h"
#include "KOVRINnet_udp_c.h"

namespace {

const char unresolvedText[] = "?.?.?.?";

// The local host name read by getHostName, one buffer for the whole process.
char hostNameBuffer[256];

// Copies at most len - 1 characters of src into dst and zero-fills it up to len bytes.
void copyName(char* dst, const char* src, int len) {
    if (len <= 0) return;
    strncpy(dst, src, static_cast<size_t>(len - 1));
    dst[len - 1] = '\0';
}

// The first IPv4 address of a look-up result, as stored (network byte order).
bool firstAddress(const struct hostent* host, unsigned int* address) {
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list == nullptr ||
        host->h_addr_list[0] == nullptr)
        return false;
    memcpy(address, host->h_addr_list[0], 4);
    return true;
}

}  // namespace

void KOVRINnet_socketbase_c::ipNumToString(unsigned int ipnum, char* ipstring) {
    if (ipstring == nullptr) return;
    ipstring[0] = '\0';
    if (ipnum == 0) return;
    struct in_addr address;
    address.s_addr = ipnum;
    const char* text = inet_ntoa(address);
    if (text != nullptr) strcpy(ipstring, text);
}

int kovrin_detail::readDottedAddress(const char* hostname, char* hostIP) {
    if (hostname == nullptr) hostname = "";
    // The numbers are read into unsigned long, so that one of 2^32 or more stays above 255
    // instead of wrapping into the range of an address byte (4294967297 is not 1).
    unsigned long a = 0, b = 0, c = 0, d = 0;
    int count = sscanf(hostname, "%lu.%lu.%lu.%lu", &a, &b, &c, &d);
    printf("Unable to resolve hostname: %s\n", hostname);
    // Text from which fewer than four numbers can be read has no usable address (EOF, the
    // end of the text before any number, counts as none).
    if (count != 4) {
        printf("Unable to resolve hostname:%s\n", hostname);
        strcpy(hostIP, unresolvedText);
        return 0;
    }
    if (a > 255 || b > 255 || c > 255 || d > 255) {
        printf("Unable to resolve host name: %s \n", hostname);
        strcpy(hostIP, unresolvedText);
        return 0;
    }
    const unsigned int address = static_cast<unsigned int>(a << 24 | b << 16 | c << 8 | d);
    KOVRINnet_socketbase_c::ipNumToString(htonl(address), hostIP);
    return 1;
}

int KOVRINnet_socketbase_c::hostnameToIP(const char* hostname, char* hostIP) {
    if (hostname == nullptr) hostname = "";
    unsigned int address = 0;
    if (firstAddress(gethostbyname(hostname), &address)) {
        ipNumToString(address, hostIP);
        return 1;
    }
    return kovrin_detail::readDottedAddress(hostname, hostIP);
}

void KOVRINnet_socketbase_c::expandHostName(const char* src, char* newname, int len) {
    unsigned int address = 0;
    const char* name = src;
    if (firstAddress(gethostbyname(src), &address)) {
        const struct hostent* reverse = gethostbyaddr(&address, 4, AF_INET);
        if (reverse != nullptr && reverse->h_name != nullptr && strcmp(reverse->h_name, src) != 0)
            name = reverse->h_name;
    }
    copyName(newname, name, len);
}

void KOVRINnet_socketbase_c::getHostName(char* name, int len) {
    if (gethostname(hostNameBuffer, sizeof hostNameBuffer) != 0) {
        if (len > 0) name[0] = '\0';
        return;
    }
    hostNameBuffer[sizeof hostNameBuffer - 1] = '\0';
    expandHostName(hostNameBuffer, name, len);
}

long KOVRINnet_socketbase_c::getSelfIP() {
    char name[250];
    if (gethostname(name, sizeof name) != 0) {
        printf("Error calling gethostname.\n");
        return 0;
    }
    name[sizeof name - 1] = '\0';
    struct hostent* host = gethostbyname(name);
    if (host == nullptr) {
        printf("Error calling gethostbyname.\n");
        return 0;
    }
    unsigned int address = 0;
    if (!firstAddress(host, &address)) return 0;
    return static_cast<long>(address);
}

void KOVRINnet_socketbase_c::getSelfIP(char* name) {
    ipNumToString(static_cast<unsigned int>(getSelfIP()), name);
}

// ---- KOVRINnet_udp_c members built on the address functions ----

int KOVRINnet_udp_c::setSendAddress(const char* host, unsigned short port) {
    char text[32];
    if (hostnameToIP(host, text) == 0) return FAILED;
    memset(&sendAddress, 0, sizeof sendAddress);
    sendAddress.sin_family = AF_INET;
    // The address 0 has the empty text, which inet_addr would turn into 255.255.255.255.
    sendAddress.sin_addr.s_addr = text[0] != '\0' ? inet_addr(text) : 0;
    sendAddress.sin_port = htons(port);
    return OK;
}

void KOVRINnet_udp_c::getReceiveIP(char* ip) {
    ipNumToString(static_cast<unsigned int>(getReceiveIP()), ip);
}

void KOVRINnet_udp_c::getSendIP(char* ip) {
    ipNumToString(static_cast<unsigned int>(getSendIP()), ip);
}

void KOVRINnet_udp_c::printInfo() {
    char buffer[256];
    getSelfIP(buffer);
    printf("KOVRINnet_udp_c: Self IP accepting connections on: %s Port: %u\n", buffer,
           static_cast<unsigned>(getSelfPort()));
    getSendIP(buffer);
    printf("KOVRINnet_udp_c: Send IP: %s Port: %u\n", buffer, static_cast<unsigned>(getSendPort()));
    getReceiveIP(buffer);
    printf("KOVRINnet_udp_c: Receive IP: %s Port: %u\n", buffer,
           static_cast<unsigned>(getReceivePort()));
}
