// kovrin-ping's units in-process: the command line read from tables of cases, the request
// and reply format, the round-trip histogram and the JSON strings of the report.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "PingCommandLine.h"
#include "PingMessage.h"
#include "PingOptions.h"
#include "PingReport.h"
#include "PingStatistics.h"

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
        parsePingOptions(static_cast<int>(args.size()), argv.data(), &parsed.options, {out, err});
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
        std::function<void(PingOptions&)> expect;  // the defaults changed as the args say
    };
    const Case cases[] = {
        // The window lets one request go every interval while each takes its whole time-out.
        {{"h"}, [](PingOptions& o) { o.window = 2; }},
        {{"-i", "0.01", "-W", "5", "h"},
         [](PingOptions& o) { o.interval = 0.01, o.timeout = 5, o.window = 501; }},
        {{"-i", "0.0001", "-W", "3600", "h"},
         [](PingOptions& o) { o.interval = 0.0001, o.timeout = 3600, o.window = PING_MAX_WINDOW; }},
        {{"-c", "0", "-i", "0", "-s", "100", "-W", "3600", "-q", "h", "9"},
         [](PingOptions& o) {
             o.count = 0, o.countGiven = true, o.interval = 0, o.size = 100, o.timeout = 3600;
             o.quiet = true, o.port = 9, o.window = 1;
         }},
        {{"--count=1000000000", "--interval", ".25", "--size", "65507", "h", "65535"},
         [](PingOptions& o) {
             o.count = 1000000000, o.countGiven = true, o.interval = 0.25, o.size = 65507;
             o.port = 65535, o.window = 5;
         }},
        {{"h", "1", "--timeout", "0.2", "--quiet"},
         [](PingOptions& o) { o.port = 1, o.timeout = 0.2, o.quiet = true, o.window = 2; }},
        {{"-W", "0.001", "-i", "3600", "h"},
         [](PingOptions& o) { o.timeout = 0.001, o.interval = 3600, o.window = 2; }},
        // Durations with a unit.
        {{"-i", "100ms", "-W", "2s", "-w", "1m", "h"},
         [](PingOptions& o) {
             o.interval = 0.1, o.timeout = 2, o.deadline = 60, o.count = 0, o.window = 21;
         }},
        // A deadline without a count runs until it; with one, the count stays.
        {{"-w", "2.5", "h"}, [](PingOptions& o) { o.deadline = 2.5, o.count = 0, o.window = 2; }},
        {{"--deadline", "1", "-c", "3", "h"},
         [](PingOptions& o) { o.deadline = 1, o.count = 3, o.countGiven = true, o.window = 2; }},
        // A rate sets the interval and, unless a window is given, the largest window.
        {{"--rate", "200", "h"},
         [](PingOptions& o) { o.rate = 200, o.interval = 0.005, o.window = PING_MAX_WINDOW; }},
        {{"--rate=0.5", "--window", "3", "h"},
         [](PingOptions& o) { o.rate = 0.5, o.interval = 2, o.window = 3, o.windowGiven = true; }},
        {{"--window=65536", "h"}, [](PingOptions& o) { o.window = 65536, o.windowGiven = true; }},
        {{"-D", "--json", "-v", "h"},
         [](PingOptions& o) {
             o.timestamps = true, o.json = true, o.verbose = true, o.window = 2;
         }},
        {{"-6", "h"}, [](PingOptions& o) { o.family = AF_INET6, o.window = 2; }},
        {{"-4", "-4", "h"}, [](PingOptions& o) { o.family = AF_INET, o.window = 2; }},
        {{"--json-lines", "--timestamp", "--verbose", "h"},
         [](PingOptions& o) {
             o.json = true, o.jsonLines = true, o.timestamps = true, o.verbose = true, o.window = 2;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Parsed p = parse(c.args);
        PingOptions want;
        c.expect(want);
        EXPECT_EQ(p.status, -1) << p.err;
        EXPECT_EQ(p.host, "h");
        EXPECT_EQ(p.options.family, want.family);
        EXPECT_EQ(p.options.port, want.port);
        EXPECT_EQ(p.options.count, want.count);
        EXPECT_EQ(p.options.countGiven, want.countGiven);
        EXPECT_DOUBLE_EQ(p.options.interval, want.interval);
        EXPECT_DOUBLE_EQ(p.options.rate, want.rate);
        EXPECT_EQ(p.options.window, want.window);
        EXPECT_EQ(p.options.windowGiven, want.windowGiven);
        EXPECT_EQ(p.options.size, want.size);
        EXPECT_DOUBLE_EQ(p.options.timeout, want.timeout);
        EXPECT_DOUBLE_EQ(p.options.deadline, want.deadline);
        EXPECT_EQ(p.options.quiet, want.quiet);
        EXPECT_EQ(p.options.timestamps, want.timestamps);
        EXPECT_EQ(p.options.json, want.json);
        EXPECT_EQ(p.options.jsonLines, want.jsonLines);
        EXPECT_EQ(p.options.verbose, want.verbose);
        EXPECT_EQ(p.out + p.err, "");
    }
}

// The clock of the round trips and the socket's buffer sizes.
TEST(ClientOptions, ReadsTheClockAndTheBuffers) {
    Parsed p = parse({"h"});
    EXPECT_EQ(p.options.clock, PingClock::Kernel);
    EXPECT_FALSE(p.options.clockGiven);
    EXPECT_EQ(p.options.receiveBuffer, 0);
    for (const auto& c :
         {std::make_pair("user", PingClock::User), std::make_pair("kernel", PingClock::Kernel),
          std::make_pair("hardware", PingClock::Hardware)}) {
        p = parse({"--timestamps", c.first, "--recv-buffer", "4096", "--send-buffer=1", "h"});
        EXPECT_EQ(p.status, -1) << p.err;
        EXPECT_EQ(p.options.clock, c.second);
        EXPECT_TRUE(p.options.clockGiven);
        EXPECT_EQ(p.options.receiveBuffer, 4096);
        EXPECT_EQ(p.options.sendBuffer, 1);
    }
}

// Where a host operand's host and port lie, for kovrin-ping and its agent alike.
TEST(ClientOptions, FindsTheHostAndThePort) {
    struct Case {
        const char* text;
        HostPortText::Result result;
        size_t hostLength;
        const char* port;  // null: none given
    } cases[] = {
        {"h", HostPortText::ok, 1, nullptr},
        {"h:9", HostPortText::ok, 1, "9"},
        {"h:", HostPortText::ok, 1, ""},
        {"::1", HostPortText::ok, 3, nullptr},
        {"[::1]", HostPortText::ok, 5, nullptr},
        {"[::1]:7", HostPortText::ok, 5, "7"},
        {"[::1]9", HostPortText::textAfterBracket, 6, nullptr},
        {"[::1", HostPortText::noCloseBracket, 4, nullptr},
    };
    for (const Case& c : cases) {
        const HostPortText found = findHostPort(c.text);
        EXPECT_EQ(found.result, c.result) << c.text;
        if (c.result != HostPortText::ok) continue;
        EXPECT_EQ(found.hostLength, c.hostLength) << c.text;
        EXPECT_STREQ(found.port == nullptr ? "(none)" : found.port,
                     c.port == nullptr ? "(none)" : c.port)
            << c.text;
    }
}

// The port after the host, as host:port or [v6]:port; IPv6 text alone keeps its colons; a
// port given twice, or one that is not a port, is refused with a word on how to give it.
TEST(ClientOptions, ReadsThePortAfterTheHost) {
    struct Case {
        std::vector<std::string> args;
        std::string host;
        unsigned port;
    };
    const Case cases[] = {
        {{"h:9"}, "h", 9},
        {{"192.0.2.1:65535"}, "192.0.2.1", 65535},
        {{"[::1]:7"}, "[::1]", 7},
        {{"[fe80::1%lo]"}, "[fe80::1%lo]", PING_DEFAULT_PORT},
        {{"::1"}, "::1", PING_DEFAULT_PORT},
        {{"2001:db8::1", "9"}, "2001:db8::1", 9},
        {{"-p", "9", "h"}, "h", 9},
        {{"--port=9", "::1"}, "::1", 9},
        {{"--stamp", "-p", "9", "h"}, "h", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, -1) << p.err;
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.options.port, c.port);
    }
    struct Bad {
        std::vector<std::string> args;
        std::string message;
    };
    const char hint[] = "(give the port as host:port, [v6]:port or host port)\n";
    const Bad bad[] = {
        {{"h:"}, std::string("kovrin-ping: bad port (1 to 65535): '' ") + hint},
        {{"h:0"}, std::string("kovrin-ping: bad port (1 to 65535): '0' ") + hint},
        {{"[::1]:x"}, std::string("kovrin-ping: bad port (1 to 65535): 'x' ") + hint},
        {{"[::1]9"}, std::string("kovrin-ping: text after ']': '[::1]9' ") + hint},
        {{"[::1"}, "kovrin-ping: no ']' after the IPv6 address: '[::1'\n"},
        {{"h:9", "9"}, "kovrin-ping: port given twice: '9'\n"},
        {{"-p", "9", "h", "9"}, "kovrin-ping: port given twice: '9'\n"},
        {{"-p", "9", "h:9"}, "kovrin-ping: port given twice: '-p'\n"},
        {{"-p", "0", "h"}, "kovrin-ping: bad port (1 to 65535): '0'\n"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(::testing::PrintToString(b.args));
        Parsed p = parse(b.args);
        EXPECT_EQ(p.status, PING_EXIT_ERROR);
        EXPECT_EQ(p.err.rfind(b.message, 0), 0u) << p.err;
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
        {{"-i", "1e3", "h"}, "bad interval"},
        {{"-i", "0x10", "h"}, "bad interval"},
        {{"-i", "1 ms", "h"}, "bad interval"},
        {{"-i", "2h", "h"}, "bad interval"},
        {{"-W", "500us", "h"}, "bad reply time-out"},
        {{"-W", "0", "h"}, "bad reply time-out"},
        {{"-W", "0.0009", "h"}, "bad reply time-out"},
        {{"-W", "3601", "h"}, "bad reply time-out"},
        {{"-w", "0", "h"}, "bad deadline"},
        {{"-w", "-1", "h"}, "bad deadline"},
        {{"--rate", "0", "h"}, "bad rate"},
        {{"--rate", "10000001", "h"}, "bad rate"},
        {{"--window", "0", "h"}, "bad window"},
        {{"--window", "65537", "h"}, "bad window"},
        {{"--rate", "10", "-i", "1", "h"},
         "kovrin-ping: --rate and --interval exclude each other\n"},
        {{"h", "0"}, "kovrin-ping: bad port (1 to 65535): '0'\n"},
        {{"h", "65536"}, "bad port"},
        {{"h", "+80"}, "bad port"},
        {{"h", "80", "extra"}, "kovrin-ping: too many arguments: 'extra'\n"},
        {{"--bogus", "h"}, "kovrin-ping: unknown option: '--bogus'\n"},
        {{"-x", "h"}, "unknown option"},
        {{"h", "-c"}, "kovrin-ping: option needs a value: '-c'\n"},
        {{"-4", "-6", "h"}, "kovrin-ping: -4 and -6 exclude each other\n"},
        {{"--timestamps", "wall", "h"},
         "kovrin-ping: bad clock (kernel, user or hardware): 'wall'\n"},
        {{"--recv-buffer", "0", "h"},
         "kovrin-ping: bad buffer size (1 to 1073741824 bytes): '0'\n"},
        {{"--threads", "0", "h"}, "kovrin-ping: bad thread count (1 to 256): '0'\n"},
        {{"--threads", "2", "--report-every", "1", "h"},
         "kovrin-ping: --threads and --report-every exclude each other\n"},
        {{"--send-buffer", "1073741825", "h"},
         "kovrin-ping: bad buffer size (1 to 1073741824 bytes): '1073741825'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, PING_EXIT_ERROR);
        EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("Try 'kovrin-ping --help' for more information.\n"),
                  std::string::npos);
        EXPECT_EQ(p.out, "");
    }
}

// The help and the version go to standard output with status 0, whatever follows them.
TEST(ClientOptions, HelpAndVersionEndTheParse) {
    const std::string usage = "Usage: kovrin-ping [options] host [port]\n";
    const std::string version = "kovrin-ping " KOVRIN_VERSION "\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"-h"}, usage},
        {{"--help", "h", "1", "2"}, usage},
        {{"-V"}, version},
        {{"--version", "--bogus"}, version},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, PING_EXIT_REPLIED);
        EXPECT_EQ(p.out.substr(0, c.out.size()), c.out);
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

// The percentiles of a known spread of round trips, from 100 ns to 10 s, each within the
// stated error of the exact value at its rank; count, min, max, mean and deviation exact.
TEST(ClientStatistics, PercentilesWithinTheStatedError) {
    std::vector<uint64_t> values;
    uint64_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const double exponent = 2 + static_cast<double>(x >> 11) / 9007199254740992.0 * 8;
        values.push_back(static_cast<uint64_t>(std::pow(10.0, exponent)));  // 100 ns to 10 s
    }
    auto stats = std::make_unique<RoundTripStatistics>();
    for (uint64_t v : values) stats->add(v);
    std::vector<uint64_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (uint64_t v : values) sum += static_cast<double>(v);
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (uint64_t v : values)
        squares += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);

    EXPECT_EQ(stats->count(), values.size());
    EXPECT_DOUBLE_EQ(stats->minMs(), static_cast<double>(sorted.front()) / 1e6);
    EXPECT_DOUBLE_EQ(stats->maxMs(), static_cast<double>(sorted.back()) / 1e6);
    EXPECT_NEAR(stats->meanMs(), mean / 1e6, mean / 1e6 * 1e-9);
    const double stddev = std::sqrt(squares / static_cast<double>(values.size())) / 1e6;
    EXPECT_NEAR(stats->stddevMs(), stddev, stddev * 1e-6);
    for (double percent : {0.0, 1.0, 25.0, 50.0, 90.0, 99.0, 99.9, 99.99, 100.0}) {
        SCOPED_TRACE(percent);
        size_t rank = static_cast<size_t>(std::ceil(percent / 100 * sorted.size()));
        if (rank < 1) rank = 1;
        const double exact = static_cast<double>(sorted[rank - 1]) / 1e6;
        EXPECT_NEAR(stats->percentileMs(percent), exact,
                    exact * RoundTripStatistics::PERCENTILE_ERROR_PERCENT / 100);
    }
}

