// kovrin-ping as an agent: its targets file read in-process, and the program as a real process
// against kovrin-echo reflectors on loopback: several targets with their own counts, the
// file re-read on SIGHUP (a bad line keeps the targets), SIGTERM's summaries and status, and
// the metrics endpoint checked by promtool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Agent.h"
#include "AgentMetrics.h"
#include "BuildFeatures.h"
#include "ChildProcess.h"
#include "FileSd.h"
#include "MetricsScrape.h"
#include "SlowReaderProcess.h"
#include "Targets.h"

namespace {

TEST(TargetLine, ReadsHostPortAndOptions) {
    TargetEntry defaults;
    defaults.port = 7;
    const struct {
        const char* line;
        bool ok;
        const char* host;
        unsigned port;
        double interval, timeout;
        int size, family;
        const char* error;  // part of the message when refused ("" for a blank line)
    } cases[] = {
        {"a.example", true, "a.example", 7, 1, 1, 64, 0, ""},
        {"  192.0.2.1 9000 -i 0.5 -W 2 -s 128  # edge", true, "192.0.2.1", 9000, 0.5, 2, 128, 0,
         ""},
        {"::1 862 -6 --interval 10", true, "::1", 862, 10, 1, 64, AF_INET6, ""},
        {"h --timeout 0.25 -4", true, "h", 7, 1, 0.25, 64, AF_INET, ""},
        {"s.example --stamp", true, "s.example", 862, 1, 1, 64, 0, ""},  // STAMP's port
        {"s.example 9000 --stamp -s 44", true, "s.example", 9000, 1, 1, 44, 0, ""},
        {"h -s 44", false, "", 0, 0, 0, 0, 0, "(44 with --stamp)"},
        {"h --stamp --key-file k", true, "h", 862, 1, 1, 112, 0, ""},  // grows to 112
        {"h --stamp --key-file k -s 100", false, "", 0, 0, 0, 0, 0, "112 bytes at least"},
        {"h --key-file k", false, "", 0, 0, 0, 0, 0, "for STAMP targets"},
        {"# only a comment", false, "", 0, 0, 0, 0, 0, ""},
        {"   ", false, "", 0, 0, 0, 0, 0, ""},
        {"h 0", false, "", 0, 0, 0, 0, 0, "port must be"},
        {"h 65536", false, "", 0, 0, 0, 0, 0, "port must be"},
        {"h -i 0", false, "", 0, 0, 0, 0, 0, "interval must be"},
        // Seconds are read as kovrin-ping reads them for one target: digits and a point.
        {"h -i 1e-1", false, "", 0, 0, 0, 0, 0, "interval must be"},
        {"h -W 0x1", false, "", 0, 0, 0, 0, 0, "time-out must be"},
        {"h -i", false, "", 0, 0, 0, 0, 0, "needs a value"},
        {"h -s 63", false, "", 0, 0, 0, 0, 0, "size must be"},
        {"h -W nan", false, "", 0, 0, 0, 0, 0, "time-out must be"},
        {"h --rate 5", false, "", 0, 0, 0, 0, 0, "unknown option"},
        {"h -4 -6", false, "", 0, 0, 0, 0, 0, "exclude"},
        {"-i 1 h", false, "", 0, 0, 0, 0, 0, "starts with its host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TargetEntry t;
        std::string error;
        EXPECT_EQ(parseTargetLine(c.line, defaults, &t, &error), c.ok);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (!c.ok) {
            if (c.error[0] == '\0') {
                EXPECT_EQ(error, "");
            }
            continue;
        }
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.interval, c.interval);
        EXPECT_EQ(t.timeout, c.timeout);
        EXPECT_EQ(t.size, c.size);
        EXPECT_EQ(t.family, c.family);
    }
}

std::string writeFile(const std::string& text) {
    char path[] = "/tmp/kovrin-targets-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path[0] = 0;
        close(fd);
    }
    return path;
}

