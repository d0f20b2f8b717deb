// The agent's file_sd targets read in-process: groups, their labels and per-target options in
// JSON and YAML, every refusal with its file, group or line and column, the bounded read,
// several files named by a glob, and address ranges as one target per address.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "FileSd.h"
#include "TargetExpand.h"
#include "TargetFiles.h"

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

TEST(FileSd, GroupsGiveTargetsTheirLabelsAndOptions) {
    const char* json = R"([
  {"targets": ["10.0.0.1:7", "10.0.0.2"], "labels": {"rack": "r2", "dc": "east",
   "__meta_x": "dropped", "__kovrin_interval": "0.25", "__kovrin_size": "100"}},
  {"targets": ["[2001:db8::1]:862", "h.example"],
   "labels": {"__kovrin_mode": "stamp", "__kovrin_family": "6", "__kovrin_timeout": "2s"}},
  {"targets": []}
])";
    const char* yaml = R"(# the same groups in YAML
- targets: ["10.0.0.1:7", 10.0.0.2]
  labels: {rack: r2, dc: east, __meta_x: dropped, __kovrin_interval: "0.25",
           __kovrin_size: "100"}
- targets:
    - "[2001:db8::1]:862"
    - h.example
  labels:
    __kovrin_mode: stamp
    __kovrin_family: "6"
    __kovrin_timeout: 2s
- targets: []
)";
    TargetEntry defaults;
    defaults.port = 9000;
    for (const auto& [text, format] :
         {std::make_pair(json, FileSdFormat::json), std::make_pair(yaml, FileSdFormat::yaml)}) {
        if (format == FileSdFormat::json && !fileSdReadsJson()) continue;
        if (format == FileSdFormat::yaml && !fileSdReadsYaml()) continue;
        std::vector<TargetEntry> t;
        std::string error;
        ASSERT_TRUE(parseFileSd(text, format, "f", defaults, &t, &error)) << error;
        ASSERT_EQ(t.size(), 4u);
        EXPECT_EQ(t[0].host, "10.0.0.1");
        EXPECT_EQ(t[0].port, 7);
        EXPECT_EQ(t[1].port, 9000) << "a target without a port takes the default";
        EXPECT_DOUBLE_EQ(t[1].interval, 0.25);
        EXPECT_EQ(t[1].size, 100);
        // Exported: the group's own labels, sorted; the reserved ones are not.
        EXPECT_EQ(t[0].labels, (Labels{{"dc", "east"}, {"rack", "r2"}}));
        EXPECT_EQ(t[2].host, "2001:db8::1");
        EXPECT_EQ(t[2].port, 862);
        EXPECT_TRUE(t[3].stamp);
        EXPECT_EQ(t[3].port, STAMP_PORT) << "a STAMP target without a port: 862";
        EXPECT_EQ(t[3].family, AF_INET6);
        EXPECT_DOUBLE_EQ(t[3].timeout, 2.0);
        EXPECT_TRUE(t[3].labels.empty());
    }
}

