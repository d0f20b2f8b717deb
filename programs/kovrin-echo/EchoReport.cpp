#include "EchoReport.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "ProgramCommon.h"

namespace kovrin_echo {

namespace {

// Appends printf's text of format to line.
void append(std::string& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& line, const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length > 0)
        line.append(text, static_cast<size_t>(length) < sizeof text ? length : sizeof text - 1);
}

void appendText(std::string& line, const char* prefix, const FamilyTotals& c) {
    append(line,
           " %sin=%" PRIu64 " %sout=%" PRIu64 " %sdropped_guard=%" PRIu64
           " %sdropped_limit=%" PRIu64 " %ssend_failed=%" PRIu64,
           prefix, c.in, prefix, c.out, prefix, c.guard, prefix, c.limit, prefix, c.failed);
    append(line, " %sdropped_budget=%" PRIu64 " %sdropped_empty=%" PRIu64, prefix, c.budget, prefix,
           c.empty);
}

void appendJson(std::string& line, const FamilyTotals& c) {
    append(line,
           "\"in\":%" PRIu64 ",\"out\":%" PRIu64 ",\"dropped_guard\":%" PRIu64
           ",\"dropped_limit\":%" PRIu64 ",\"send_failed\":%" PRIu64 ",\"dropped_budget\":%" PRIu64
           ",\"dropped_empty\":%" PRIu64,
           c.in, c.out, c.guard, c.limit, c.failed, c.budget, c.empty);
}

// text as a JSON string, quotes included, as every program of the toolkit writes one.
void appendJsonString(std::string& line, const char* text) {
    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&buffer, &length);
    if (out == nullptr) throw std::bad_alloc();
    kovrin_programs::writeJsonString(out, text);
    fclose(out);
    line.append(buffer, length);
    free(buffer);
}

// The DSCP values seen and their counts, "0:12,46:3" (text) or "\"0\":12,\"46\":3" (JSON).
void appendDscp(std::string& line, const FamilyTotals& c, bool json) {
    const char* separator = "";
    for (int d = 0; d < DSCP_VALUES; ++d) {
        if (c.dscp[d] == 0) continue;
        append(line, json ? "%s\"%d\":%" PRIu64 : "%s%d:%" PRIu64, separator, d, c.dscp[d]);
        separator = ",";
    }
}

void appendThreadsIn(std::string& line, const ThreadCounts* counts, int threads) {
    for (int i = 0; i < threads; ++i)
        append(line, "%s%" PRIu64, i > 0 ? "," : "",
               counts[i].ipv4.in.get() + counts[i].ipv6.in.get());
}

// STAMP mode's counts, as text fields or as a JSON member.
void appendStamp(std::string& line, const StampTotals& s, bool json) {
    line += json ? ",\"stamp\":{" : "";
    for (size_t i = 0; i < STAMP_COUNT_FIELD_COUNT; ++i) {
        const StampCountField& f = STAMP_COUNT_FIELDS[i];
        append(line, json ? "%s\"%s\":%llu" : "%s%s=%llu", json ? (i > 0 ? "," : "") : " stamp_",
               f.key, s.*f.value);
    }
    line += json ? "}" : "";
}

// The XDP program's counts, as text fields or as a JSON member.
void appendXdp(std::string& line, const XdpTotals& x, bool json) {
    if (json)
        append(line, R"(,"xdp":{"mode":"%s","clock":"%s")", x.attachMode, x.clock);
    else
        append(line, " xdp_mode=%s xdp_clock=%s", x.attachMode, x.clock);
    for (const XdpCounterName& c : XDP_COUNTER_NAMES)
        append(line, json ? ",\"%s\":%" PRIu64 : " xdp_%s=%" PRIu64, c.key, x.count[c.counter]);
    if (json) line += "}";
}

// The interfaces of --xdp, comma-separated.
std::string xdpInterfaces(const Options& options) {
    std::string names;
    for (int i = 0; i < options.xdpCount; ++i) {
        if (i > 0) names += ",";
        names += options.xdp[i];
    }
    return names;
}

}  // namespace

FamilyTotals& FamilyTotals::operator+=(const FamilyCounts& c) {
    in += c.in.get();
    out += c.out.get();
    guard += c.guard.get();
    limit += c.limit.get();
    budget += c.budget.get();
    empty += c.empty.get();
    failed += c.failed.get();
    for (int d = 0; d < DSCP_VALUES; ++d) dscp[d] += c.dscp[d].get();
    return *this;
}