// A line marks its target's requests and chooses their clock as the command line does for all.
TEST(TargetLine, ReadsMarkingAndClock) {
    TargetEntry t;
    std::string error;
    ASSERT_TRUE(
        parseTargetLine("h -Q AF41,ECT0 --ttl 9 --df --timestamps user", TargetEntry(), &t, &error))
        << error;
    EXPECT_EQ(t.marking.trafficClass, 0x8a);
    EXPECT_EQ(t.marking.hopLimit, 9);
    EXPECT_TRUE(t.marking.dontFragment);
    EXPECT_EQ(t.clock, PingClock::User);
    EXPECT_TRUE(t.clockGiven);
    TargetEntry plain;
    ASSERT_TRUE(parseTargetLine("h", TargetEntry(), &plain, &error));
    EXPECT_FALSE(plain == t);  // a re-read that changes the marks makes a new target
    for (const char* bad : {"h -Q EX", "h -t 0", "h --timestamps wall", "h -Q"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseTargetLine(bad, TargetEntry(), &t, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(TargetsFile, ABadLineIsNamedByNumberAndNothingIsTaken) {
    const std::string path = writeFile("a 1\n\n# c\nb 2 -i\nc 3\n");
    std::vector<TargetEntry> targets(1);
    std::string error;
    EXPECT_FALSE(readTargetsFile(path.c_str(), TargetEntry(), &targets, &error));
    EXPECT_EQ(error, path + ":4: option needs a value: '-i'");
    EXPECT_EQ(targets.size(), 1u);  // what it held
    unlink(path.c_str());
    const std::string twice = writeFile("a 1\nb 1\na 1 -i 2  # the same target\na 1 -6\n");
    EXPECT_FALSE(readTargetsFile(twice.c_str(), TargetEntry(), &targets, &error));
    EXPECT_EQ(error, twice + ":3: 'a' port 1 is listed already, at line 1");
    unlink(twice.c_str());
    EXPECT_FALSE(readTargetsFile("/nonexistent/targets", TargetEntry(), &targets, &error));
    EXPECT_EQ(error, "/nonexistent/targets: No such file or directory");
    // A file that is not a regular one is refused before anything is read from it.
    EXPECT_FALSE(readTargetsFile("/dev/zero", TargetEntry(), &targets, &error));
    EXPECT_EQ(error, "/dev/zero: not a regular file");
    // A line past the longest a target needs is refused by its number.
    const std::string longLine =
        writeFile("a 1\n" + std::string(TARGETS_LINE_MAX_BYTES + 1, 'x') + "\n");
    EXPECT_FALSE(readTargetsFile(longLine.c_str(), TargetEntry(), &targets, &error));
    EXPECT_EQ(error, longLine + ":2: the line is longer than 8192 bytes");
    unlink(longLine.c_str());
    // Each target read knows its file and line, for the messages about it.
    const std::string good = writeFile("# first\na 1\n\nb 2");
    ASSERT_TRUE(readTargetsFile(good.c_str(), TargetEntry(), &targets, &error)) << error;
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].where(), good + ":2");
    EXPECT_EQ(targets[1].where(), good + ":4");
    unlink(good.c_str());
}

// The agent's exit status is one table (kovrin-ping(1), EXIT STATUS): errors first, then a
// stop, then the replies.
TEST(AgentExitStatus, OneRuleForEveryOutcome) {
    const struct {
        size_t replied, silent, inError;
        bool stopped, outputFailed;
        int status;
    } cases[] = {
        {3, 0, 0, false, false, 0},  // every target replied
        {2, 1, 0, false, false, 1},  // some did not
        {0, 3, 0, false, false, 1},  // none did
        {0, 3, 0, true, false, 0},   // stopped by a signal
        {3, 0, 1, false, false, 2},  // a target in error
        {0, 0, 1, false, false, 2},  // alone
        {3, 0, 1, true, false, 2},   // stopped, still in error
        {3, 0, 0, true, true, 2},    // output that failed
    };
    for (const auto& c : cases) {
        AgentOutcome outcome;
        outcome.replied = c.replied;
        outcome.silent = c.silent;
        outcome.inError = c.inError;
        outcome.stopped = c.stopped;
        outcome.outputFailed = c.outputFailed;
        EXPECT_EQ(agentExitStatus(outcome), c.status)
            << c.replied << " " << c.silent << " " << c.inError << " " << c.stopped;
    }
}

// The agent is chosen by what the command line names, whatever the form of its options:
// bundled short options, values attached or apart, long options with their values or cut
// short, options after the hosts.
TEST(AgentCommandLine, BundledAndAttachedOptionsDoNotChangeTheMode) {
    const struct {
        std::vector<std::string> args;
        bool agent;
    } cases[] = {
        {{"-q", "-c", "2", "h", "9"}, false},
        {{"-qc", "2", "h", "9"}, false},
        {{"-qc2", "h", "9"}, false},
        {{"-4qc", "2", "-W1", "h", "9"}, false},
        {{"-qW", "1", "-c", "2", "h"}, false},
        {{"--count", "2", "h", "9"}, false},
        {{"--count=2", "h", "9"}, false},
        {{"-qc", "2", "h", "g"}, true},
        {{"-c", "2", "h", "g", "k"}, true},
        {{"-q", "--targets", "f"}, true},
        {{"--", "h", "g", "k"}, true},
        {{"h", "-c", "2", "9"}, false},
        {{"-c2", "--", "h", "9"}, false},
        {{"--metrics-l", "127.0.0.1:9", "h"}, true},
        {{"--targ=f"}, true},
        {{"--range", "198.18.0.0/30"}, true},
        {{"198.18.0.0/30"}, true},
        {{"--all-addresses", "h"}, true},
        {{"h", "--count=2", "g"}, true},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("kovrin-ping")};
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(isAgentCommandLine(static_cast<int>(argv.size()) - 1, argv.data()), c.agent);
    }
}

TEST(RoundTripBuckets, CountsAtOrBelowEachBound) {
    const uint64_t* bound = agentRttBoundsNs();
    EXPECT_EQ(bound[0], 16384u);
    EXPECT_EQ(bound[1], 24576u);
    EXPECT_EQ(bound[AGENT_RTT_BOUNDS - 1], uint64_t{1} << 32);
    RoundTripBuckets buckets;
    for (uint64_t ns : {uint64_t{1}, bound[0], bound[0] + 1, bound[5], uint64_t{1} << 40})
        buckets.add(ns);
    uint64_t cumulative[AGENT_RTT_BOUNDS];
    buckets.cumulative(cumulative);
    EXPECT_EQ(cumulative[0], 2u);  // 1 ns and the bound itself
    EXPECT_EQ(cumulative[1], 3u);
    EXPECT_EQ(cumulative[4], 3u);
    EXPECT_EQ(cumulative[5], 4u);
    EXPECT_EQ(cumulative[AGENT_RTT_BOUNDS - 1], 4u);  // the last is above every bound
    EXPECT_EQ(buckets.count(), 5u);
}

// A kovrin-echo on 127.0.0.1 at a port of the system's choice, with the options given.
struct Reflector {
    std::unique_ptr<ChildProcess> process;
    unsigned port = 0;
    explicit Reflector(std::vector<std::string> options = {}) {
        for (const char* a : {"-t", "1", "-b", "127.0.0.1", "0"}) options.emplace_back(a);
        process = std::make_unique<ChildProcess>(KOVRIN_ECHO_PATH, options);
        if (process->waitForOutput("listening port=")) {
            std::smatch m;
            const std::string out = process->output();
            if (std::regex_search(out, m, std::regex("port=([0-9]+)"))) port = std::stoul(m[1]);
        }
    }
};

// A UDP port on 127.0.0.1 where nothing listens: bound and released (the lock on the
// system's port pool keeps others' tests from being given it meanwhile).
unsigned silentPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// The summary lines of the JSON output: target port -> the "sent" and "received" fields.
std::map<unsigned, std::pair<int, int>> summaries(const std::string& out) {
    std::map<unsigned, std::pair<int, int>> found;
    const std::regex summary(
        R"(\{"type":"summary".*?"port":([0-9]+).*?"sent":([0-9]+),"received":([0-9]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), summary);
         it != std::sregex_iterator(); ++it)
        found[std::stoul((*it)[1])] = {std::stoi((*it)[2]), std::stoi((*it)[3])};
    return found;
}

TEST(AgentProcess, EachTargetHasItsOwnCountsAndSummary) {
    Reflector a, b;
    ASSERT_NE(a.port, 0u);
    ASSERT_NE(b.port, 0u);
    const unsigned silent = silentPort();
    ChildProcess agent(KOVRIN_PING_PATH, {"--json-lines", "-c", "4", "-i", "0.05", "-W", "0.5",
                                          "127.0.0.1:" + std::to_string(a.port),
                                          "127.0.0.1:" + std::to_string(b.port),
                                          "127.0.0.1:" + std::to_string(silent)});
    const std::optional<int> status = agent.waitExit(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << "a target never replied";
    const auto found = summaries(agent.output());
    ASSERT_EQ(found.size(), 3u) << agent.output();
    EXPECT_EQ(found.at(a.port), std::make_pair(4, 4));
    EXPECT_EQ(found.at(b.port), std::make_pair(4, 4));
    EXPECT_EQ(found.at(silent), std::make_pair(4, 0));
    // Every event names its target, so one log of many targets can be told apart.
    const std::string first = agent.output().substr(0, agent.output().find('\n'));
    EXPECT_NE(first.find("\"target\":\"127.0.0.1\""), std::string::npos) << first;
}

TEST(AgentProcess, SighupRereadsTheFileAndKeepsTargetsOnABadLine) {
    Reflector a, b;
    ASSERT_NE(a.port, 0u);
    ASSERT_NE(b.port, 0u);
    const std::string path = writeFile("127.0.0.1 " + std::to_string(a.port) + " -i 0.05\n");
    ChildProcess agent(KOVRIN_PING_PATH, {"--json", "-c", "0", "--targets", path});
    usleep(200 * 1000);
    {
        std::ofstream(path) << "127.0.0.1 " << a.port << " -i 0.05\n# b next\n127.0.0.1 " << b.port
                            << " -i fast\n";
    }
    agent.signal(SIGHUP);
    usleep(200 * 1000);
    {
        std::ofstream(path) << "127.0.0.1 " << a.port << " -i 0.05\n127.0.0.1 " << b.port
                            << " -i 0.05\n";
    }
    agent.signal(SIGHUP);
    usleep(300 * 1000);
    const int status = agent.kill(SIGTERM);
    unlink(path.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(agent.errors().find(path + ":3: interval must be 0.001 to 3600 seconds: 'fast'; "
                                         "keeping the 1 targets"),
              std::string::npos)
        << agent.errors();
    EXPECT_NE(agent.errors().find(path + " re-read: 2 targets"), std::string::npos);
    const auto found = summaries(agent.output());
    ASSERT_EQ(found.size(), 2u) << agent.output();
    // The first target kept its counts across both re-reads: more requests than the second.
    EXPECT_GT(found.at(a.port).first, found.at(b.port).first);
    EXPECT_GT(found.at(b.port).second, 0);
}

TEST(AgentProcess, EchoAndStampTargetsInOneFile) {
    Reflector echo, stamp({"--mode", "stamp", "--stateful"});
    ASSERT_NE(echo.port, 0u);
    ASSERT_NE(stamp.port, 0u);
    const std::string path = writeFile("127.0.0.1 " + std::to_string(echo.port) + "\n127.0.0.1 " +
                                       std::to_string(stamp.port) + " --stamp -s 44\n");
    ChildProcess agent(KOVRIN_PING_PATH,
                       {"--json-lines", "-c", "5", "-i", "0.05", "--targets", path});
    const std::optional<int> status = agent.waitExit(10000);
    unlink(path.c_str());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << agent.errors();
    const auto found = summaries(agent.output());
    ASSERT_EQ(found.size(), 2u) << agent.output();
    EXPECT_EQ(found.at(echo.port), std::make_pair(5, 5));
    EXPECT_EQ(found.at(stamp.port), std::make_pair(5, 5));
    // The STAMP target's replies carry the reflector's time and the one-way delays, and its
    // summary the STAMP figures; a stateful reflector numbered all five (and the first one's
    // copy: it is known to count), so nothing is lost on either way.
    std::smatch m;
    const std::string out = agent.output();
    EXPECT_TRUE(std::regex_search(
        out, m,
        std::regex(R"(\{"type":"reply","target":"127\.0\.0\.1","address":"127\.0\.0\.1","port":)" +
                   std::to_string(stamp.port) + R"(,"seq":0,.*"rtt_ms":.*"reflector_ms":)")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out, m,
        std::regex(R"(\{"type":"stamp_summary".*"replies":5,.*"inconsistent":0,)"
                   R"("reflector_numbering":"stateful","reflector_resets":0,"lost_out":0,)"
                   R"("lost_back":0,"lost_unattributed":0,"version":1\})")))
        << out;
}

// Standard output that cannot take the summaries: status 2, the line that says so, then every
// target's summary on standard error (text or JSON, the STAMP target's figures too).
TEST(AgentProcess, SummariesGoToStandardErrorWhenStandardOutputIsFull) {
    Reflector echo, stamp({"--mode", "stamp"});
    ASSERT_NE(echo.port, 0u);
    ASSERT_NE(stamp.port, 0u);
    const std::string path = writeFile("127.0.0.1 " + std::to_string(echo.port) + "\n127.0.0.1 " +
                                       std::to_string(stamp.port) + " --stamp\n");
    const std::string line = "kovrin-ping: cannot write to standard output\n";
    for (const char* form : {"--json", "-q"}) {
        SCOPED_TRACE(form);
        ChildProcess agent("/bin/sh", {"-c", R"(exec "$0" "$@" >/dev/full)", KOVRIN_PING_PATH, form,
                                       "-c", "2", "-i", "0.05", "--targets", path});
        const std::optional<int> status = agent.waitExit(10000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 2);
        const std::string err = agent.errors();
        ASSERT_EQ(err.rfind(line, 0), 0u) << err;
        if (std::string(form) == "--json") {
            const auto found = summaries(err);
            ASSERT_EQ(found.size(), 2u) << err;
            EXPECT_EQ(found.at(echo.port), std::make_pair(2, 2));
            EXPECT_EQ(found.at(stamp.port), std::make_pair(2, 2));
            EXPECT_NE(err.find(R"({"type":"stamp_summary")"), std::string::npos) << err;
        } else {
            for (unsigned port : {echo.port, stamp.port})
                EXPECT_NE(err.find("--- 127.0.0.1 port " + std::to_string(port) +
                                   " statistics ---\n2 sent, 2 received"),
                          std::string::npos)
                    << err;
            EXPECT_NE(err.find("stamp lost out/back/unattributed = "), std::string::npos) << err;
        }
    }
    unlink(path.c_str());
}

// SIGTERM while standard output is a full pipe that nobody reads still ends the agent within
// the second its output is given: status 2, and every target's summary on standard error
// after the line that says so.
TEST(AgentProcess, SigtermEndsTheRunWhileOutputIsStuck) {
    Reflector echo({"--limit", "0", "--budget", "0"}),
        stamp({"--mode", "stamp", "--limit", "0", "--budget", "0"});
    ASSERT_NE(echo.port, 0u);
    ASSERT_NE(stamp.port, 0u);
    const std::string path = writeFile("127.0.0.1 " + std::to_string(echo.port) + "\n127.0.0.1 " +
                                       std::to_string(stamp.port) + " --stamp\n");
    const std::string line = "kovrin-ping: cannot write to standard output\n";
    const struct {
        std::vector<std::string> form;
        std::string summary;
    } cases[] = {{{}, "--- 127.0.0.1 port "}, {{"--json-lines"}, R"({"type":"summary")"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.form));
        std::vector<std::string> args = c.form;
        args.insert(args.end(), {"-c", "0", "-i", "0.001", "--targets", path});
        SlowReaderProcess agent(KOVRIN_PING_PATH, args);
        ASSERT_GT(agent.pid(), 0);
        ASSERT_TRUE(agent.waitUntilOutputIsStuck()) << "the output never filled its pipe";
        const auto start = std::chrono::steady_clock::now();
        kill(agent.pid(), SIGTERM);
        EXPECT_EQ(agent.waitExit(5000, 0), 2);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        const std::string& err = agent.errors();
        ASSERT_EQ(err.rfind(line, 0), 0u) << err;
        size_t summaries = 0;
        for (size_t at = err.find(c.summary); at != std::string::npos;
             at = err.find(c.summary, at + 1))
            ++summaries;
        EXPECT_EQ(summaries, 2u) << err;
    }
    unlink(path.c_str());
}

// The agent's first figure of family in a scrape (-1 when it has none).
long long firstSample(const std::string& text, const std::string& family) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\n" + family + "(\\{[^}]*\\})? ([0-9]+)")))
        return -1;
    return std::stoll(m[2]);
}