// At the edges of the histogram's ranges: exact below 256 ns, the largest values kept, one
// value is every percentile, none gives zeros.
TEST(ClientStatistics, EdgesOfTheRange) {
    auto empty = std::make_unique<RoundTripStatistics>();
    EXPECT_EQ(empty->count(), 0u);
    EXPECT_EQ(empty->percentileMs(50), 0);
    EXPECT_EQ(empty->stddevMs(), 0);

    struct Case {
        std::vector<uint64_t> values;
        double percent;
        double ns;  // the percentile, exactly or within the stated error
    };
    const Case cases[] = {
        {{0}, 50, 0},
        {{0, 1, 2, 3}, 50, 1},
        {{255, 255, 1}, 100, 255},
        {{256}, 50, 256},
        {{257, 300, 1000, 5000}, 25, 257},
        {{1000000, 1000000, 1000000}, 99.9, 1000000},
        {{UINT64_MAX}, 50, static_cast<double>(UINT64_MAX)},
        {{1, UINT64_MAX / 3}, 100, static_cast<double>(UINT64_MAX / 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values));
        auto stats = std::make_unique<RoundTripStatistics>();
        for (uint64_t v : c.values) stats->add(v);
        EXPECT_NEAR(stats->percentileMs(c.percent) * 1e6, c.ns,
                    c.ns * RoundTripStatistics::PERCENTILE_ERROR_PERCENT / 100 + 1e-6);
    }
}

