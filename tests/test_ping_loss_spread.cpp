// kovrin-ping's judgement of a steady loss: where in a run its requests were lost, from
// tables of runs (a rate limit, an outage, a loss too small or total, a run too short, a run
// ended with its last requests in flight), and the summary's line on a reflector's rate limit
// as a process against a real kovrin-echo with its default limit and with its limits off.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LossSpread.h"

namespace {

const uint64_t MS = 1000000;

// A run of one request a millisecond for ms milliseconds; fate(i) says what became of the
// i-th: answered, lost, or still in flight when the run ended.
enum class Fate { Answered, Lost, InFlight };

struct SpreadRun {
    LossSpread spread;
    uint64_t lost = 0, known = 0;
};

SpreadRun runOf(uint64_t ms, const std::function<Fate(uint64_t)>& fate) {
    SpreadRun run;
    for (uint64_t i = 0; i < ms; ++i) run.spread.sent(i * MS);
    for (uint64_t i = 0; i < ms; ++i) {
        const Fate f = fate(i);
        if (f == Fate::InFlight) continue;
        run.spread.settled(i * MS, f == Fate::Lost);
        ++run.known;
        if (f == Fate::Lost) ++run.lost;
    }
    return run;
}

TEST(LossSpread, TellsASteadyLossFromAStretchOfLoss) {
    const struct {
        const char* name;
        uint64_t ms;
        std::function<Fate(uint64_t)> fate;
        bool steady;
    } cases[] = {
        // A limit's bucket lasts 250 ms; then every second request is dropped.
        {"rate limit", 2000,
         [](uint64_t i) { return i >= 250 && i % 2 ? Fate::Lost : Fate::Answered; }, true},
        // A path that failed for 200 ms of 2 s: 10 % lost, in one stretch.
        {"outage", 2000,
         [](uint64_t i) { return i >= 900 && i < 1100 ? Fate::Lost : Fate::Answered; }, false},
        // Spread over the run but below 1 %.
        {"loss under 1 %", 2000,
         [](uint64_t i) { return i % 200 == 7 ? Fate::Lost : Fate::Answered; }, false},
        // Nothing answered: a reflector that is not there, not a limit.
        {"all lost", 2000, [](uint64_t) { return Fate::Lost; }, false},
        // Three parts of a millisecond: too short to judge.
        {"too short", 3, [](uint64_t i) { return i == 1 ? Fate::Lost : Fate::Answered; }, false},
        // The run ended (a deadline) with the last second in flight but for its replies,
        // which settle at once: those parts are not judged, so the loss is still steady.
        {"end in flight", 2000,
         [](uint64_t i) {
             if (i < 250 || i % 2 == 0) return Fate::Answered;
             return i < 1000 ? Fate::Lost : Fate::InFlight;
         },
         true},
    };
    for (const auto& c : cases) {
        const SpreadRun run = runOf(c.ms, c.fate);
        EXPECT_EQ(run.spread.steady(run.lost, run.known), c.steady)
            << c.name << ": " << run.spread.partsWithLoss() << " of " << run.spread.partsJudged()
            << " judged parts with a loss";
    }
}

TEST(LossSpread, ThreadsOfOneRunAddUpAndTheBusiestPartGivesTheRate) {
    // Each thread lost requests in one half of the run only; together, all through it. The
    // second also ran longer, so its parts are wider: the first is widened to match.
    const SpreadRun first =
        runOf(1000, [](uint64_t i) { return i < 500 && i % 3 == 0 ? Fate::Lost : Fate::Answered; });
    const SpreadRun second = runOf(2000, [](uint64_t i) {
        return i >= 500 && i < 1000 && i % 3 == 0 ? Fate::Lost : Fate::Answered;
    });
    EXPECT_FALSE(second.spread.steady(second.lost, second.known));
    LossSpread all = first.spread;
    all.merge(second.spread);
    EXPECT_EQ(all.partsJudged(), 16u);  // 2 s in parts of 128 ms
    EXPECT_TRUE(all.steady(first.lost + second.lost, first.known + second.known));
    // One request a millisecond in each thread: 2000 a second where both ran.
    EXPECT_NEAR(all.peakRate(), 2000, 1);
}

// A kovrin-echo on 127.0.0.1 at a port of the system's choice, with the options given.
struct Reflector {
    std::unique_ptr<ChildProcess> process;
    std::string port;
    explicit Reflector(std::vector<std::string> options) {
        for (const char* a : {"-t", "2", "-b", "127.0.0.1", "0"}) options.emplace_back(a);
        process = std::make_unique<ChildProcess>(KOVRIN_ECHO_PATH, options);
        if (!process->waitForOutput("listening port=")) return;
        const std::string& out = process->output();
        const size_t at = out.find("port=") + 5;
        port = out.substr(at, out.find(' ', at) - at);
    }
};

const char* const RATE_LIMIT_LINE = "a reflector's rate limit can look like path loss";

TEST(LossSpreadProcess, TheSummarySaysWhenALossLooksLikeAReflectorsLimit) {
    const struct {
        const char* name;
        std::vector<std::string> reflector;
        std::vector<std::string> ping;
        bool said;
    } cases[] = {
        // 5000 a second against the default 1000 a source: most lost, all through the run.
        {"the default limit", {}, {"--rate", "5000", "-w", "2"}, true},
        // STAMP: kovrin-echo's STAMP mode has the same limit, and the STAMP summary the line.
        {"stamp", {"--mode", "stamp"}, {"--stamp", "--rate", "5000", "-w", "2"}, true},
        // Two threads of 2000 a second each: their parts added into one judgement.
        {"two threads", {}, {"--threads", "2", "--rate", "4000", "-w", "2"}, true},
        // The same load with the limits off: nothing lost, nothing said.
        {"limits off",
         {"--limit", "0", "--budget", "0", "--budget-bytes", "0"},
         {"--rate", "5000", "-w", "2"},
         false},
        // A steady loss, but at 500 a second: not the default limit's doing.
        {"slower than the default limit", {"--limit", "250"}, {"--rate", "500", "-w", "3"}, false},
    };
    for (const auto& c : cases) {
        Reflector reflector(c.reflector);
        ASSERT_FALSE(reflector.port.empty()) << c.name;
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.ping.begin(), c.ping.end());
        args.insert(args.end(), {"127.0.0.1", reflector.port});
        ChildProcess ping(KOVRIN_PING_PATH, args);
        const std::optional<int> status = ping.waitExit(30000);
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(*status, 0) << c.name << ping.errors();
        const std::string& out = ping.output();
        EXPECT_EQ(out.find(RATE_LIMIT_LINE) != std::string::npos, c.said) << c.name << "\n" << out;
        if (c.said) {
            // One line, after the counts it explains.
            EXPECT_EQ(out.find(RATE_LIMIT_LINE), out.rfind(RATE_LIMIT_LINE)) << c.name;
            EXPECT_LT(out.find(" lost ("), out.find(RATE_LIMIT_LINE)) << c.name;
        }
    }
}

}  // namespace