// A standard output that nobody reads costs lines, never the probes or the endpoint: with the
// pipe full the replies still grow between two scrapes, the lines that could not be written
// are counted (metric and summary), and the summaries then go to standard error on SIGTERM.
TEST(AgentProcess, AnOutputNobodyReadsDropsLinesAndProbingGoesOn) {
    KOVRIN_NEEDS_METRICS();
    Reflector echo({"--limit", "0", "--budget", "0"});
    ASSERT_NE(echo.port, 0u);
    SlowReaderProcess agent(KOVRIN_PING_PATH,
                            {"--json-lines", "-c", "0", "-i", "0.002", "--metrics-listen",
                             "127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.port)});
    ASSERT_GT(agent.pid(), 0);
    ASSERT_TRUE(agent.waitUntilOutputIsStuck()) << "the output never filled its pipe";
    std::smatch m;
    const std::string said = agent.errorsSoFar();
    ASSERT_TRUE(std::regex_search(said, m, std::regex("/metrics \\(port ([0-9]+)\\)"))) << said;
    const auto port = static_cast<unsigned short>(std::stoul(m[1]));
    // Both pipes full (the reader's and the agent's own): lines are being dropped.
    long long dropped = 0;
    for (int i = 0; i < 250 && dropped <= 0; ++i) {
        usleep(20 * 1000);
        dropped = firstSample(scrapeMetrics(port), "kovrin_ping_output_lines_dropped_total");
    }
    ASSERT_GT(dropped, 0) << "no line was dropped, or no scrape answered";
    const long long received =
        firstSample(scrapeMetrics(port), "kovrin_ping_replies_received_total");
    long long later = received;
    for (int i = 0; i < 250 && later <= received + 20; ++i) {
        usleep(20 * 1000);
        later = firstSample(scrapeMetrics(port), "kovrin_ping_replies_received_total");
    }
    EXPECT_GT(later, received + 20) << "probing stopped with the output";
    kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.waitExit(5000, 0), 2);
    EXPECT_TRUE(std::regex_search(
        agent.errors(), m,
        std::regex(R"(\{"type":"output_summary","lines_dropped":([0-9]+),"version":1\})")))
        << agent.errors();
    EXPECT_GE(std::stoll(m.str(1).empty() ? "0" : m.str(1)), dropped);
}

TEST(AgentProcess, AuthenticatedStampTargetWithItsKeyFile) {
    KOVRIN_NEEDS_HMAC();
    const std::string key = writeFile("a shared secret\n");  // mkstemp: only its owner reads it
    Reflector stamp({"--mode", "stamp", "--key-file", key});
    ASSERT_NE(stamp.port, 0u);
    const std::string good =
        writeFile("127.0.0.1 " + std::to_string(stamp.port) + " --stamp --key-file " + key + "\n");
    ChildProcess agent(KOVRIN_PING_PATH, {"--json", "-c", "3", "-i", "0.05", "--targets", good});
    const std::optional<int> status = agent.waitExit(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << agent.errors();
    EXPECT_EQ(summaries(agent.output()).at(stamp.port), std::make_pair(3, 3)) << agent.output();
    // A key that others may read is refused: the target is in error (named by its line, its
    // summary says why) and the run ends at once with status 2.
    chmod(key.c_str(), 0644);
    ChildProcess refused(KOVRIN_PING_PATH, {"-c", "3", "--targets", good});
    const std::optional<int> refusedStatus = refused.waitExit(5000);
    ASSERT_TRUE(refusedStatus.has_value());
    EXPECT_EQ(*refusedStatus, 2);
    const std::string why = key + ": the key file may be read or written by group or others";
    EXPECT_NE(refused.errors().find(good + ":1: " + why), std::string::npos) << refused.errors();
    EXPECT_NE(refused.output().find("not probed: " + why), std::string::npos) << refused.output();
    unlink(good.c_str());
    unlink(key.c_str());
}

// A target in error is tried again (--retry S): a key file made private after the start lets
// the target start probing, with a line that says so, and the run is then no longer in error.
TEST(AgentProcess, ATargetInErrorIsTriedAgainAndProbesOnceItCan) {
    KOVRIN_NEEDS_HMAC();
    const std::string key = writeFile("a shared secret\n");
    Reflector stamp({"--mode", "stamp", "--key-file", key});
    ASSERT_NE(stamp.port, 0u);
    chmod(key.c_str(), 0644);
    const std::string path =
        writeFile("127.0.0.1 " + std::to_string(stamp.port) + " --stamp --key-file " + key + "\n");
    ChildProcess agent(KOVRIN_PING_PATH, {"--json-lines", "-c", "0", "-i", "0.05", "--retry", "0.2",
                                          "--targets", path});
    usleep(300 * 1000);  // a try or two that fail, said once
    chmod(key.c_str(), 0600);
    EXPECT_TRUE(agent.waitForOutput(R"({"type":"reply")", 10000)) << agent.errors();
    const int status = agent.kill(SIGTERM);
    unlink(path.c_str());
    unlink(key.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << agent.errors();
    const std::string& err = agent.errors();
    const std::string refused = path + ":1: " + key + ": the key file may be read";
    EXPECT_EQ(err.find(refused), err.rfind(refused)) << err;
    EXPECT_NE(err.find(path + ":1: '127.0.0.1' port " + std::to_string(stamp.port) +
                       " is probed from now on"),
              std::string::npos)
        << err;
}

// Every echo target's round trips are on the kernel's send and receive stamps unless the user
// clock is asked; a STAMP target takes its T1 and T4 from them too, and refuses another clock
// with a line that names it, as every target refuses the hardware clock.
TEST(AgentProcess, EchoTargetsMeasureWithTheKernelsStamps) {
    Reflector echo, stamp({"--mode", "stamp"});
    ASSERT_NE(echo.port, 0u);
    ASSERT_NE(stamp.port, 0u);
    const std::string echoTarget = "127.0.0.1:" + std::to_string(echo.port);
    const std::string stampTarget = "127.0.0.1:" + std::to_string(stamp.port);
    const std::string both = writeFile("127.0.0.1 " + std::to_string(echo.port) + "\n127.0.0.1 " +
                                       std::to_string(stamp.port) + " --stamp\n");
    const struct {
        std::vector<std::string> args;
        const char* clock;  // the echo target's summary's clock; null: the run is refused
        const char* says;
    } cases[] = {
        {{"--targets", both}, "kernel", ""},
        {{"--timestamps", "kernel", echoTarget, echoTarget}, "kernel", ""},
        {{"--timestamps", "user", echoTarget, echoTarget}, "user", ""},
        {{"--timestamps", "hardware", echoTarget, stampTarget},
         nullptr,
         "'127.0.0.1': --timestamps hardware:"},
        {{"--stamp", "--timestamps", "user", stampTarget, stampTarget},
         nullptr,
         "'127.0.0.1': --timestamps: a STAMP target takes the kernel's receive stamps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {"--json", "-c", "3", "-i", "0.02", "-W", "0.5"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess agent(KOVRIN_PING_PATH, args);
        const std::optional<int> status = agent.waitExit(10000);
        ASSERT_TRUE(status.has_value());
        const std::string& out = agent.output();
        EXPECT_NE(agent.errors().find(c.says), std::string::npos) << agent.errors();
        if (c.clock == nullptr) {
            EXPECT_EQ(*status, 2);
            continue;
        }
        // The echo target's summary, and the STAMP target's where the run has one (its T1 the
        // kernel's send stamp, its T4 the receive stamp).
        for (unsigned port : {echo.port, stamp.port}) {
            if (port == stamp.port &&
                out.find(":" + std::to_string(port) + ",") == std::string::npos)
                continue;
            SCOPED_TRACE(port == echo.port ? "echo target" : "STAMP target");
            std::smatch m;
            const std::regex summary(
                R"(\{"type":"summary".*?"port":)" + std::to_string(port) +
                R"re(,.*?"sent":3,"received":3,.*?"clock":"([a-z]+)",)re"
                R"re("kernel_send_times":([0-9]+),"kernel_receive_times":([0-9]+))re");
            ASSERT_TRUE(std::regex_search(out, m, summary)) << out;
            EXPECT_EQ(m[1], c.clock);
            const std::string stamped = std::string(c.clock) == "kernel" ? "3" : "0";
            EXPECT_EQ(m[2], stamped);
            EXPECT_EQ(m[3], stamped);
        }
    }
    unlink(both.c_str());
}

TEST(AgentProcess, BadCommandLinesAndFilesExit2) {
    const std::string bad = writeFile("h 1\nh 2 --bogus\n");
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--targets", "/nonexistent/targets"}, "/nonexistent/targets: No such file"},
        {{"--targets", bad}, ":2: unknown option: '--bogus'"},
        {{"--metrics-listen", "localhost:9100", "h"}, "ADDRESS:PORT"},
        {{"a", "b", "--rate", "5"}, "unknown option"},
        {{"a", "[::1"}, "host:port"},
        {{"a", "b", "--retry", "0"}, "retry must be 0.1 to 3600 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        ChildProcess agent(KOVRIN_PING_PATH, c.args);
        const std::optional<int> status = agent.waitExit(5000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 2);
        EXPECT_NE(agent.errors().find(c.says), std::string::npos) << agent.errors();
        EXPECT_EQ(agent.output(), "");
    }
    unlink(bad.c_str());
}

// A name no resolver can look up without a query leaving the machine: its first label is
// longer than DNS allows (63 bytes), so the look-up fails here.
const std::string unresolvable = std::string(70, 'x') + ".invalid";

// Targets are told apart by their resolved address and port, not their text; a target that
// cannot be resolved is a target in error, named by its line, with its summary, and status 2.
TEST(AgentProcess, TargetsAreTheirAddressesAndOneInErrorMakesStatus2) {
    Reflector echo;
    ASSERT_NE(echo.port, 0u);
    const std::string port = std::to_string(echo.port);
    const struct {
        std::string file;
        int status;
        std::string says;     // on standard error, after the file's name
        std::string summary;  // a part of the output ("": none)
    } cases[] = {
        {"127.0.0.1 " + port + "\nlocalhost " + port + " -4\n", 2,
         ":2: 'localhost' port " + port + " is 127.0.0.1 port " + port +
             ", as '127.0.0.1' at line 1",
         ""},
        {"127.0.0.1 " + port + "\n# mapped\n::ffff:127.0.0.1 " + port + "\n", 2,
         ":3: '::ffff:127.0.0.1' port " + port + " is 127.0.0.1 port " + port +
             ", as '127.0.0.1' at line 1",
         ""},
        {"127.0.0.1 " + port + "\n" + unresolvable + " " + port + "\n", 2,
         ":2: cannot resolve '" + unresolvable + "'",
         R"("error":"cannot resolve ')" + unresolvable},
        {unresolvable + "\n", 2, ":1: cannot resolve '" + unresolvable + "'",
         R"("sent":0,"received":0,"version":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = writeFile(c.file);
        ChildProcess agent(KOVRIN_PING_PATH,
                           {"--json", "-c", "2", "-i", "0.05", "--targets", path});
        const std::optional<int> status = agent.waitExit(10000);
        unlink(path.c_str());
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, c.status);
        EXPECT_NE(agent.errors().find(path + c.says), std::string::npos) << agent.errors();
        if (c.summary.empty())
            EXPECT_EQ(agent.output(), "");
        else
            EXPECT_NE(agent.output().find(c.summary), std::string::npos) << agent.output();
    }
}

// The metrics port of the system's choice, as the agent tells it on standard error; 0 when
// it does not within 5 s.
unsigned metricsPort(ChildProcess& agent) {
    for (int i = 0; i < 50; ++i) {
        agent.waitForOutput("never", 100);
        std::smatch m;
        const std::string errors = agent.errors();
        if (std::regex_search(errors, m, std::regex("/metrics \\(port ([0-9]+)\\)")))
            return std::stoul(m[1]);
    }
    return 0;
}

TEST(AgentProcess, MetricsFollowTheTargetsAndPassPromtool) {
    KOVRIN_NEEDS_METRICS();
    Reflector a;
    ASSERT_NE(a.port, 0u);
    ChildProcess agent(KOVRIN_PING_PATH,
                       {"-q", "-c", "0", "-i", "0.05", "--retry", "0.1", "--metrics-listen",
                        "127.0.0.1:0", "127.0.0.1:" + std::to_string(a.port),
                        "127.0.0.1:" + std::to_string(silentPort()), unresolvable + ":7"});
    const unsigned port = metricsPort(agent);
    ASSERT_NE(port, 0u) << agent.errors();
    usleep(400 * 1000);
    const std::string text = scrapeMetrics(static_cast<unsigned short>(port));
    // Without --source, the series are the host's: its name is the source label.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string labels = R"({source=")" + std::string(host) +
                               R"(",target="127.0.0.1",address="127.0.0.1",port=")" +
                               std::to_string(a.port) + R"(",family="ipv4",mode="echo"})";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m,
        std::regex("kovrin_ping_replies_received_total" +
                   std::regex_replace(labels, std::regex("[{}.]"), "\\$&") + " ([0-9]+)")))
        << text;
    EXPECT_GT(std::stoi(m[1]), 3);
    EXPECT_NE(text.find("kovrin_ping_round_trip_seconds_bucket{source=\"" + std::string(host) +
                        "\",target=\"127.0.0.1\""),
              std::string::npos);
    EXPECT_NE(text.find("kovrin_ping_targets{source=\"" + std::string(host) + "\"} 3\n"),
              std::string::npos);
    // The target in error has its series too: down, and why.
    const std::string failed = R"({source=")" + std::string(host) + R"(",target=")" + unresolvable +
                               R"(",address="",port="7",family="",mode="echo"})";
    EXPECT_NE(text.find("kovrin_ping_target_up" + failed + " 0\n"), std::string::npos) << text;
    // Tried again every 0.1 s (--retry), each failed look-up counted.
    const std::regex failures("kovrin_ping_resolve_failures_total" +
                              std::regex_replace(failed, std::regex("[{}.]"), "\\$&") +
                              " ([0-9]+)");
    int tries = 0;
    for (int i = 0; i < 100 && tries < 2; ++i) {
        const std::string now = scrapeMetrics(static_cast<unsigned short>(port));
        std::smatch found;
        if (std::regex_search(now, found, failures)) tries = std::stoi(found[1]);
        if (tries < 2) usleep(50 * 1000);
    }
    EXPECT_GE(tries, 2) << text;
    EXPECT_NE(text.find("kovrin_ping_target_up" + labels + " 1\n"), std::string::npos);
    if (havePromtool()) {
        std::string said;
        EXPECT_EQ(promtoolCheck(text, &said), 0) << said;
        EXPECT_EQ(said, "");
    }
    const int status = agent.kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "a target in error";
}

