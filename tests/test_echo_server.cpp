// The echo server as a real process: its start-up lines, its command line, its exit status
// and the 256-byte reply to each datagram; and one pass of its echo loop in this process.
//
// The servers run on ports of the system's choice, except the cases that bind fixed ports
// (8001, 4464, 65535): they carry the ctest label fixed_ports, hold a resource lock for them,
// and are skipped when someone else holds the port.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EchoReply.h"
#include "EchoServerProcess.h"
#include "Interrupt.h"
#include "KOVRINnet_udp_c.h"
#include "LoopbackPeer.h"

namespace {

const std::regex bannerLine(
    "KOVRIN 1\\.0 \\(JUNE 06 2006\\) \\[MICROSOFT WINDOWS THREAD VERSION\\] - \\[COMPILED "
    "[A-Z][a-z]{2} [ 123][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\]");

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines without the heartbeat, which the main thread prints whenever it likes.
std::vector<std::string> withoutHeartbeat(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if (line.rfind("main loop ", 0) != 0) kept.push_back(line);
    return kept;
}

// The reply to a datagram whose text is `text`: "SERVER RECEIVED: ", at most 238 bytes of the
// text, a line feed when the text has 237 bytes or fewer, zeros up to 256 bytes.
std::string replyQuoting(const std::string& text) {
    std::string reply = "SERVER RECEIVED: " + text.substr(0, 238);
    if (text.size() <= 237) reply += '\n';
    reply.resize(256, '\0');
    return reply;
}

// A server started on a port of the system's choice, with a client; ended by its PID when
// the test ends.
class RunningServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(echo.start()) << echo.failure();
        port = echo.port();
        server = &echo.process();
    }
    void TearDown() override {
        EXPECT_EQ(echo.stop(), "");  // sanitizer reports of the server land here
    }

    EchoServerProcess echo{FENNOW_SERVER_PATH};
    uint16_t port = 0;
    ChildProcess* server = nullptr;
    LoopbackPeer client;
};

TEST_F(RunningServer, StartUpLinesInTheirOrder) {
    // The heartbeat's first line races the echo thread's lines: it may come after them.
    ASSERT_TRUE(server->waitForOutput("main loop 0\n")) << server->output();
    std::vector<std::string> lines = linesOf(server->output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "PORT: 0");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "main loop 0"), 1);
    std::vector<std::string> rest = withoutHeartbeat(lines);
    ASSERT_EQ(rest.size(), 4u) << server->output();
    EXPECT_TRUE(std::regex_match(rest[1], bannerLine)) << rest[1];
    EXPECT_EQ(rest[2], "");
    EXPECT_EQ(rest[3], "waiting for a connection in 0");
}

struct ReplyCase {
    const char* what;
    std::string datagram;
    bool answered;
    std::string expected;  // the whole reply
};

std::string bytes(size_t count, char first) {
    std::string text(count, ' ');
    for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>(first + i % 20);
    return text;
}

// The cases run in this order on one server: a reply depends on what came before it.
std::vector<ReplyCase> replyTable() {
    std::string hello = "SERVER RECEIVED: hello\n" + std::string(233, '\0');
    std::string emptyText = "SERVER RECEIVED: \n" + std::string(238, '\0');
    std::string text237 = bytes(237, 'a'), text300 = bytes(300, 'D');
    std::string quoted237 = "SERVER RECEIVED: " + text237 + "\n" + std::string(1, '\0');
    return {
        {"hello", "hello", true, hello},
        {"empty datagram: no reply", "", false, ""},
        {"first byte zero", std::string("\0abc", 4), true, emptyText},
        {"zero inside", std::string("ab\0cd", 5), true, replyQuoting("ab")},
        {"237 bytes: whole, line feed at 254", text237, true, quoted237},
        {"238 bytes: no line feed", bytes(238, 'b'), true, replyQuoting(bytes(238, 'b'))},
        {"255 bytes: cut to 238", bytes(255, 'c'), true, replyQuoting(bytes(238, 'c'))},
        {"300 bytes: 256 taken, 238 quoted", text300, true, replyQuoting(text300.substr(0, 238))},
        {"11 bytes", "ABCDEFGHIJK", true, replyQuoting("ABCDEFGHIJK")},
        {"3 bytes after 11", "xyz", true, replyQuoting("xyz")},
        {"empty after 3", "", false, ""},
        {"1 byte", "q", true, replyQuoting("q")},
    };
}