// JSON strings hold any bytes: a real parser reads each back as the text it was, with U+FFFD
// for each byte that is not valid UTF-8.
TEST(ClientReport, JsonStringsParseBack) {
    struct Case {
        std::string text;
        std::string parsed;  // the text a parser gives back, in UTF-8
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"", ""},
        {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
        {"tab\tline\ncr\r bell\a esc\x1b del\x7f", "tab\tline\ncr\r bell\a esc\x1b del\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
        {"above U+10FFFF \xf4\x90\x80\x80",
         "above U+10FFFF \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    char path[] = "/tmp/kovrin-json-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "w");
    for (const Case& c : cases) {
        writeJsonString(file, c.text.c_str());
        fputc('\n', file);
    }
    fclose(file);
    // Each line parsed by python3's json module and written back as hex of its UTF-8 bytes.
    ChildProcess parser("/usr/bin/python3", {"-c",
                                             "import json,sys\n"
                                             "for line in open(sys.argv[1], 'rb'):\n"
                                             "    print(json.loads(line).encode('utf-8').hex())\n",
                                             path});
    EXPECT_EQ(parser.waitExit(10000), 0) << parser.errors();
    unlink(path);
    std::vector<std::string> lines;
    size_t start = 0;
    const std::string& out = parser.output();
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]) << out << parser.errors();
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        std::string hex;
        for (unsigned char ch : cases[i].parsed) {
            char two[3];
            snprintf(two, sizeof two, "%02x", ch);
            hex += two;
        }
        EXPECT_EQ(lines[i], hex);
    }
}