// A file_sd file watched: its group labels on the target's series, a target added by a file
// renamed over the old one probed without a signal, a file that does not parse keeping the
// targets (its line and column on standard error, the failure in a metric), and a target
// removed ending with its summary, its series gone.
TEST(AgentProcess, FileSdTargetsAreWatchedAndCarryTheirGroupLabels) {
    KOVRIN_NEEDS_METRICS();
    if (!fileSdReadsJson()) GTEST_SKIP() << "needs nlohmann-json (Debian: nlohmann-json3-dev)";
    Reflector a, b;
    ASSERT_NE(a.port, 0u);
    ASSERT_NE(b.port, 0u);
    char directory[] = "/tmp/kovrin-fleet-sd-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/fleet.json";
    const auto replace = [&](const std::string& text) {
        const std::string next = std::string(directory) + "/.next";
        std::ofstream(next) << text;
        ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
    };
    const std::string groupA = R"({"targets": ["127.0.0.1:)" + std::to_string(a.port) +
                               R"("], "labels": {"rack": "r1", "__kovrin_interval": "0.05"}})";
    const std::string groupB = R"({"targets": ["127.0.0.1:)" + std::to_string(b.port) +
                               R"("], "labels": {"rack": "r2", "__kovrin_interval": "0.05"}})";
    replace("[" + groupA + "]");
    ChildProcess agent(KOVRIN_PING_PATH, {"--json", "-c", "0", "--source", "node-1",
                                          "--metrics-listen", "127.0.0.1:0", "--targets", path});
    const unsigned port = metricsPort(agent);
    ASSERT_NE(port, 0u) << agent.errors();
    const std::string seriesB = R"(kovrin_ping_replies_received_total{source="node-1",)"
                                R"(target="127.0.0.1",address="127.0.0.1",port=")" +
                                std::to_string(b.port) +
                                R"(",family="ipv4",mode="echo",rack="r2"})";
    // Waits (10 s at most, the bound a fleet is promised) until the scrape holds what or,
    // with present false, no longer holds it.
    const auto scrapeUntil = [&](const std::string& what, bool present) {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            text = scrapeMetrics(static_cast<unsigned short>(port));
            if ((text.find(what) != std::string::npos) == present) return text;
            usleep(100 * 1000);
        }
        ADD_FAILURE() << (present ? "not in the scrape: " : "still in the scrape: ") << what << "\n"
                      << text;
        return text;
    };
    scrapeUntil(R"(port=")" + std::to_string(a.port) + R"(",family="ipv4",mode="echo",rack="r1"})",
                true);
    replace("[" + groupA + ",\n" + groupB + "]");
    scrapeUntil(seriesB, true);
    replace("[" + groupA + ",\n" + groupB + ",]");
    scrapeUntil("kovrin_ping_targets_file_ok{source=\"node-1\"} 0", true);
    replace("[" + groupA + "]");
    scrapeUntil(seriesB, false);
    const int status = agent.kill(SIGTERM);
    unlink(path.c_str());
    rmdir(directory);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(agent.errors().find(path + ":2:"), std::string::npos) << agent.errors();
    EXPECT_NE(agent.errors().find("; keeping the 2 targets"), std::string::npos);
    // The removed target said how it went when it went, and the other at the end.
    const auto found = summaries(agent.output());
    ASSERT_EQ(found.size(), 2u) << agent.output();
    EXPECT_GT(found.at(b.port).second, 0);
}

}  // namespace

