// Host names and address text: dotted text of an address, host names and dotted text to
// address text (and the lines printed when neither works), full host names, the local host's
// own name and address, and the UDP socket's destination by name, its address text and
// printInfo.
//
// No test causes a name look-up that leaves the machine: names are numeric text, names that
// /etc/hosts holds (checked first, skipped otherwise), or names the resolver refuses before
// asking anyone (a label longer than 63 characters).
#include <arpa/inet.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureStdout.h"
#include "KOVRINnet_address_text.h"
#include "KOVRINnet_socketbase_c.h"
#include "KOVRINnet_udp_c.h"
#include "LoopbackPeer.h"

// ---- Stand-in for the local host name ----
// The toolkit's gethostname calls resolve to this definition at link time (this executable
// only). By default it gives the real name; a test may make it fail or give a name of its
// choice, to reach the failure lines of getSelfIP and getHostName.
namespace {
enum class HostNameMode { Real, Fails, Given };
HostNameMode hostNameMode = HostNameMode::Real;
std::string givenHostName;

// Restores the real local host name when a test ends.
struct HostNameOverride {
    HostNameOverride(HostNameMode mode, std::string name = "") {
        hostNameMode = mode;
        givenHostName = std::move(name);
    }
    ~HostNameOverride() { hostNameMode = HostNameMode::Real; }
};
}  // namespace

extern "C" int gethostname(char* name, size_t len) noexcept {
    if (hostNameMode == HostNameMode::Fails) {
        errno = EPERM;
        return -1;
    }
    struct utsname system;
    const char* source = givenHostName.c_str();
    if (hostNameMode == HostNameMode::Real) {
        if (uname(&system) != 0) return -1;
        source = system.nodename;
    }
    size_t length = strlen(source);
    if (length >= len) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(name, source, length + 1);
    return 0;
}

