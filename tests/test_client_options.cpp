// kovrin-ping's units in-process: the command line read from a table of cases, and the reply
// format's reading of sequence numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PingMessage.h"
#include "PingOptions.h"

namespace {

// What parsePingOptions did with one command line.
struct Parsed {
    int status = 0;
    PingOptions options;
    std::string host;  // options.host points into the arguments, which are gone by then
    std::string out;
    std::string err;
};

std::string readAll(FILE* stream) {
    std::string text;
    rewind(stream);
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0) text.append(chunk, n);
    fclose(stream);
    return text;
}

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kovrin-ping");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Parsed parsed;
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    parsed.status =
        parsePingOptions(static_cast<int>(args.size()), argv.data(), &parsed.options, out, err);
    if (parsed.options.host != nullptr) parsed.host = parsed.options.host;
    parsed.options.host = nullptr;
    parsed.out = readAll(out);
    parsed.err = readAll(err);
    return parsed;
}

}  // namespace

// Command lines that run: each value lands in its option, the rest keep their defaults.
TEST(ClientOptions, ReadsEveryOption) {
    struct Case {
        std::vector<std::string> args;
        unsigned short port;
        long long count;
        double interval;
        int size;
        int timeout;
        bool quiet;
    };
    // clang-format off
    const Case cases[] = {
        {{"h"}, 8001, 5, 1.0, 64, 1, false},
        {{"-c", "0", "-i", "0", "-s", "100", "-W", "3600", "-q", "h", "9"}, 9, 0, 0.0, 100, 3600, true},
        {{"--count=1000000000", "--interval", ".25", "--size", "65507", "h", "65535"},
                                                     65535, 1000000000, 0.25, 65507, 1, false},
        {{"h", "1", "--timeout", "7", "--quiet"}, 1, 5, 1.0, 64, 7, true},
        {{"-i", "3600", "h"}, 8001, 5, 3600.0, 64, 1, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, -1) << p.err;
        EXPECT_EQ(p.host, "h");
        EXPECT_EQ(p.options.port, c.port);
        EXPECT_EQ(p.options.count, c.count);
        EXPECT_DOUBLE_EQ(p.options.interval, c.interval);
        EXPECT_EQ(p.options.size, c.size);
        EXPECT_EQ(p.options.timeout, c.timeout);
        EXPECT_EQ(p.options.quiet, c.quiet);
        EXPECT_EQ(p.out + p.err, "");
    }
}

// A bad command line: status 2, one message naming the mistake and the pointer to --help,
// nothing on standard output.
TEST(ClientOptions, RefusesBadCommandLines) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "kovrin-ping: missing host\n"},
        {{""}, "kovrin-ping: empty host\n"},
        {{"-c", "-1", "h"}, "kovrin-ping: bad count (0 to 1000000000): '-1'\n"},
        {{"-c", "1000000001", "h"}, "bad count"},
        {{"--count", "3x", "h"}, "bad count"},
        {{"-c", "99999999999999999999", "h"}, "bad count"},
        {{"-i", "-0.5", "h"}, "bad interval"},
        {{"-i", "nan", "h"}, "bad interval"},
        {{"-i", "inf", "h"}, "bad interval"},
        {{"-i", "3600.1", "h"}, "bad interval"},
        {{"-i", "", "h"}, "bad interval"},
        {{"-s", "63", "h"}, "kovrin-ping: bad payload size (64 to 65507 bytes): '63'\n"},
        {{"-s", "65508", "h"}, "bad payload size"},
        {{"-W", "0", "h"}, "bad reply time-out"},
        {{"-W", "3601", "h"}, "bad reply time-out"},
        {{"h", "0"}, "kovrin-ping: bad port (1 to 65535): '0'\n"},
        {{"h", "65536"}, "bad port"},
        {{"h", "+80"}, "bad port"},
        {{"h", "80", "extra"}, "kovrin-ping: too many arguments: 'extra'\n"},
        {{"--bogus", "h"}, "kovrin-ping: unknown option: '--bogus'\n"},
        {{"-x", "h"}, "unknown option"},
        {{"h", "-c"}, "kovrin-ping: option needs a value: '-c'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, PING_EXIT_USAGE);
        EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("Try 'kovrin-ping --help' for more information.\n"),
                  std::string::npos);
        EXPECT_EQ(p.out, "");
    }
}

// The help goes to standard output with status 0, whatever follows it.
TEST(ClientOptions, HelpEndsTheParse) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-h"}, {"--help", "h", "1", "2"}}) {
        Parsed p = parse(args);
        EXPECT_EQ(p.status, PING_EXIT_ALL_REPLIED);
        EXPECT_EQ(p.out.rfind("Usage: kovrin-ping [options] host [port]\n", 0), 0u);
        EXPECT_EQ(p.err, "");
    }
}

// A reply's stamp is read from its first "seq=": a number up to the largest 64-bit one (one
// that would wrap is no number), then the token and the time exactly as a request has them.
TEST(ClientMessage, ReadsTheStampBack) {
    const std::string tail = ";id=0123456789abcdef;t=00000000000003e8;";
    struct Case {
        std::string reply;
        bool found;
        uint64_t seq;
    };
    const Case cases[] = {
        {"seq=1" + tail + "abc", true, 1},
        {"SERVER RECEIVED: seq=42" + tail + "abcdef\n", true, 42},
        {"seq=18446744073709551615" + tail, true, UINT64_MAX},
        {"seq=18446744073709551616" + tail, false, 0},
        {"seq=18446744073709551617" + tail, false, 0},
        {"seq=000000000000000000000000007" + tail, true, 7},
        {"seq=" + tail, false, 0},
        {"seq=1;", false, 0},
        {"seq=1;id=0123456789ABCDEF;t=00000000000003e8;", false, 0},
        {"seq=1;id=0123456789abcde;t=00000000000003e8;", false, 0},
        {"seq=1;id=0123456789abcdef;t=00000000000003e8", false, 0},
        {"seq=1;id=0123456789abcdef;t=00000000000003e;;", false, 0},
        {"seq=12x" + tail, false, 0},
        {"sequence", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        PingStamp stamp;
        EXPECT_EQ(readReplyStamp(c.reply.data(), static_cast<int>(c.reply.size()), &stamp),
                  c.found);
        if (c.found) {
            EXPECT_EQ(stamp.seq, c.seq);
            EXPECT_EQ(stamp.token, 0x0123456789abcdefULL);
            EXPECT_EQ(stamp.sentNs, 1000u);
        }
    }
}

// What a request carries comes back whole from the longest request text, which fills the
// smallest request exactly.
TEST(ClientMessage, LongestStampFitsTheSmallestRequest) {
    char request[PING_MIN_SIZE + 1];
    fillRequest(request, PING_MIN_SIZE);
    request[PING_MIN_SIZE] = '#';
    const PingStamp sent = {UINT64_MAX, UINT64_MAX - 1, 0x00000fffffffffffULL};
    stampRequest(request, sent);
    EXPECT_EQ(request[PING_MIN_SIZE], '#');
    EXPECT_EQ(std::string(request, PING_MIN_SIZE).find('a'), std::string::npos);
    PingStamp read;
    ASSERT_TRUE(readReplyStamp(request, PING_MIN_SIZE, &read));
    EXPECT_EQ(read.seq, sent.seq);
    EXPECT_EQ(read.token, sent.token);
    EXPECT_EQ(read.sentNs, sent.sentNs);
}