// A build without a feature refuses the options that need it when the program starts, on one
// line that names the package it lacks, and sends nothing (a line of a targets file that asks
// for it is a target in error, with its summary). In a build with both features there is
// nothing to refuse.
TEST(FeatureRefusal, OptionsOfAFeatureThisBuildLacks) {
    if (haveMetricsEndpoint() && haveHmac()) GTEST_SKIP() << "this build has every feature";
    const std::string key = writeFile("a shared secret\n");
    const std::string targets = writeFile("127.0.0.1 9 --stamp --key-file " + key + "\n");
    const struct {
        bool lacking;
        const char* program;
        std::vector<std::string> args;
        int status;
        const char* says;
        size_t lines;
        const char* output = "";  // what standard output holds ("": nothing)
    } cases[] = {
        {!haveMetricsEndpoint(),
         KOVRIN_PING_PATH,
         {"--metrics-listen", "127.0.0.1:0", "127.0.0.1:9"},
         2,
         "prometheus-cpp",
         1},
        {!haveMetricsEndpoint(),
         KOVRIN_ECHO_PATH,
         {"--metrics-listen", "127.0.0.1:0", "0"},
         1,
         "prometheus-cpp",
         1},
        {!haveHmac(),
         KOVRIN_PING_PATH,
         {"--stamp", "--key-file", key, "127.0.0.1", "9"},
         2,
         "libcrypto",
         1},
        {!haveHmac(),
         KOVRIN_ECHO_PATH,
         {"--mode", "stamp", "--key-file", key, "0"},
         1,
         "libcrypto",
         1},
        {!haveHmac(),
         KOVRIN_PING_PATH,
         {"-c", "1", "--targets", targets},
         2,
         "libcrypto",
         1,
         "not probed: "},
    };
    for (const auto& c : cases) {
        if (!c.lacking) continue;
        SCOPED_TRACE(std::string(c.program) + " " + c.args[0] + " " + c.args[1]);
        ChildProcess program(c.program, c.args);
        const std::optional<int> status = program.waitExit(5000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, c.status);
        const std::string errors = program.errors();
        EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
        EXPECT_EQ(static_cast<size_t>(std::count(errors.begin(), errors.end(), '\n')), c.lines)
            << errors;
        if (*c.output == '\0')
            EXPECT_EQ(program.output(), "");
        else
            EXPECT_NE(program.output().find(c.output), std::string::npos) << program.output();
    }
    unlink(targets.c_str());
    unlink(key.c_str());
}