TEST_F(RunningServer, ReplyTableByteForByte) {
    for (const ReplyCase& c : replyTable()) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(client.sendTo(port, c.datagram));
        if (!c.answered) continue;  // a reply to it would show up as the next case's
        auto reply = client.receive();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->bytes.size(), 256u);
        EXPECT_EQ(reply->bytes, c.expected);
        EXPECT_EQ(reply->fromPort, port);
    }
    EXPECT_FALSE(client.receive(300));  // nothing more came
}

TEST_F(RunningServer, EachReplyGoesToTheClientThatAsked) {
    LoopbackPeer other;
    ASSERT_NE(other.port(), client.port());
    for (int round = 0; round < 3; ++round) {
        for (LoopbackPeer* peer : {&client, &other}) {
            std::string text =
                "from " + std::to_string(peer->port()) + " #" + std::to_string(round);
            ASSERT_TRUE(peer->sendTo(port, text));
            auto reply = peer->receive();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->bytes, replyQuoting(text));
        }
    }
    EXPECT_FALSE(client.receive(200));
    EXPECT_FALSE(other.receive(0));
}

// Sends hello to port and expects the echo reply from it.
void expectEchoOn(uint16_t port) {
    LoopbackPeer client;
    ASSERT_TRUE(client.sendTo(port, "hello"));
    auto reply = client.receive();
    ASSERT_TRUE(reply) << "no reply from port " << port;
    EXPECT_EQ(reply->bytes, replyQuoting("hello"));
    EXPECT_EQ(reply->fromPort, port);
}

struct ArgumentCase {
    std::vector<std::string> args;
    std::string shown;  // in both port lines
    int bound;          // the port bound; 0: the system's choice
};

// Shown in test names and failure messages as the command line it stands for.
void PrintTo(const ArgumentCase& c, std::ostream* os) {
    *os << "FennowServerTest";
    for (const std::string& arg : c.args) *os << " '" << arg << "'";
}

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

std::string caseName(const ::testing::TestParamInfo<ArgumentCase>& info) {
    std::string name = "args";
    for (const std::string& arg : info.param.args) name += "_" + arg;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name + "_" + std::to_string(info.index);
}

TEST_P(Arguments, PortLinesShowTheNumberAndTheSocketBindsItsLow16Bits) {
    const ArgumentCase& c = GetParam();
    if (c.bound != 0 && !udpPortIsFree(static_cast<uint16_t>(c.bound)))
        GTEST_SKIP() << "port " << c.bound << " is taken on this machine";
    ChildProcess server(FENNOW_SERVER_PATH, c.args);
    ASSERT_TRUE(server.waitForOutput("waiting for a connection in " + c.shown + "\n"))
        << server.output() << server.errors();
    EXPECT_EQ(linesOf(server.output())[0], "PORT: " + c.shown);

    std::vector<uint16_t> ports = udpPortsOf(server.pid());
    ASSERT_EQ(ports.size(), 1u);
    if (c.bound != 0)
        EXPECT_EQ(ports[0], c.bound);
    else
        EXPECT_NE(ports[0], 0);
    expectEchoOn(ports[0]);
    server.kill(SIGTERM);
    EXPECT_EQ(server.errors(), "");
}

// A port argument that reads as 0: the system's choice.
INSTANTIATE_TEST_SUITE_P(CommandLine, Arguments,
                         ::testing::Values(ArgumentCase{{"abc"}, "0", 0}),  // not a number
                         caseName);