FamilyTotals& FamilyTotals::operator+=(const FamilyTotals& t) {
    in += t.in;
    out += t.out;
    guard += t.guard;
    limit += t.limit;
    budget += t.budget;
    empty += t.empty;
    failed += t.failed;
    for (int d = 0; d < DSCP_VALUES; ++d) dscp[d] += t.dscp[d];
    return *this;
}

Totals sumCounts(const ThreadCounts* counts, int threads, const StampShared* stamp) {
    Totals totals;
    if (stamp != nullptr) {
        totals.stamp.sessions = stamp->sessionsStarted();
        totals.stamp.sessionsRefused = stamp->sessionsRefused();
    }
    for (int i = 0; i < threads; ++i) {
        totals.ipv4 += counts[i].ipv4;
        totals.ipv6 += counts[i].ipv6;
        totals.stamp.add(counts[i].stamp);
    }
    totals.all += totals.ipv4;
    totals.all += totals.ipv6;
    return totals;
}

std::string readyLine(const Options& options, unsigned short port, const char* address) {
    std::string line;
    if (options.json) {
        // The kind of record is "type" as in kovrin-ping's records, and "event" as before.
        append(line, R"({"event":"listening","type":"listening","version":%d,"port":%u,"address":)",
               kovrin_programs::JSON_FORMAT_VERSION, port);
        appendJsonString(line, address);
        append(line, R"(,"family":"%s","threads":%d,"mode":"%s","limit":%ld)",
               familyName(options.family), options.threads, modeName(options.mode), options.limit);
        if (options.xdpCount > 0) {
            line += R"(,"xdp":)";
            appendJsonString(line, xdpInterfaces(options).c_str());
            append(line, R"(,"xdp_mode":"%s")", options.xdpGeneric ? "skb" : "native");
        }
        line += "}\n";
    } else {
        append(line, "listening port=%u address=%s family=%s threads=%d mode=%s limit=%ld", port,
               address, familyName(options.family), options.threads, modeName(options.mode),
               options.limit);
        if (options.xdpCount > 0)
            append(line, " xdp=%s xdp_mode=%s", xdpInterfaces(options).c_str(),
                   options.xdpGeneric ? "skb" : "native");
        line += "\n";
    }
    return line;
}

std::string totalsLine(bool json, const ThreadCounts* counts, int threads) {
    return totalsLine(json, counts, threads, nullptr);
}

std::string totalsLine(bool json, const ThreadCounts* counts, int threads,
                       const StampShared* stamp) {
    return totalsLine(json, counts, threads, stamp, nullptr);
}

std::string totalsLine(bool json, const ThreadCounts* counts, int threads, const StampShared* stamp,
                       const XdpTotals* xdp) {
    const Totals totals = sumCounts(counts, threads, stamp);
    std::string line;
    if (json) {
        append(line, R"({"event":"totals","type":"totals","version":%d,)",
               kovrin_programs::JSON_FORMAT_VERSION);
        appendJson(line, totals.all);
        line += ",\"ipv4\":{";
        appendJson(line, totals.ipv4);
        line += ",\"dscp\":{";
        appendDscp(line, totals.ipv4, true);
        line += "}},\"ipv6\":{";
        appendJson(line, totals.ipv6);
        line += ",\"dscp\":{";
        appendDscp(line, totals.ipv6, true);
        line += "}},\"threads_in\":[";
        appendThreadsIn(line, counts, threads);
        line += "]";
        if (stamp != nullptr) appendStamp(line, totals.stamp, true);
        if (xdp != nullptr) appendXdp(line, *xdp, true);
        line += "}\n";
    } else {
        line += "totals";
        appendText(line, "", totals.all);
        appendText(line, "ipv4_", totals.ipv4);
        appendText(line, "ipv6_", totals.ipv6);
        line += " threads_in=";
        appendThreadsIn(line, counts, threads);
        line += " ipv4_dscp=";
        appendDscp(line, totals.ipv4, false);
        line += " ipv6_dscp=";
        appendDscp(line, totals.ipv6, false);
        if (stamp != nullptr) appendStamp(line, totals.stamp, false);
        if (xdp != nullptr) appendXdp(line, *xdp, false);
        line += "\n";
    }
    return line;
}

}  // namespace kovrin_echo
