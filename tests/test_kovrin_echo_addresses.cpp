// kovrin-echo on a host of several addresses, as a process: every reply leaves from the
// address its request was sent to, so that a client whose socket is connected to that
// address (kovrin-ping's is) takes it. Loopback holds all of 127/8 (127.0.0.1 and 127.0.1.1);
// two IPv6 addresses are added in a network namespace of the test's own (root, else
// skipped). Also: -6 where IPv6 is switched off refuses to start.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kovrin/socket.h"
#include "kovrin/stamp.h"
#include "test_kovrin_echo_fixture.h"

namespace {

using namespace kovrin_echo_test;
using kovrin::Endpoint;
using kovrin::UdpSocket;

const char* const pingPath = KOVRIN_PING_PATH;

struct Mode {
    const char* name;
    std::vector<std::string> args;
    bool stamp;
};

const Mode kModes[] = {
    {"echo", {"--mode", "echo"}, false},
    {"fennow", {"--mode", "fennow"}, false},
    {"stamp", {"--mode", "stamp"}, true},
    {"stamp --stateful", {"--mode", "stamp", "--stateful"}, true},
};

const size_t kRequestSize = 44;  // STAMP's unauthenticated base; the others pad to it
const int kTtl = 9;              // the requests' TTL, which a STAMP reply quotes

// Request n of the mode: text that names n (echo, fennow), or a STAMP sender's packet.
std::string request(const Mode& mode, uint32_t n) {
    std::string bytes(kRequestSize, '.');
    if (!mode.stamp) {
        const std::string text = "request " + std::to_string(n) + " ";
        bytes.replace(0, text.size(), text);
        return bytes;
    }
    auto* packet = reinterpret_cast<uint8_t*>(bytes.data());
    kovrin::stamp::SenderFields fields;
    fields.sequence = n;
    fields.ssid = 1;
    kovrin::stamp::encodeSender(fields, kovrin::stamp::Mode::unauthenticated, packet, bytes.size());
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    kovrin::stamp::sealSender(packet, kovrin::stamp::Mode::unauthenticated, now, nullptr);
    return bytes;
}

// The number of the request that reply answers, or -1; a STAMP reply's quoted TTL into *ttl.
long answered(const Mode& mode, const std::string& reply, int* ttl) {
    if (mode.stamp) {
        kovrin::stamp::ReflectorPacket packet;
        if (kovrin::stamp::decodeReflector(reinterpret_cast<const uint8_t*>(reply.data()),
                                           reply.size(), kovrin::stamp::Mode::unauthenticated,
                                           nullptr, &packet) != kovrin::stamp::Status::ok)
            return -1;
        *ttl = packet.hasSenderTtl ? packet.senderTtl : -1;
        return packet.senderSequence;
    }
    const size_t at = reply.find("request ");
    return at == std::string::npos ? -1 : std::stol(reply.substr(at + 8));
}

// A socket on address (numeric text) with a port of the system's choice, connected to peer
// when one is given.
UdpSocket clientOn(const char* address, const Endpoint* peer = nullptr) {
    kovrin::SocketOptions options;
    EXPECT_EQ(Endpoint::parse(address, 0, &options.local), 0) << address;
    options.family = options.local.family();
    UdpSocket socket;
    EXPECT_EQ(socket.open(options), 0) << address;
    if (peer != nullptr) {
        EXPECT_EQ(socket.connect(*peer), 0);
    }
    EXPECT_EQ(socket.setHopLimit(kTtl), 0);
    return socket;
}

// The next datagram on socket within 5 s and its sender; empty text when none came.
std::string next(UdpSocket& socket, Endpoint* from) {
    if (socket.wait(kovrin::Readiness::Read, 5000) != 0) return "";
    std::string bytes(65536, '\0');
    const ssize_t n = socket.receiveFrom(bytes.data(), bytes.size(), from);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

// A reflector of each mode (run with familyArgs) on one host whose addresses first and second
// share a family. Stopped while the requests arrive, so that one receive takes them all and
// the replies go back in one batch: 16 from one unconnected client on first, in runs of 4 to
// first and to second (equal sizes to one destination: runs that a segmented send would
// join, but for their local addresses), then 4 from a client connected to each address. Each
// reply must come from the address its request went to.
void everyReplyFromTheAddressAsked(const std::vector<std::string>& familyArgs, const char* first,
                                   const char* second) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(std::string(mode.name) + " to " + first + " and " + second);
        std::vector<std::string> args = familyArgs;
        args.insert(args.end(), {"--threads", "1"});
        args.insert(args.end(), mode.args.begin(), mode.args.end());
        args.emplace_back("0");
        Echo echo(args);
        ASSERT_TRUE(echo.ready) << echo.process.output() << echo.process.errors();
        Endpoint addresses[2];
        ASSERT_EQ(Endpoint::parse(first, echo.port, &addresses[0]), 0);
        ASSERT_EQ(Endpoint::parse(second, echo.port, &addresses[1]), 0);
        UdpSocket loose = clientOn(first);
        UdpSocket connected[2] = {clientOn(first, &addresses[0]), clientOn(first, &addresses[1])};

        echo.process.signal(SIGSTOP);
        int status = 0;
        ASSERT_EQ(waitpid(echo.process.pid(), &status, WUNTRACED), echo.process.pid());
        ASSERT_TRUE(WIFSTOPPED(status));
        const uint32_t kLoose = 16, kEach = 4;
        for (uint32_t n = 0; n < kLoose; ++n) {
            const std::string bytes = request(mode, n);
            ASSERT_EQ(loose.sendTo(bytes.data(), bytes.size(), addresses[(n / 4) % 2]),
                      static_cast<ssize_t>(bytes.size()));
        }
        for (uint32_t n = kLoose; n < kLoose + 2 * kEach; ++n) {
            const std::string bytes = request(mode, n);
            ASSERT_EQ(connected[(n - kLoose) / kEach].send(bytes.data(), bytes.size()),
                      static_cast<ssize_t>(bytes.size()));
        }
        echo.process.signal(SIGCONT);

        bool seen[kLoose + 2 * kEach] = {};
        for (uint32_t i = 0; i < kLoose; ++i) {
            Endpoint from;
            int ttl = -1;
            const long n = answered(mode, next(loose, &from), &ttl);
            ASSERT_GE(n, 0) << "reply " << i << " of " << kLoose;
            ASSERT_LT(n, static_cast<long>(kLoose));
            seen[n] = true;
            EXPECT_EQ(from.text(), addresses[(n / 4) % 2].text()) << "reply to request " << n;
            if (mode.stamp) {
                EXPECT_EQ(ttl, kTtl);  // read beside the local address
            }
        }
        for (int c = 0; c < 2; ++c) {
            for (uint32_t i = 0; i < kEach; ++i) {
                Endpoint from;
                int ttl = -1;
                const long n = answered(mode, next(connected[c], &from), &ttl);
                ASSERT_GE(n, kLoose + c * kEach) << "connected to " << addresses[c].text();
                ASSERT_LT(n, kLoose + (c + 1) * kEach);
                seen[n] = true;
            }
        }
        for (bool s : seen) EXPECT_TRUE(s);
        EXPECT_EQ(echo.stop(), 0);
        EXPECT_EQ(echo.total("in"), kLoose + 2 * kEach);
        EXPECT_EQ(echo.total("out"), kLoose + 2 * kEach) << echo.process.output();
    }
}

