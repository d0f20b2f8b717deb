// kovrin-ping's marking: the -Q and -t forms read from tables, and on the wire, where a test
// server reads each request's TOS / traffic class and TTL / hop limit from the control data
// the system gives with it (IP_RECVTOS, IP_RECVTTL; IPV6_RECVTCLASS, IPV6_RECVHOPLIMIT), in
// both families on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackPeer.h"
#include "Marking.h"
#include "kovrin/socket.h"

namespace {

const char* const clientPath = KOVRIN_PING_PATH;

TEST(PingMarking, TrafficClassForms) {
    const struct {
        const char* text;
        int byte;  // -1: refused
    } cases[] = {
        {"0", 0},
        {"184", 184},
        {"255", 255},
        {"0xb8", 0xb8},
        {"0XB8", 0xb8},
        {"0x0", 0},
        {"EF", 46 << 2},
        {"ef", 46 << 2},
        {"CS0", 0},
        {"CS1", 8 << 2},
        {"cs7", 56 << 2},
        {"AF11", 10 << 2},
        {"AF13", 14 << 2},
        {"AF41", 34 << 2},
        {"AF43", 38 << 2},
        {"AF41,ECT0", 34 << 2 | 2},  // 0x8a
        {"EF,ECT1", 46 << 2 | 1},
        {"CS6,CE", 48 << 2 | 3},
        {"af21,not-ect", 18 << 2},
        {"256", -1},
        {"-1", -1},
        {"+5", -1},
        {" 5", -1},
        {"5 ", -1},
        {"0x", -1},
        {"0x100", -1},
        {"0xg1", -1},
        {"", -1},
        {"CS8", -1},
        {"AF14", -1},
        {"AF51", -1},
        {"AF1", -1},
        {"EFX", -1},
        {"EF,", -1},
        {"EF,ECT2", -1},
        {",ECT0", -1},
        {"184,ECT0", -1},  // a number is the whole byte already
        {"EF,ECT0,CE", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int byte = -7;
        EXPECT_EQ(parseTrafficClass(c.text, &byte), c.byte >= 0);
        EXPECT_EQ(byte, c.byte >= 0 ? c.byte : -7);  // left alone when refused
    }
}

TEST(PingMarking, HopLimitForms) {
    const struct {
        const char* text;
        int hops;  // -1: refused
    } cases[] = {{"1", 1},   {"64", 64}, {"255", 255}, {"0", -1},   {"256", -1},
                 {"-1", -1}, {"", -1},   {"1x", -1},   {"0x10", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int hops = -7;
        EXPECT_EQ(parseHopLimit(c.text, &hops), c.hops >= 0);
        EXPECT_EQ(hops, c.hops >= 0 ? c.hops : -7);
    }
}

// A socket option that cannot be set gives the system's error and names the option it was
// for; a socket without a peer has no path to measure.
TEST(PingMarking, FailuresNameTheirOption) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    struct Case {
        const char* name;
        int fd;
        Marking marking;
        int result;
        const char* option;
    };
    Marking tos, hops, df;
    tos.trafficClass = 0xb8;
    hops.hopLimit = 9;
    df.dontFragment = true;
    const Case cases[] = {
        {"no descriptor", -1, tos, -EBADF, "-Q"},
        {"a pipe, -t", pipeEnds[0], hops, -ENOTSOCK, "-t"},
        {"a pipe, --df", pipeEnds[0], df, -ENOTSOCK, "--df"},
        {"nothing asked", -1, Marking(), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* option = "";
        EXPECT_EQ(applyMarking(c.fd, c.marking, &option), c.result);
        EXPECT_STREQ(option, c.option);
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    kovrin::UdpSocket unconnected;
    ASSERT_EQ(unconnected.open(kovrin::SocketOptions()), 0);
    EXPECT_EQ(pathPayloadLimit(unconnected.fd()), -ENOTCONN);
}

// What a request carried in its IP header, as the receiving system reports it.
struct Marks {
    int trafficClass = -1;
    int hopLimit = -1;
};

// A loopback peer that asks the system for the traffic class and the hop limit of every
// datagram it receives, and answers each one as an echo server would.
class MarkReader {
public:
    explicit MarkReader(int family) : peer_(family), family_(family) {
        const int on = 1;
        if (family == AF_INET) {
            setsockopt(peer_.fd(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
            setsockopt(peer_.fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        } else {
            setsockopt(peer_.fd(), IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
            setsockopt(peer_.fd(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
        }
    }
    uint16_t port() const { return peer_.port(); }

    // The next request's marks, after echoing it; nothing when none comes within timeoutMs.
    std::optional<Marks> next(int timeoutMs) {
        if (kovrin::waitReady(peer_.fd(), kovrin::Readiness::Read, timeoutMs) != 0) return {};
        char data[2048];
        struct iovec buffer = {data, sizeof data};
        alignas(struct cmsghdr) char control[256];
        struct sockaddr_storage from;
        struct msghdr message;
        memset(&message, 0, sizeof message);
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &buffer;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(peer_.fd(), &message, 0);
        if (n < 0) return {};
        Marks marks;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
             c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                marks.trafficClass = *reinterpret_cast<unsigned char*>(CMSG_DATA(c));
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&marks.hopLimit, CMSG_DATA(c), sizeof marks.hopLimit);
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)
                memcpy(&marks.trafficClass, CMSG_DATA(c), sizeof marks.trafficClass);
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)
                memcpy(&marks.hopLimit, CMSG_DATA(c), sizeof marks.hopLimit);
        }
        sendto(peer_.fd(), data, static_cast<size_t>(n), 0,
               reinterpret_cast<struct sockaddr*>(&from), message.msg_namelen);
        return marks;
    }

private:
    LoopbackPeer peer_;
    int family_;
};

// Every request of a run, and of each of the agent's targets, carries exactly the traffic
// class and hop limit asked for, in both families; without -Q and -t the system's defaults
// (traffic class 0) go out.
TEST(PingMarking, RequestsCarryWhatWasAsked) {
    const struct {
        std::vector<std::string> flags;
        int trafficClass;
        int hopLimit;  // -1: the system's default, not checked
    } cases[] = {
        {{"-Q", "EF", "-t", "7"}, 0xb8, 7},
        {{"-Q", "AF41,ECT0", "-t", "255"}, 0x8a, 255},
        {{"--tos", "0x01", "--ttl", "1"}, 0x01, 1},
        {{"-Q", "CS6,CE"}, 0xc3, -1},
        {{"-t", "33"}, 0, 33},
        {{}, 0, -1},
    };
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !ipv6LoopbackMissing().empty()) {
            ADD_FAILURE() << "IPv6 left out: " << ipv6LoopbackMissing();
            continue;
        }
        // A single run, the agent with the marks on its command line, and on the target's line.
        enum Form { run, agentCommandLine, agentLine };
        for (const auto& c : cases)
            for (Form form : {run, agentCommandLine, agentLine}) {
                const bool agent = form != run;
                SCOPED_TRACE((family == AF_INET ? "IPv4 " : "IPv6 ") +
                             std::string(form == run         ? ""
                                         : form == agentLine ? "agent line "
                                                             : "agent ") +
                             ::testing::PrintToString(c.flags));
                MarkReader server(family);
                std::vector<std::string> args =
                    form == agentLine ? std::vector<std::string>() : c.flags;
                for (const char* a : {"-c", "3", "-i", "0.01", "-W", "1"}) args.emplace_back(a);
                const std::string host = family == AF_INET ? "127.0.0.1" : "::1";
                // The agent's one target, from a targets file.
                char targets[] = "/tmp/kovrin-marking-targets-XXXXXX";
                if (agent) {
                    const int fd = mkstemp(targets);
                    ASSERT_GE(fd, 0);
                    std::string line = host + " " + std::to_string(server.port());
                    for (const std::string& flag : c.flags)
                        if (form == agentLine) line += " " + flag;
                    line += "\n";
                    ASSERT_EQ(write(fd, line.data(), line.size()),
                              static_cast<ssize_t>(line.size()));
                    close(fd);
                    args.emplace_back("--targets");
                    args.emplace_back(targets);
                } else {
                    args.push_back(host);
                    args.push_back(std::to_string(server.port()));
                }
                ChildProcess client(clientPath, args);
                for (int i = 0; i < 3; ++i) {
                    std::optional<Marks> marks = server.next(3000);
                    ASSERT_TRUE(marks) << client.errors();
                    EXPECT_EQ(marks->trafficClass, c.trafficClass);
                    if (c.hopLimit > 0) {
                        EXPECT_EQ(marks->hopLimit, c.hopLimit);
                    }
                    EXPECT_GT(marks->hopLimit, 0);  // the system did report it
                }
                EXPECT_EQ(client.waitExit(5000), 0) << client.output() << client.errors();
                if (agent) unlink(targets);
            }
    }
}

// --df on loopback: requests still go and come back (loopback's MTU is larger than any
// request); a request larger than the path is refused, which only a path with a smaller MTU
// shows (tests/testbed/marking_across_path.sh). A bad value is a usage error, exit status 2.
TEST(PingMarking, DontFragmentAndBadValues) {
    MarkReader server(AF_INET);
    ChildProcess client(
        clientPath, {"--df", "-s", "60000", "-c", "1", "127.0.0.1", std::to_string(server.port())});
    ASSERT_TRUE(server.next(3000));
    EXPECT_EQ(client.waitExit(5000), 0) << client.errors();

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-Q", "AF44", "127.0.0.1"},
          {"-t", "0", "127.0.0.1"},
          {"-t", "256", "127.0.0.1"},
          {"-Q", "127.0.0.1"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ChildProcess bad(clientPath, args);
        EXPECT_EQ(bad.waitExit(5000), 2);
        EXPECT_NE(bad.errors().find("Try 'kovrin-ping --help'"), std::string::npos) << bad.errors();
        EXPECT_EQ(bad.output(), "");
    }
}

}  // namespace