// The files an operator starts from (programs/examples), as they are installed: the agent's
// targets file probes this host's reflector, and each example line in it, uncommented, is a
// good line too; the Prometheus configuration passes promtool.
TEST(ShippedExamples, TargetsFileAndItsExampleLinesParse) {
    const std::string shipped = std::string(KOVRIN_EXAMPLES_DIR) + "/targets";
    std::vector<TargetEntry> targets;
    std::string error;
    ASSERT_TRUE(readTargetsFile(shipped.c_str(), TargetEntry(), &targets, &error)) << error;
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].host, "127.0.0.1");
    EXPECT_EQ(targets[0].port, 7) << "kovrin-echo.service's port";
    std::ifstream in(shipped);
    std::string uncommented, line;
    size_t examples = 0;
    while (std::getline(in, line))
        if (line.size() > 1 && line[0] == '#' && line[1] != ' ' && line[1] != '#') {
            uncommented += line.substr(1) + "\n";
            ++examples;
        }
    EXPECT_GE(examples, 4u);
    const std::string path = writeFile(uncommented);
    ASSERT_TRUE(readTargetsFile(path.c_str(), TargetEntry(), &targets, &error)) << error;
    EXPECT_EQ(targets.size(), examples);
    EXPECT_TRUE(targets.back().stamp && !targets.back().keyFile.empty());
    unlink(path.c_str());
}