namespace {

using Base = KOVRINnet_socketbase_c;
using Udp = KOVRINnet_udp_c;

// A name the resolver refuses before asking a name server: its first label has 70 characters.
const std::string kUnresolvable = std::string(70, 'x') + ".invalid";
// Two numbers, then a label the resolver refuses: does not resolve, and sscanf reads 2 numbers.
const std::string kTwoNumbers = "10.20." + std::string(70, 'y') + ".invalid";

// ---- /etc/hosts ----
struct HostsLine {
    std::string address;
    std::vector<std::string> names;  // canonical name first, then aliases
};

std::vector<HostsLine> readHostsFile() {
    std::vector<HostsLine> lines;
    std::ifstream file("/etc/hosts");
    std::string text;
    while (std::getline(file, text)) {
        text = text.substr(0, text.find('#'));
        std::istringstream words(text);
        HostsLine line;
        in_addr parsed;
        if (!(words >> line.address) || inet_pton(AF_INET, line.address.c_str(), &parsed) != 1)
            continue;  // IPv6 and malformed lines play no part in IPv4 look-ups
        for (std::string name; words >> name;) line.names.push_back(name);
        if (!line.names.empty()) lines.push_back(line);
    }
    return lines;
}

// The IPv4 address that /etc/hosts gives name, or empty when it holds none.
std::string hostsAddressOf(const std::string& name) {
    for (const HostsLine& line : readHostsFile())
        for (const std::string& n : line.names)
            if (n == name) return line.address;
    return "";
}

// The canonical name that /etc/hosts gives address (the first line holding it).
std::string hostsNameOf(const std::string& address) {
    for (const HostsLine& line : readHostsFile())
        if (line.address == address) return line.names[0];
    return "";
}

std::string realHostName() {
    struct utsname system;
    return uname(&system) == 0 ? system.nodename : "";
}

// Skips the test unless /etc/hosts holds name (so that looking it up, and looking its address
// up again, stays on this machine); gives its address.
#define REQUIRE_IN_HOSTS(name, address)         \
    std::string address = hostsAddressOf(name); \
    if ((address).empty()) GTEST_SKIP() << "/etc/hosts does not hold " << (name);

std::string unresolvedLines(const std::string& text) {
    return "Unable to resolve hostname: " + text + "\nUnable to resolve hostname:" + text + "\n";
}

// ---- Address text ----

TEST(IpNumToString, WritesDottedTextAndEmptyTextForAddressZero) {
    struct Case {
        unsigned int hostOrder;
        const char* text;
    } cases[] = {
        {0x7f000001u, "127.0.0.1"},
        {0xffffffffu, "255.255.255.255"},
        {0x0a000001u, "10.0.0.1"},
        {0x00000001u, "0.0.0.1"},
        {0u, ""},  // never "0.0.0.0"
    };
    for (const Case& c : cases) {
        char text[16];
        memset(text, 'z', sizeof text);
        Base::ipNumToString(htonl(c.hostOrder), text);
        EXPECT_STREQ(c.text, text) << std::hex << c.hostOrder;
    }
}

TEST(IpNumToString, LeavesANullBufferAlone) {
    Base::ipNumToString(0, nullptr);
    Base::ipNumToString(htonl(0x7f000001u), nullptr);
}

// ---- Host name or dotted text to address text ----

struct TextCase {
    std::string input;
    int result;
    std::string text;
    std::string printed;
};

void expectCase(int (*convert)(const char*, char*), const TextCase& c) {
    SCOPED_TRACE(c.input);
    char text[16];
    memset(text, 'z', sizeof text);
    int result = 0;
    std::string printed = captureStdout([&] { result = convert(c.input.c_str(), text); });
    EXPECT_EQ(c.result, result);
    EXPECT_STREQ(c.text.c_str(), text);
    EXPECT_EQ(c.printed, printed);
}

TEST(HostnameToIP, NumericTextAndRefusedNames) {
    const TextCase cases[] = {
        // Numeric text resolves on its own: nothing printed.
        {"127.0.0.1", 1, "127.0.0.1", ""},
        {"255.255.255.255", 1, "255.255.255.255", ""},
        {"0.0.0.0", 1, "", ""},  // address 0 has the empty text
        // Does not resolve and starts with no number.
        {kUnresolvable, 0, "?.?.?.?", unresolvedLines(kUnresolvable)},
        // Does not resolve; four numbers, one above 255 (each position).
        {"256.1.2.3", 0, "?.?.?.?",
         "Unable to resolve hostname: 256.1.2.3\nUnable to resolve host name: 256.1.2.3 \n"},
        {"1.2.3.999", 0, "?.?.?.?",
         "Unable to resolve hostname: 1.2.3.999\nUnable to resolve host name: 1.2.3.999 \n"},
        // Does not resolve; four numbers up to 255 and a fifth: the four give the address.
        {"1.2.3.4.5", 1, "1.2.3.4", "Unable to resolve hostname: 1.2.3.4.5\n"},
        // Does not resolve; only two numbers: no usable address, like text with none.
        {kTwoNumbers, 0, "?.?.?.?", unresolvedLines(kTwoNumbers)},
    };
    for (const TextCase& c : cases) expectCase(&Base::hostnameToIP, c);
}

TEST(HostnameToIP, ANameInHostsGivesItsAddressSilently) {
    REQUIRE_IN_HOSTS("localhost", address);
    expectCase(&Base::hostnameToIP, {"localhost", 1, address, ""});
}

// The numeric fall-back on its own, as hostnameToIP uses it after a failed look-up: the first
// line is printed on every call, also when the text then gives an address.
TEST(ReadDottedAddress, ReadsFourNumbersOrReportsWhyNot) {
    const TextCase cases[] = {
        {"127.0.0.1", 1, "127.0.0.1", "Unable to resolve hostname: 127.0.0.1\n"},
        {"0.0.0.0", 1, "", "Unable to resolve hostname: 0.0.0.0\n"},
        {"  9.8.7.6xyz", 1, "9.8.7.6", "Unable to resolve hostname:   9.8.7.6xyz\n"},
        {"1.2.3.4.5", 1, "1.2.3.4", "Unable to resolve hostname: 1.2.3.4.5\n"},
        {"localhost", 0, "?.?.?.?", unresolvedLines("localhost")},
        {"", 0, "?.?.?.?", unresolvedLines("")},  // end of text before any number
        {"7", 0, "?.?.?.?", unresolvedLines("7")},
        {"7.8", 0, "?.?.?.?", unresolvedLines("7.8")},
        {"7.8.9", 0, "?.?.?.?", unresolvedLines("7.8.9")},
        {"7.8.9.", 0, "?.?.?.?", unresolvedLines("7.8.9.")},
        {"-1.2.3.4", 0, "?.?.?.?",  // the sign is taken: far above 255
         "Unable to resolve hostname: -1.2.3.4\nUnable to resolve host name: -1.2.3.4 \n"},
        // Numbers of 2^32 and more stay above 255 instead of wrapping to 1.
        {"4294967297.0.0.1", 0, "?.?.?.?",
         "Unable to resolve hostname: 4294967297.0.0.1\n"
         "Unable to resolve host name: 4294967297.0.0.1 \n"},
        {"1.2.3.-4294967295", 0, "?.?.?.?",
         "Unable to resolve hostname: 1.2.3.-4294967295\n"
         "Unable to resolve host name: 1.2.3.-4294967295 \n"},
    };
    for (const TextCase& c : cases) expectCase(&kovrin_detail::readDottedAddress, c);
}

TEST(ReadDottedAddress, ReadsANullHostnameAsEmptyText) {
    char text[16];
    int result = -1;
    std::string printed =
        captureStdout([&] { result = kovrin_detail::readDottedAddress(nullptr, text); });
    EXPECT_EQ(0, result);
    EXPECT_STREQ("?.?.?.?", text);
    EXPECT_EQ(unresolvedLines(""), printed);
}

// ---- Full host names ----

TEST(ExpandHostName, GivesTheReverseNameOfTheFirstAddress) {
    REQUIRE_IN_HOSTS("localhost", address);
    const std::string full = hostsNameOf(address);
    char name[64];
    // Numeric text: its address's name in /etc/hosts differs from the text.
    Base::expandHostName(address.c_str(), name, sizeof name);
    EXPECT_EQ(full, name);
    // A name: the canonical name of its address (the name itself when it is canonical).
    Base::expandHostName("localhost", name, sizeof name);
    EXPECT_EQ(full, name);
}

TEST(ExpandHostName, GivesTheNameItselfWhenItDoesNotResolve) {
    char name[128];
    Base::expandHostName(kUnresolvable.c_str(), name, sizeof name);
    EXPECT_EQ(kUnresolvable, name);
}

// Writes at most len bytes: len - 1 characters, then zeros up to len; nothing for len <= 0.
TEST(ExpandHostName, CutsTheNameToTheBufferAndZeroFillsIt) {
    const std::string src = kUnresolvable;  // given back as it is
    struct Case {
        int len;
        std::string expected;  // the len bytes written, or nothing
    } cases[] = {
        {5, std::string("xxxx") + '\0'},
        {1, std::string(1, '\0')},
        {0, ""},
        {-3, ""},
        {static_cast<int>(src.size()) + 4, src + std::string(4, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        char buffer[128];
        memset(buffer, '#', sizeof buffer);
        Base::expandHostName(src.c_str(), buffer, c.len);
        EXPECT_EQ(c.expected, std::string(buffer, c.expected.size()));
        EXPECT_EQ('#', buffer[c.expected.size()]) << "wrote past len";
    }
}

// ---- The local host's own name and address ----

TEST(LocalHost, GetHostNameGivesTheFullNameOfTheLocalHost) {
    const std::string host = realHostName();
    REQUIRE_IN_HOSTS(host, address);
    const std::string full = hostsNameOf(address);
    char name[256];
    Base::getHostName(name, sizeof name);
    EXPECT_EQ(full, name);
    char cut[4];
    Base::getHostName(cut, sizeof cut);
    EXPECT_EQ(full.substr(0, 3), cut);
}

TEST(LocalHost, GetSelfIPGivesTheAddressOfTheLocalHostName) {
    const std::string host = realHostName();
    REQUIRE_IN_HOSTS(host, address);
    long ip = 0;
    char text[16];
    std::string printed = captureStdout([&] {
        ip = Base::getSelfIP();
        Base::getSelfIP(text);
    });
    EXPECT_EQ("", printed);
    EXPECT_EQ(static_cast<long>(inet_addr(address.c_str())), ip);  // upper bits zero
    EXPECT_STREQ(address.c_str(), text);
}

TEST(LocalHost, FailuresPrintTheirLineAndGiveNoAddress) {
    struct Case {
        HostNameMode mode;
        std::string name;
        std::string line;
    } cases[] = {
        {HostNameMode::Fails, "", "Error calling gethostname.\n"},
        {HostNameMode::Given, kUnresolvable, "Error calling gethostbyname.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        HostNameOverride local(c.mode, c.name);
        long ip = -1;
        char text[16];
        memset(text, 'z', sizeof text);
        EXPECT_EQ(c.line, captureStdout([&] { ip = Base::getSelfIP(); }));
        EXPECT_EQ(0, ip);
        EXPECT_EQ(c.line, captureStdout([&] { Base::getSelfIP(text); }));
        EXPECT_STREQ("", text);
    }
}

TEST(LocalHost, GetHostNameGivesEmptyTextWhenTheNameCannotBeRead) {
    HostNameOverride local(HostNameMode::Fails);
    char name[32];
    memset(name, 'z', sizeof name);
    EXPECT_EQ("", captureStdout([&] { Base::getHostName(name, sizeof name); }));
    EXPECT_STREQ("", name);
}

// ---- The UDP socket's destination by name, its address text and printInfo ----

class UdpAddress : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Udp::OK, socket.init(0));
        ASSERT_NE(0, socket.getSelfPort());
    }
    void TearDown() override { socket.close(); }

    Udp socket;
};

TEST_F(UdpAddress, FreshSocketHasEmptyAddressText) {
    char text[16];
    memset(text, 'z', sizeof text);
    socket.getSendIP(text);
    EXPECT_STREQ("", text);
    memset(text, 'z', sizeof text);
    socket.getReceiveIP(text);
    EXPECT_STREQ("", text);
}

TEST_F(UdpAddress, SetSendAddressTakesDottedText) {
    struct Case {
        const char* host;
        unsigned short port;
        unsigned int hostOrder;
        const char* text;
        std::string printed;
    } cases[] = {
        {"127.0.0.1", 9, 0x7f000001u, "127.0.0.1", ""},
        {"1.2.3.4.5", 4000, 0x01020304u, "1.2.3.4", "Unable to resolve hostname: 1.2.3.4.5\n"},
        // Address 0: its text is empty, and the destination is 0, not 255.255.255.255.
        {"0.0.0.0", 65535, 0u, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        int result = Udp::FAILED;
        EXPECT_EQ(c.printed,
                  captureStdout([&] { result = socket.setSendAddress(c.host, c.port); }));
        EXPECT_EQ(Udp::OK, result);
        EXPECT_EQ(static_cast<unsigned long>(htonl(c.hostOrder)), socket.getSendIP());
        EXPECT_EQ(c.port, socket.getSendPort());
        char text[16];
        socket.getSendIP(text);
        EXPECT_STREQ(c.text, text);
    }
}

TEST_F(UdpAddress, SetSendAddressKeepsTheDestinationOnFailure) {
    ASSERT_EQ(Udp::OK, socket.setSendAddress("127.0.0.1", 4242));
    struct Case {
        std::string host;
        std::string printed;
    } cases[] = {
        {kUnresolvable, unresolvedLines(kUnresolvable)},
        {"300.1.1.1",
         "Unable to resolve hostname: 300.1.1.1\nUnable to resolve host name: 300.1.1.1 \n"},
        {kTwoNumbers, unresolvedLines(kTwoNumbers)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        int result = Udp::OK;
        EXPECT_EQ(c.printed,
                  captureStdout([&] { result = socket.setSendAddress(c.host.c_str(), 7); }));
        EXPECT_EQ(Udp::FAILED, result);
        EXPECT_EQ(static_cast<unsigned long>(htonl(INADDR_LOOPBACK)), socket.getSendIP());
        EXPECT_EQ(4242, socket.getSendPort());
    }
}

TEST_F(UdpAddress, SendGoesToTheNamedHostAndPort) {
    REQUIRE_IN_HOSTS("localhost", address);
    if (address != "127.0.0.1") GTEST_SKIP() << "localhost is not 127.0.0.1 here";
    LoopbackPeer peer;
    ASSERT_EQ(Udp::OK, socket.setSendAddress("localhost", peer.port()));
    ASSERT_EQ(5, socket.send("hello", 5, Udp::BLOCKING));
    auto datagram = peer.receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ("hello", datagram->bytes);
    EXPECT_EQ(socket.getSelfPort(), datagram->fromPort);

    // The sender's address text after the reply comes back.
    ASSERT_TRUE(peer.sendTo(socket.getSelfPort(), "back"));
    char buffer[16];
    ASSERT_EQ(4, socket.receive(buffer, sizeof buffer, Udp::BLOCKING));
    char text[16];
    socket.getReceiveIP(text);
    EXPECT_STREQ("127.0.0.1", text);
    EXPECT_EQ(peer.port(), socket.getReceivePort());
}

TEST_F(UdpAddress, PrintInfoOnAFreshSocket) {
    const std::string host = realHostName();
    REQUIRE_IN_HOSTS(host, address);
    const std::string port = std::to_string(socket.getSelfPort());
    EXPECT_EQ("KOVRINnet_udp_c: Self IP accepting connections on: " + address + " Port: " + port +
                  "\n"
                  "KOVRINnet_udp_c: Send IP:  Port: 0\n"
                  "KOVRINnet_udp_c: Receive IP:  Port: 0\n",
              captureStdout([&] { socket.printInfo(); }));
}

// The failure line of the local address comes before the three lines, whose self address is
// then empty; the destination and the sender show as they are.
TEST_F(UdpAddress, PrintInfoAfterAnExchangeWithNoLocalAddress) {
    LoopbackPeer peer;
    ASSERT_EQ(Udp::OK, socket.setSendAddress("127.0.0.1", peer.port()));
    ASSERT_TRUE(peer.sendTo(socket.getSelfPort(), "x"));
    char buffer[4];
    ASSERT_EQ(1, socket.receive(buffer, sizeof buffer, Udp::BLOCKING));

    HostNameOverride local(HostNameMode::Fails);
    const std::string self = std::to_string(socket.getSelfPort());
    const std::string other = std::to_string(peer.port());
    // clang-format off
    const std::string expected =
        "Error calling gethostname.\n"
        "KOVRINnet_udp_c: Self IP accepting connections on:  Port: " + self + "\n" +
        "KOVRINnet_udp_c: Send IP: 127.0.0.1 Port: " + other + "\n" +
        "KOVRINnet_udp_c: Receive IP: 127.0.0.1 Port: " + other + "\n";
    // clang-format on
    EXPECT_EQ(expected, captureStdout([&] { socket.printInfo(); }));
}

}  // namespace
