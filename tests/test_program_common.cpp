// The programs' shared helpers in-process: the JSON writer's exact output, whole numbers read
// from the command line, the usage error's two lines and the configuration-file reader.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "JsonWriter.h"
#include "ProgramCommon.h"

namespace {

// What write() wrote to a memory stream.
std::string written(const std::function<void(FILE*)>& write) {
    char* data = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&data, &size);
    if (out == nullptr) return "<no stream>";
    write(out);
    fclose(out);
    std::string text(data, size);
    free(data);
    return text;
}

TEST(ProgramJson, StringsAreQuotedAndEscaped) {
    struct Case {
        const char* text;
        const char* json;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"127.0.0.1%lo", R"("127.0.0.1%lo")"},
        {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
        {"\x01\t\n\r\x1b\x1f", R"("\u0001\u0009\u000a\u000d\u001b\u001f")"},
        {"space ~ del\x7f", R"("space ~ del\u007f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff\xfe", R"("\ufffd\ufffd")"},
        {"overlong \xc0\xaf \xe0\x80\xaf", R"("overlong \ufffd\ufffd \ufffd\ufffd\ufffd")"},
        {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
        {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
        {"lone continuation \x80", R"("lone continuation \ufffd")"},
        {"above U+10FFFF \xf4\x90\x80\x80", R"("above U+10FFFF \ufffd\ufffd\ufffd\ufffd")"},
        {"highest \xf4\x8f\xbf\xbf", "\"highest \xf4\x8f\xbf\xbf\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(written([&](FILE* out) { kovrin_programs::writeJsonString(out, c.text); }),
                  c.json);
    }
}

TEST(ProgramJson, NumbersThatAreNotFiniteAreNull) {
    struct Case {
        double value;
        const char* json;
    };
    const Case cases[] = {
        {1.25, "1.250"},
        {-0.5, "-0.500"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(
            written([&](FILE* out) { kovrin_programs::writeJsonNumber(out, c.value, "%.3f"); }),
            c.json);
    }
}

TEST(ProgramOptions, WholeNumbersAreDigitsWithinTheirRange) {
    struct Case {
        const char* text;
        bool read;
        long long value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"65535", true, 65535},
        {"007", true, 7},
        {"65536", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1x", false, 0},
        {"0x10", false, 0},
        {"1e3", false, 0},
        {"99999999999999999999", false, 0},  // beyond long long
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        long long wide = -7;
        EXPECT_EQ(kovrin_programs::parseWhole(c.text, 0LL, 65535LL, &wide), c.read);
        EXPECT_EQ(wide, c.read ? c.value : -7);  // untouched when refused
        long narrow = -7;
        EXPECT_EQ(kovrin_programs::parseWhole(c.text, 0L, 65535L, &narrow), c.read);
        EXPECT_EQ(narrow, c.read ? c.value : -7);
    }
    long long value = 0;
    EXPECT_FALSE(kovrin_programs::parseWhole("0", 1LL, 10LL, &value));  // below the lowest
}

// A duration is seconds, or a decimal with one unit; the range applies to the seconds.
TEST(ProgramOptions, DurationsTakeOneUnit) {
    const struct {
        const char* text;
        bool read;
        double seconds;
    } cases[] = {
        {"2", true, 2},      {"0.5", true, 0.5}, {"100ms", true, 0.1}, {"250us", true, 250e-6},
        {"2s", true, 2},     {"1.5m", true, 90}, {"1h", true, 3600},   {"1h1", false, 0},
        {"ms", false, 0},    {"", false, 0},     {"1 s", false, 0},    {"-1s", false, 0},
        {"1e3ms", false, 0}, {"2sec", false, 0}, {"1ks", false, 0},    {"2h", false, 0},
        {"0.1us", false, 0}, {"1M", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        double seconds = -7;
        EXPECT_EQ(kovrin_programs::parseDuration(c.text, 1e-6, 3600, &seconds), c.read);
        if (c.read)
            EXPECT_DOUBLE_EQ(seconds, c.seconds);
        else
            EXPECT_EQ(seconds, -7);  // untouched when refused
    }
}

TEST(ProgramOptions, UsageErrorNamesTheProgramAndTheHelp) {
    int status = 0;
    EXPECT_EQ(written([&](FILE* err) {
                  status = kovrin_programs::usageError(err, "prog", "bad port", "x");
              }),
              "prog: bad port: 'x'\nTry 'prog --help' for more information.\n");
    EXPECT_EQ(status, kovrin_programs::EXIT_USAGE);
    EXPECT_EQ(written([&](FILE* err) {
                  status = kovrin_programs::usageError(err, "prog", "missing host", nullptr, 5);
              }),
              "prog: missing host\nTry 'prog --help' for more information.\n");
    EXPECT_EQ(status, 5);
}

// A configuration file is read whole only when it is a regular file within the limit: a FIFO
// nobody writes is refused at once (never waited on), a device is never read, a symbolic link
// is followed to what it names.
TEST(ConfigFile, OnlyARegularFileWithinItsLimitIsRead) {
    char folder[] = "/tmp/kovrin-config-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string file = dir + "/file", fifo = dir + "/fifo", link = dir + "/link";
    FILE* out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs("a 1\nb 2\n", out);
    fclose(out);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    const struct {
        std::string path;
        size_t limit;
        const char* result;  // the text read, or the reason after "<path>: "
        bool ok;
    } cases[] = {
        {file, 8, "a 1\nb 2\n", true},
        {link, 100, "a 1\nb 2\n", true},
        {file, 7, "larger than 7 bytes", false},
        {fifo, 100, "not a regular file", false},
        {"/dev/zero", 100, "not a regular file", false},
        {dir, 100, "not a regular file", false},
        {dir + "/none", 100, "No such file or directory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error = "stale";
        const std::string text = kovrin_programs::readConfigFile(c.path.c_str(), c.limit, &error);
        if (c.ok) {
            EXPECT_EQ(text, c.result);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error, c.path + ": " + c.result);
            EXPECT_EQ(text, "");
        }
    }
    for (const std::string& p : {file, fifo, link}) unlink(p.c_str());
    rmdir(folder);
}

// A record built value by value: keys in order, nested objects and arrays closed in turn,
// figures in their format or null, strings escaped, the version last when asked.
TEST(ProgramJson, TheWriterBuildsARecordValueByValue) {
    std::string line;
    kovrin_programs::JsonWriter json(&line);
    json.object()
        .string("type", "summary")
        .string("host", "a\"b")
        .string("none", nullptr)
        .whole("sent", uint64_t{3})
        .whole("delta", -2)
        .number("ms", 0.5, "%.3f")
        .number("rtt", NAN, "%.3f")
        .boolean("ok", true);
    json.object("rtt_ms").number("min", 1.25, "%.2f").null("max").close();
    json.array("threads").element(1).element(2).close();
    json.object("empty").close();
    json.endVersionedLine();
    EXPECT_EQ(line,
              "{\"type\":\"summary\",\"host\":\"a\\\"b\",\"none\":null,\"sent\":3,\"delta\":-2,"
              "\"ms\":0.500,\"rtt\":null,\"ok\":true,\"rtt_ms\":{\"min\":1.25,\"max\":null},"
              "\"threads\":[1,2],\"empty\":{},\"version\":1}\n");
    line.clear();
    kovrin_programs::JsonWriter open(&line);
    open.object().whole("a", 1).object("b").whole("c", 2);
    open.endLine();  // closes whatever is open
    EXPECT_EQ(line, "{\"a\":1,\"b\":{\"c\":2}}\n");
}

}  // namespace