// The cases that bind fixed ports: the suite name FixedPorts gives them the ctest label
// fixed_ports and a resource lock of their own.
INSTANTIATE_TEST_SUITE_P(
    FixedPorts, Arguments,
    ::testing::Values(ArgumentCase{{}, "8001", 8001},                      // no argument
                      ArgumentCase{{"70000"}, "70000", 4464},              // beyond 16 bits
                      ArgumentCase{{"-1"}, "-1", 65535},                   // negative
                      ArgumentCase{{"99999999999"}, "2147483647", 65535},  // clamped to int
                      ArgumentCase{{"4464xyz", "8001"}, "4464", 4464}),    // atoi; 2nd ignored
    caseName);

TEST(EchoServer, ArgumentsAfterThePortAreIgnored) {
    EchoServerProcess server(FENNOW_SERVER_PATH, {"not a port", "1"});
    ASSERT_TRUE(server.start()) << server.failure();
    expectEchoOn(server.port());
    EXPECT_EQ(server.stop(), "");
}

// The fixture reports a server that exits before its ready line at once, not after its wait.
TEST(EchoServer, AnEarlyExitFailsTheStartAtOnce) {
    EchoServerProcess server("/bin/false");
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.start(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_NE(server.failure().find("exited before its ready line"), std::string::npos)
        << server.failure();
}

TEST(EchoServer, TakenPortPrintsTheBindLineAndExitsWithStatus1) {
    LoopbackPeer holder;
    std::string port = std::to_string(holder.port());
    ChildProcess server(FENNOW_SERVER_PATH, {port});
    std::optional<int> status = server.waitExit(10000);
    ASSERT_TRUE(status) << "the server did not exit: " << server.output();
    EXPECT_EQ(*status, 1);

    std::vector<std::string> lines = linesOf(server.output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "PORT: " + port);
    std::vector<std::string> rest = withoutHeartbeat(lines);
    ASSERT_EQ(rest.size(), 4u) << server.output();
    EXPECT_TRUE(std::regex_match(rest[1], bannerLine)) << rest[1];
    EXPECT_EQ(rest[2], "");
    EXPECT_EQ(rest[3], "KOVRINnet_udp_c::init: Cannot bind local address.");
    EXPECT_EQ(server.output().find("waiting for a connection"), std::string::npos);
    EXPECT_EQ(server.errors(), "");
}

// One pass of the echo loop, in this process: a datagram is answered, an empty one is not,
// and neither is a wait that a handled signal interrupts (it would quote stale bytes).
TEST(EchoLoop, AnswersDatagramsButNotAnInterruptedWait) {
    KOVRINnet_udp_c socket;
    ASSERT_EQ(socket.init(0), KOVRINnet_udp_c::OK);
    LoopbackPeer client;
    char recvline[ECHO_REPLY_SIZE] = {};
    char reply[ECHO_REPLY_SIZE];

    ASSERT_TRUE(client.sendTo(socket.getSelfPort(), "hello"));
    EXPECT_EQ(echoOnce(socket, recvline, reply), 5);
    auto first = client.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, replyQuoting("hello"));

    ASSERT_TRUE(client.sendTo(socket.getSelfPort(), ""));
    EXPECT_EQ(echoOnce(socket, recvline, reply), 0);

    int result = interruptedCall([&] { return echoOnce(socket, recvline, reply); },
                                 [&] { client.sendTo(socket.getSelfPort(), "unblock"); });
    EXPECT_EQ(result, EINTR);

    ASSERT_TRUE(client.sendTo(socket.getSelfPort(), "z"));
    EXPECT_EQ(echoOnce(socket, recvline, reply), 1);
    auto next = client.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->bytes, replyQuoting("z"));
    EXPECT_FALSE(client.receive(100));
    socket.close();
}

}  // namespace