// The manual page lists, under OPTIONS and AGENT, the options of the command line's table:
// every name and letter of the table in a .TP head there, and no option there that the table
// lacks.
TEST(ClientOptions, ManualPageListsTheOptionsOfTheTable) {
    std::set<std::string> table;
    for (const kovrin_ping::OptionRow& row : kovrin_ping::optionRows()) {
        if (row.name != nullptr) table.insert(std::string("--") + row.name);
        if (row.letter != 0) table.insert(std::string("-") + row.letter);
    }
    std::ifstream page(KOVRIN_PING_MAN);
    ASSERT_TRUE(page.is_open()) << KOVRIN_PING_MAN;
    std::set<std::string> listed;
    const std::regex word(R"(\\-(\\-[a-z]+(\\-[a-z]+)*|[A-Za-z0-9])\b)");
    bool inOptions = false;
    std::string previous;
    for (std::string text; std::getline(page, text); previous = text) {
        if (text.rfind(".SH ", 0) == 0) inOptions = text == ".SH OPTIONS" || text == ".SH AGENT";
        if (!inOptions || previous != ".TP" || text.rfind(".B", 0) != 0) continue;
        for (std::sregex_iterator at(text.begin(), text.end(), word), end; at != end; ++at) {
            std::string option = at->str();
            option.erase(std::remove(option.begin(), option.end(), '\\'), option.end());
            listed.insert(option);
        }
    }
    EXPECT_EQ(listed, table);
}
