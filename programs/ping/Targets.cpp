// The agent's targets and their file (Targets.h).
#include "Targets.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ProgramCommon.h"

std::string TargetEntry::where() const {
    if (file.empty()) return std::string();
    return line > 0 ? file + ":" + std::to_string(line) : file;
}

bool TargetEntry::sameTarget(const TargetEntry& other) const {
    return host == other.host && port == other.port && family == other.family;
}

bool TargetEntry::operator==(const TargetEntry& other) const {
    return host == other.host && port == other.port && family == other.family &&
           interval == other.interval && timeout == other.timeout && size == other.size &&
           stamp == other.stamp && keyFile == other.keyFile && labels == other.labels &&
           marking.trafficClass == other.marking.trafficClass &&
           marking.hopLimit == other.marking.hopLimit &&
           marking.dontFragment == other.marking.dontFragment && clock == other.clock;
}

bool parseTargetLine(const std::string& line, const TargetEntry& defaults, TargetEntry* target,
                     std::string* error) {
    error->clear();
    const std::string text = line.substr(0, line.find('#'));
    std::istringstream words(text);
    std::vector<std::string> word;
    for (std::string w; words >> w;) word.push_back(w);
    if (word.empty()) return false;
    TargetEntry t = defaults;
    t.host = word[0];
    if (t.host[0] == '-') {
        *error = "a line starts with its host, not an option: '" + t.host + "'";
        return false;
    }
    size_t i = 1;
    long long number = 0;
    const bool portGiven = i < word.size() && word[i][0] != '-';
    if (portGiven) {
        if (!kovrin_programs::parseWhole(word[i].c_str(), 1, 65535, &number)) {
            *error = "port must be a number from 1 to 65535: '" + word[i] + "'";
            return false;
        }
        t.port = static_cast<unsigned short>(number);
        ++i;
    }
    bool only4 = false, only6 = false;
    for (; i < word.size(); ++i) {
        const std::string& option = word[i];
        if (option == "-4") {
            only4 = true;
            continue;
        }
        if (option == "-6") {
            only6 = true;
            continue;
        }
        if (option == "--stamp") {
            t.stamp = true;
            continue;
        }
        if (option == "--df") {
            t.marking.dontFragment = true;
            continue;
        }
        const bool marking = option == "-Q" || option == "--tos" || option == "-t" ||
                             option == "--ttl" || option == "--timestamps";
        const bool takesValue = marking || option == "-i" || option == "--interval" ||
                                option == "-W" || option == "--timeout" || option == "-s" ||
                                option == "--size" || option == "--key-file";
        if (!takesValue) {
            *error = "unknown option: '" + option + "'";
            return false;
        }
        if (i + 1 == word.size()) {
            *error = "option needs a value: '" + option + "'";
            return false;
        }
        const std::string& value = word[++i];
        if (option == "--key-file") {
            t.keyFile = value;
            continue;
        }
        if (marking) {
            const bool tos = option == "-Q" || option == "--tos";
            const bool ttl = option == "-t" || option == "--ttl";
            if (tos   ? !parseTrafficClass(value.c_str(), &t.marking.trafficClass)
                : ttl ? !parseHopLimit(value.c_str(), &t.marking.hopLimit)
                      : !parseClock(value.c_str(), &t.clock)) {
                *error =
                    std::string(tos ? "bad TOS / traffic class (0 to 255, 0x00 to 0xff, or CS0 to "
                                      "CS7, AF11 to AF43 or EF, with ,ECT0 ,ECT1 or ,CE if wanted)"
                                : ttl ? "bad TTL / hop limit (1 to 255)"
                                      : "bad clock (kernel, user or hardware)") +
                    ": '" + value + "'";
                return false;
            }
            if (!tos && !ttl) t.clockGiven = true;
            continue;
        }
        if (option == "-i" || option == "--interval") {
            // An agent's target needs a schedule: an interval above 0.
            if (!kovrin_programs::parseDuration(value.c_str(), 0.001, PING_MAX_INTERVAL,
                                                &t.interval)) {
                *error = "interval must be 0.001 to 3600 seconds: '" + value + "'";
                return false;
            }
        } else if (option == "-W" || option == "--timeout") {
            if (!kovrin_programs::parseDuration(value.c_str(), PING_MIN_TIMEOUT, PING_MAX_TIMEOUT,
                                                &t.timeout)) {
                *error = "time-out must be 0.001 to 3600 seconds: '" + value + "'";
                return false;
            }
        } else if (!kovrin_programs::parseWhole(value.c_str(), STAMP_MIN_SIZE, PING_MAX_SIZE,
                                                &number)) {
            *error = "size must be 64 to 65507 bytes (44 with --stamp): '" + value + "'";
            return false;
        } else {
            t.size = static_cast<int>(number);
        }
    }
    if (only4 && only6) {
        *error = "-4 and -6 exclude each other";
        return false;
    }
    if (only4) t.family = AF_INET;
    if (only6) t.family = AF_INET6;
    if (t.stamp && !portGiven && !defaults.stamp) t.port = STAMP_PORT;
    if (!t.keyFile.empty() && !t.stamp) {
        *error = "--key-file is for STAMP targets (--stamp)";
        return false;
    }
    // An authenticated packet is 112 bytes at least: a smaller size given is refused, the
    // default grows to it.
    if (!t.keyFile.empty() && t.size < STAMP_AUTHENTICATED_MIN_SIZE) {
        if (t.size != defaults.size) {
            *error = "an authenticated STAMP request is 112 bytes at least: '" +
                     std::to_string(t.size) + "'";
            return false;
        }
        t.size = STAMP_AUTHENTICATED_MIN_SIZE;
    }
    if (!t.stamp && t.size < PING_MIN_SIZE) {
        *error =
            "size must be 64 to 65507 bytes (44 with --stamp): '" + std::to_string(t.size) + "'";
        return false;
    }
    *target = t;
    return true;
}

bool readTargetsFile(const char* path, const TargetEntry& defaults,
                     std::vector<TargetEntry>* targets, std::string* error) {
    const std::string text = kovrin_programs::readConfigFile(path, TARGETS_FILE_MAX_BYTES, error);
    if (!error->empty()) return false;
    std::vector<TargetEntry> read;
    size_t at = 0;
    for (int number = 1; at < text.size(); ++number) {
        const size_t feed = std::min(text.find('\n', at), text.size());
        const std::string where = std::string(path) + ":" + std::to_string(number) + ": ";
        if (feed - at > TARGETS_LINE_MAX_BYTES) {
            *error = where + "the line is longer than " + std::to_string(TARGETS_LINE_MAX_BYTES) +
                     " bytes";
            return false;
        }
        const std::string line = text.substr(at, feed - at);
        at = feed + 1;
        TargetEntry target;
        if (parseTargetLine(line, defaults, &target, error)) {
            // Each target is one series of metrics: a host and port listed twice would be two.
            for (const TargetEntry& earlier : read)
                if (earlier.sameTarget(target)) {
                    *error = where + "'" + target.host + "' port " + std::to_string(target.port) +
                             " is listed already, at line " + std::to_string(earlier.line);
                    return false;
                }
            target.file = path;
            target.line = number;
            read.push_back(target);
        } else if (!error->empty()) {
            *error = where + *error;
            return false;
        }
    }
    *targets = std::move(read);
    return true;
}