TEST(ShippedExamples, PrometheusConfigurationPassesPromtool) {
    if (!havePromtool()) GTEST_SKIP() << "needs promtool (Debian: prometheus)";
    // The rules where the package installs them are the tree's, here.
    std::ifstream in(std::string(KOVRIN_EXAMPLES_DIR) + "/prometheus.yml");
    const std::string shipped((std::istreambuf_iterator<char>(in)), {});
    const std::string installed = "/usr/share/kovrin/prometheus/";
    ASSERT_NE(shipped.find(installed + "kovrin-rules.yml"), std::string::npos);
    std::string config = shipped;
    config.replace(config.find(installed), installed.size(), KOVRIN_RULES_DIR "/");
    char path[] = "/tmp/kovrin-prometheus-XXXXXX.yml";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, config.data(), config.size()), static_cast<ssize_t>(config.size()));
    close(fd);
    const std::string command = std::string("promtool check config ") + path + " 2>&1";
    FILE* said = popen(command.c_str(), "r");
    ASSERT_NE(said, nullptr);
    std::string text;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, said) != nullptr) text += buffer;
    EXPECT_EQ(pclose(said), 0) << text;
    EXPECT_NE(text.find("SUCCESS: 1 rule files found"), std::string::npos) << text;
    unlink(path);
}