TEST(FileSd, RefusalsNameTheFileTheGroupAndTheMistake) {
    const struct {
        const char* text;
        const char* error;  // what the message holds after "f"
    } cases[] = {
        {"[{\"targets\": [\"a:1\"]},\n {\"targets\": [\"b:1\", \"a:1\"]}]",
         ": group 2: target 'a:1' is listed already, in group 1"},
        {R"([{"targets": ["a:1"], "labels": {"source": "x"}}])",
         ": group 1: label 'source' is one of the agent's own"},
        {R"([{"targets": ["a:1"], "labels": {"le": "x"}}])",
         ": group 1: label 'le' is one of the agent's own"},
        {R"([{"targets": ["a:1"], "labels": {"9rack": "x"}}])",
         ": group 1: label name '9rack' is not [a-zA-Z_][a-zA-Z0-9_]*"},
        {R"([{"targets": ["a:1"], "labels": {"rack-id": "x"}}])",
         ": group 1: label name 'rack-id' is not [a-zA-Z_][a-zA-Z0-9_]*"},
        {R"([{"targets": ["a:1"], "labels": {"__kovrin_intervl": "1"}}])",
         ": group 1: unknown label '__kovrin_intervl'"},
        {R"([{"targets": ["a:1"], "labels": {"__kovrin_mode": "icmp"}}])",
         ": group 1: label '__kovrin_mode' is echo or stamp, not 'icmp'"},
        {R"([{"targets": ["a:1"], "labels": {"__kovrin_interval": "1 --stamp"}}])",
         ": group 1: label '__kovrin_interval' needs one word, not '1 --stamp'"},
        {R"([{"targets": ["a:1"], "labels": {"__kovrin_interval": "0"}}])",
         ": group 1: target 'a:1': interval must be 0.001 to 3600 seconds: '0'"},
        {R"([{"targets": ["a:99999"]}])",
         ": group 1: target 'a:99999': port must be a number from 1 to 65535: '99999'"},
        {R"([{"targets": ["[::1"]}])",
         ": group 1: target '[::1' is not host, host:port or [IPv6]:port"},
        {R"([{"targets": ["-i:1"]}])", ": group 1: target '-i:1': bad host"},
        {R"([{"targets": "a:1"}])", ": group 1: targets is a list of strings"},
        {R"([{"targets": ["a:1"], "labels": {"rack": 2}}])",
         ": group 1: label 'rack' is not a string"},
        {R"([{"targets": ["a:1"], "extra": 1}])", ": group 1: unknown key 'extra'"},
        {R"({"targets": ["a:1"]})", ":1:1: a file_sd file is a list of groups"},
        {"[\n  {\"targets\": [\"a:1\"],}\n]", ":2:23: syntax error"},
    };
    for (const auto& c : cases) {
        std::vector<TargetEntry> t(1);
        std::string error;
        EXPECT_FALSE(parseFileSd(c.text, FileSdFormat::json, "f", TargetEntry(), &t, &error))
            << c.text;
        if (fileSdReadsJson()) {
            EXPECT_EQ(error.rfind(std::string("f") + c.error, 0), 0u) << error;
        } else {
            EXPECT_NE(error.find("this build reads no JSON"), std::string::npos) << error;
        }
        EXPECT_EQ(t.size(), 1u) << "what it held is kept";
    }
    if (!fileSdReadsYaml()) {
        std::vector<TargetEntry> t;
        std::string error;
        EXPECT_FALSE(parseFileSd("[]", FileSdFormat::yaml, "f.yml", TargetEntry(), &t, &error));
        EXPECT_NE(error.find("this build reads no YAML"), std::string::npos) << error;
        return;
    }
    const struct {
        const char* text;
        const char* error;
    } yamlCases[] = {
        {"- targets: [a:1]\n  labels: {rack: [1]}\n", ": group 1: labels is a map of strings"},
        {"- targets: [a:1\n- labels: {}\n", ":2:9: "},
        {"targets: [a:1]\n", ":1:1: a file_sd file is a list of groups"},
    };
    for (const auto& c : yamlCases) {
        std::vector<TargetEntry> t;
        std::string error;
        EXPECT_FALSE(parseFileSd(c.text, FileSdFormat::yaml, "f", TargetEntry(), &t, &error));
        EXPECT_EQ(error.rfind(std::string("f") + c.error, 0), 0u) << error;
    }
    std::vector<TargetEntry> t(1);
    std::string error;
    EXPECT_TRUE(parseFileSd("", FileSdFormat::yaml, "f", TargetEntry(), &t, &error)) << error;
    EXPECT_TRUE(t.empty()) << "an empty YAML file is an empty list";
}

// A directory of its own under /tmp, removed with what it holds.
struct Directory {
    std::string path;
    Directory() {
        char name[] = "/tmp/kovrin-file-sd-XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
    }
    ~Directory() {
        if (!path.empty()) (void)system(("rm -rf " + path).c_str());
    }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path + "/" + name) << text;
        return path + "/" + name;
    }
};

TEST(FileSd, ReadsOnlyABoundedRegularFile) {
    const Directory d;
    ASSERT_FALSE(d.path.empty());
    std::vector<TargetEntry> t;
    std::string error;
    EXPECT_FALSE(readFileSd(d.path + "/none.json", TargetEntry(), &t, &error));
    EXPECT_EQ(error, d.path + "/none.json: No such file or directory");
    const std::string fifo = d.path + "/fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(readFileSd(fifo, TargetEntry(), &t, &error));
    EXPECT_EQ(error, fifo + ": not a regular file");
    const std::string big = d.write("big.json", "");
    ASSERT_EQ(truncate(big.c_str(), FILE_SD_MAX_BYTES + 1), 0);
    EXPECT_FALSE(readFileSd(big, TargetEntry(), &t, &error));
    EXPECT_EQ(error, big + ": larger than 16777216 bytes");
    EXPECT_FALSE(readFileSd(d.write("t.txt", "[]"), TargetEntry(), &t, &error));
    EXPECT_NE(error.find("ends in .json, .yml or .yaml"), std::string::npos);
}

