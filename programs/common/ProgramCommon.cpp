// The programs' shared helpers (ProgramCommon.h).
#include "ProgramCommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "JsonWriter.h"

namespace kovrin_programs {

int usageError(FILE* err, const char* program, const char* what, const char* text, int status) {
    if (text != nullptr)
        fprintf(err, "%s: %s: '%s'\n", program, what, text);
    else
        fprintf(err, "%s: %s\n", program, what);
    fprintf(err, "Try '%s --help' for more information.\n", program);
    return status;
}

bool parseWhole(const char* text, long long low, long long high, long long* value) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

bool parseWhole(const char* text, long low, long high, long* value) {
    long long parsed = 0;
    if (!parseWhole(text, static_cast<long long>(low), static_cast<long long>(high), &parsed))
        return false;
    *value = static_cast<long>(parsed);
    return true;
}

bool parseDecimal(const char* text, double low, double high, double* value) {
    if (text[0] == '\0') return false;
    for (const char* p = text; *p != '\0'; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
    errno = 0;
    char* end = nullptr;
    const double parsed = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

bool parseDuration(const char* text, double low, double high, double* seconds) {
    static const struct {
        const char* suffix;
        double seconds;
    } units[] = {{"us", 1e-6}, {"ms", 1e-3}, {"s", 1.0}, {"m", 60.0}, {"h", 3600.0}};
    const size_t length = strlen(text);
    std::string number = text;
    double scale = 1.0;
    for (const auto& unit : units) {
        const size_t n = strlen(unit.suffix);
        if (length > n && strcmp(text + length - n, unit.suffix) == 0) {
            number.resize(length - n);
            scale = unit.seconds;
            break;
        }
    }
    double value = 0;
    if (!parseDecimal(number.c_str(), 0, HUGE_VAL, &value)) return false;
    value *= scale;
    if (!std::isfinite(value) || value < low || value > high) return false;
    *seconds = value;
    return true;
}

void writeJsonString(FILE* out, const char* s) { JsonWriter(out).quoted(s); }

void writeJsonNumber(FILE* out, double value, const char* format) {
    JsonWriter(out).number(nullptr, value, format);
}

bool printCompletionWords(int argc, char** argv, const std::vector<OptionTable>& tables,
                          FILE* out) {
    if (argc != 2 || strcmp(argv[1], "--completion-words") != 0) return false;
    std::vector<std::string> words;
    auto add = [&words](std::string word) {
        if (std::find(words.begin(), words.end(), word) == words.end())
            words.push_back(std::move(word));
    };
    for (const OptionTable& table : tables)
        for (const char* c = table.shortOptions; *c != '\0'; ++c)
            if (*c != ':') add(std::string("-") + *c);
    for (const OptionTable& table : tables)
        for (const struct option* o = table.longOptions; o->name != nullptr; ++o)
            add(std::string("--") + o->name);
    for (const std::string& word : words) fprintf(out, "%s\n", word.c_str());
    return true;
}

std::string readConfigFile(const char* path, size_t maxBytes, std::string* error) {
    error->clear();
    const std::string name(path);
    // O_NONBLOCK: opening a FIFO that no one writes returns at once instead of waiting.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = name + ": " + strerror(errno);
        return std::string();
    }
    struct stat status;
    std::string read;
    bool ok = false;
    if (fstat(fd, &status) != 0) {
        *error = name + ": " + strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        *error = name + ": not a regular file";
    } else if (static_cast<unsigned long long>(status.st_size) > maxBytes) {
        *error = name + ": larger than " + std::to_string(maxBytes) + " bytes";
    } else {
        read.resize(static_cast<size_t>(status.st_size) + 1);
        size_t have = 0;
        ok = true;
        // One byte more than the limit tells a file that grew past it.
        while (ok && have <= maxBytes) {
            if (have == read.size()) read.resize(std::min(maxBytes + 1, 2 * read.size()));
            const ssize_t n = ::read(fd, &read[have], read.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = name + ": " + strerror(errno);
                ok = false;
            } else if (n == 0) {
                break;
            } else {
                have += static_cast<size_t>(n);
            }
        }
        if (ok && have > maxBytes) {
            *error = name + ": larger than " + std::to_string(maxBytes) + " bytes";
            ok = false;
        }
        read.resize(have);
    }
    close(fd);
    if (!ok) read.clear();
    return read;
}

std::string defaultSourceName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

bool validSourceName(const char* name, std::string* error) {
    const size_t length = name != nullptr ? strlen(name) : 0;
    bool ok = length >= 1 && length <= 255;
    for (size_t i = 0; ok && i < length; ++i) ok = name[i] > ' ' && name[i] < 0x7f;
    if (!ok) *error = "a source name must be 1 to 255 printable characters without spaces";
    return ok;
}

}  // namespace kovrin_programs