// Runs body in a network namespace of its own with lo up and the commands of ip given;
// a failure of the set-up is reported as one.
template <typename Body>
void inNamespace(const std::vector<std::vector<std::string>>& setup, Body body) {
    std::string failure;
    std::thread bed([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            failure = "unshare: " + std::string(strerror(errno));
            return;
        }
        std::vector<std::vector<std::string>> commands = {
            {"/usr/sbin/ip", "link", "set", "lo", "up"}};
        commands.insert(commands.end(), setup.begin(), setup.end());
        for (const auto& command : commands) {
            ChildProcess process(command[0],
                                 std::vector<std::string>(command.begin() + 1, command.end()));
            const auto status = process.waitExit(5000);
            process.kill(SIGKILL);
            if (!status || *status != 0) {
                failure = command[0] + " " + command[1] + ": " + process.errors();
                return;
            }
        }
        body();
    });
    bed.join();
    EXPECT_EQ(failure, "");
}

bool canMakeNamespaces() {
    return geteuid() == 0 && access("/usr/sbin/ip", X_OK) == 0 &&
           access("/usr/sbin/sysctl", X_OK) == 0;
}

// The summary line of kovrin-ping's run with args, and its exit status.
std::string pingSummary(const std::vector<std::string>& args, int* status) {
    ChildProcess ping(pingPath, args);
    const auto exited = ping.waitExit(20000);
    *status = exited ? *exited : -1;
    const std::string& out = ping.output();
    const size_t at = out.find(" sent, ");
    if (at == std::string::npos) return out + ping.errors();
    const size_t start = out.rfind('\n', at);
    return out.substr(start == std::string::npos ? 0 : start + 1,
                      out.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace

// IPv4 on an IPv4 socket and, IPv4-mapped, on the dual-stack one.
TEST(KovrinEchoAddresses, EveryModeRepliesFromTheIPv4AddressAsked) {
    for (const std::vector<std::string>& family : {std::vector<std::string>{"-4"}, {}}) {
        SCOPED_TRACE(family.empty() ? "dual stack" : "-4");
        everyReplyFromTheAddressAsked(family, "127.0.0.1", "127.0.1.1");
    }
}

// IPv6 on an IPv6-only socket and on the dual-stack one: two addresses of one /64 on the
// loopback of a namespace of the test's own.
TEST(KovrinEchoAddresses, EveryModeRepliesFromTheIPv6AddressAsked) {
    if (!canMakeNamespaces())
        GTEST_SKIP() << "needs root, ip and sysctl to add addresses in a namespace of its own";
    inNamespace(
        {{"/usr/sbin/ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "lo", "nodad"},
         {"/usr/sbin/ip", "-6", "addr", "add", "2001:db8::2/64", "dev", "lo", "nodad"}},
        [] {
            for (const std::vector<std::string>& family : {std::vector<std::string>{"-6"}, {}}) {
                SCOPED_TRACE(family.empty() ? "dual stack" : "-6");
                everyReplyFromTheAddressAsked(family, "2001:db8::1", "2001:db8::2");
            }
        });
}

// kovrin-ping's connected socket, end to end: the host's second loopback address answers
// every request (before: 3 sent, 0 received, while the reflector counted 3 in and 3 out).
TEST(KovrinEchoAddresses, KovrinPingGetsEveryReplyFromASecondAddress) {
    // out: the replies the reflector sent (a STAMP sender's first request goes twice).
    struct Case {
        std::vector<std::string> echo, ping;
        long out;
    } cases[] = {
        {{"-4"}, {}, 3},
        {{}, {}, 3},
        {{"--mode", "stamp"}, {"--stamp"}, 4},
        {{"--mode", "stamp", "--stateful"}, {"--stamp"}, 4},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.echo;
        args.insert(args.end(), {"--threads", "1", "0"});
        Echo echo(args);
        ASSERT_TRUE(echo.ready) << echo.process.output();
        std::vector<std::string> ping = c.ping;
        ping.insert(ping.end(), {"-c", "3", "-i", "0.05", "-W", "2", "-q", "127.0.1.1",
                                 std::to_string(echo.port)});
        int status = -1;
        const std::string summary = pingSummary(ping, &status);
        SCOPED_TRACE(echo.line(0));
        EXPECT_EQ(summary.rfind("3 sent, 3 received, 0 lost", 0), 0u) << summary;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(echo.stop(), 0);
        EXPECT_EQ(echo.total("out"), c.out);
    }
}

// With IPv6 switched off (every interface's disable_ipv6 = 1) an IPv6 socket opens and binds
// and hears nothing: -6 and an IPv6 --bind refuse to start with the reason and status 1; the
// dual-stack default serves IPv4 alone and says so.
TEST(KovrinEchoAddresses, IPv6SwitchedOffRefusesIPv6Alone) {
    if (!canMakeNamespaces())
        GTEST_SKIP() << "needs root, ip and sysctl to switch IPv6 off in a namespace of its own";
    inNamespace({{"/usr/sbin/sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}}, [] {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-6", "0"}, {"--bind", "::1", "0"}}) {
            SCOPED_TRACE(args[0]);
            ChildProcess echo(echoPath, args);
            const auto status = echo.waitExit(10000);
            EXPECT_EQ(status, std::optional<int>(1)) << echo.output();
            EXPECT_EQ(echo.output(), "");
            EXPECT_NE(echo.errors().find("IPv6 is switched off"), std::string::npos)
                << echo.errors();
            EXPECT_EQ(std::count(echo.errors().begin(), echo.errors().end(), '\n'), 1)
                << echo.errors();
        }
        Echo dual({"--threads", "1", "0"});
        ASSERT_TRUE(dual.ready) << dual.process.errors();
        EXPECT_NE(dual.line(0).find("family=ipv4"), std::string::npos) << dual.line(0);
        Client client(AF_INET);
        ASSERT_TRUE(client.sendTo("127.0.0.1", dual.port, "still IPv4"));
        EXPECT_TRUE(client.receive());
        EXPECT_EQ(dual.stop(), 0);
        EXPECT_NE(dual.process.errors().find("IPv6 is switched off here; IPv4 only"),
                  std::string::npos)
            << dual.process.errors();
    });
}