TEST(TargetFiles, AGlobReadsEveryFileByItsNameAndRefusesATargetInTwo) {
    if (!fileSdReadsJson()) GTEST_SKIP() << "needs nlohmann-json (Debian: nlohmann-json3-dev)";
    const Directory d;
    ASSERT_FALSE(d.path.empty());
    d.write("a.json", R"([{"targets": ["h1:7"], "labels": {"rack": "a"}}])");
    d.write("b.json", R"([{"targets": ["h2:7"]}])");
    d.write("c.txt", "h9 7\n");  // not named by the glob
    TargetFiles files(d.path + "/*.json", TargetEntry());
    std::vector<TargetEntry> t;
    std::string error;
    ASSERT_TRUE(files.read(&t, &error)) << error;
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].host, "h1");
    EXPECT_EQ(t[1].host, "h2");
    // A targets file of lines beside a file_sd one, each read by its name.
    TargetFiles mixed(d.path + "/[ac].*", TargetEntry());
    ASSERT_TRUE(mixed.read(&t, &error)) << error;
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].host, "h9");
    d.write("b.json", R"([{"targets": ["h1:7"]}])");
    EXPECT_FALSE(files.read(&t, &error));
    EXPECT_EQ(error, d.path + "/b.json: 'h1' port 7 is listed already, in " + d.path + "/a.json");
    EXPECT_EQ(t.size(), 2u);
#if KOVRIN_HAVE_METRICS
    kovrin_programs::MetricFamilies families;
    files.metricsInto(&families);
    ASSERT_EQ(families.size(), 3u);
    EXPECT_EQ(families[0].name, "kovrin_ping_targets_file_ok");
    EXPECT_EQ(families[0].metric[0].gauge.value, 0);
    EXPECT_EQ(families[2].metric[0].counter.value, 1);
#endif
    // A glob that names nothing is no target (a fleet's directory may start empty); a path
    // that names no file is an error.
    TargetFiles none(d.path + "/*.yml", TargetEntry());
    EXPECT_TRUE(none.read(&t, &error));
    EXPECT_TRUE(t.empty());
    TargetFiles missing(d.path + "/x.json", TargetEntry());
    EXPECT_FALSE(missing.read(&t, &error));
}

TEST(TargetRange, OneTargetPerAddressWithinItsBound) {
    const struct {
        const char* range;
        std::vector<std::string> first;  // the first addresses (all of them when few)
        size_t count;
        const char* error;  // "" when it is a range
    } cases[] = {
        {"198.18.0.0/30", {"198.18.0.1", "198.18.0.2"}, 2, ""},
        {"198.18.0.4/31", {"198.18.0.4", "198.18.0.5"}, 2, ""},
        {"198.18.0.9/32", {"198.18.0.9"}, 1, ""},
        {"198.18.0.0/23", {"198.18.0.1"}, 510, ""},
        {"198.18.0.0/20", {"198.18.0.1"}, 4094, ""},
        {"2001:db8::fe/127", {"2001:db8::fe", "2001:db8::ff"}, 2, ""},
        {"2001:db8::/116", {"2001:db8::", "2001:db8::1"}, 4096, ""},
        {"2001:db8::/115", {}, 0, "'2001:db8::/115' holds 8192 addresses, more than the 4096"},
        {"198.18.0.0/19", {}, 0, "'198.18.0.0/19' holds 8190 addresses, more than the 4096"},
        {"2001:db8::/64", {}, 0, "holds more than 2^63 addresses"},
        {"198.18.0.1/30", {}, 0, "'198.18.0.1/30' has bits set past its prefix"},
        {"198.18.0.0/33", {}, 0, "is not a range"},
        {"host.example/24", {}, 0, "is not a range"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> addresses;
        std::string error;
        const bool ok = rangeAddresses(c.range, &addresses, &error);
        if (*c.error != '\0') {
            EXPECT_FALSE(ok) << c.range;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << c.range << ": " << error;
        EXPECT_EQ(addresses.size(), c.count) << c.range;
        for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(addresses[i], c.first[i]);
    }
    // The last of a /23 is the one before its broadcast address.
    std::vector<std::string> addresses;
    std::string error;
    ASSERT_TRUE(rangeAddresses("198.18.0.0/23", &addresses, &error));
    EXPECT_EQ(addresses.back(), "198.18.1.254");
    // A range among the targets: its addresses keep the entry's options and labels.
    TargetEntry range;
    range.host = "198.18.0.0/30";
    range.port = 862;
    range.labels = {{"rack", "r1"}};
    TargetEntry one;
    one.host = "h";
    std::vector<TargetEntry> out;
    ASSERT_TRUE(expandTargets({one, range}, false, &out, &error)) << error;
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].host, "h");
    EXPECT_EQ(out[2].host, "198.18.0.2");
    EXPECT_EQ(out[2].port, 862);
    EXPECT_EQ(out[2].labels, range.labels);
    range.host = "198.18.0.0/16";
    EXPECT_FALSE(expandTargets({range}, false, &out, &error));
}

}  // namespace
