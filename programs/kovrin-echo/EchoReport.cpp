#include "EchoReport.h"

#include <cinttypes>
#include <cstdarg>

#include "JsonWriter.h"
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

// A family's counts as members of the open object of json.
void writeCounts(kovrin_programs::JsonWriter& json, const FamilyTotals& c) {
    json.whole("in", c.in)
        .whole("out", c.out)
        .whole("dropped_guard", c.guard)
        .whole("dropped_limit", c.limit)
        .whole("send_failed", c.failed)
        .whole("dropped_budget", c.budget)
        .whole("dropped_empty", c.empty);
}

// A family's counts and the DSCP values it saw, as the object key of json.
void writeFamily(kovrin_programs::JsonWriter& json, const char* key, const FamilyTotals& c) {
    json.object(key);
    writeCounts(json, c);
    json.object("dscp");
    char name[8];
    for (int d = 0; d < DSCP_VALUES; ++d) {
        if (c.dscp[d] == 0) continue;
        snprintf(name, sizeof name, "%d", d);
        json.whole(name, c.dscp[d]);
    }
    json.close().close();
}

// The DSCP values seen and their counts, "0:12,46:3".
void appendDscp(std::string& line, const FamilyTotals& c) {
    const char* separator = "";
    for (int d = 0; d < DSCP_VALUES; ++d) {
        if (c.dscp[d] == 0) continue;
        append(line, "%s%d:%" PRIu64, separator, d, c.dscp[d]);
        separator = ",";
    }
}

void appendThreadsIn(std::string& line, const ThreadCounts* counts, int threads) {
    for (int i = 0; i < threads; ++i)
        append(line, "%s%" PRIu64, i > 0 ? "," : "",
               counts[i].ipv4.in.get() + counts[i].ipv6.in.get());
}

// STAMP mode's counts as text fields.
void appendStamp(std::string& line, const StampTotals& s) {
    for (size_t i = 0; i < STAMP_COUNT_FIELD_COUNT; ++i) {
        const StampCountField& f = STAMP_COUNT_FIELDS[i];
        append(line, " stamp_%s=%llu", f.key, s.*f.value);
    }
}

// STAMP mode's counts as the object "stamp" of json.
void writeStamp(kovrin_programs::JsonWriter& json, const StampTotals& s) {
    json.object("stamp");
    for (size_t i = 0; i < STAMP_COUNT_FIELD_COUNT; ++i) {
        const StampCountField& f = STAMP_COUNT_FIELDS[i];
        json.whole(f.key, s.*f.value);
    }
    json.close();
}

// The XDP program's counts as text fields.
void appendXdp(std::string& line, const XdpTotals& x) {
    append(line, " xdp_mode=%s xdp_clock=%s", x.attachMode, x.clock);
    for (const XdpCounterName& c : XDP_COUNTER_NAMES)
        append(line, " xdp_%s=%" PRIu64, c.key, x.count[c.counter]);
}

// The XDP program's counts as the object "xdp" of json.
void writeXdp(kovrin_programs::JsonWriter& json, const XdpTotals& x) {
    json.object("xdp").string("mode", x.attachMode).string("clock", x.clock);
    for (const XdpCounterName& c : XDP_COUNTER_NAMES) json.whole(c.key, x.count[c.counter]);
    json.close();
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
    return readyLine(options, port, address, -1);
}

std::string readyLine(const Options& options, unsigned short port, const char* address,
                      int metricsPort) {
    std::string line;
    if (options.json) {
        kovrin_programs::JsonWriter json(&line);
        // The kind of record is "type" as in kovrin-ping's records, and "event" as before.
        json.object()
            .string("event", "listening")
            .string("type", "listening")
            .whole("version", kovrin_programs::JSON_FORMAT_VERSION)
            .whole("port", port)
            .string("address", address)
            .string("family", familyName(options.family))
            .whole("threads", options.threads)
            .string("mode", modeName(options.mode))
            .whole("limit", options.limit);
        if (options.xdpCount > 0)
            json.string("xdp", xdpInterfaces(options))
                .string("xdp_mode", options.xdpGeneric ? "skb" : "native");
        if (metricsPort >= 0) json.whole("metrics_port", metricsPort);
        json.endLine();
    } else {
        append(line, "listening port=%u address=%s family=%s threads=%d mode=%s limit=%ld", port,
               address, familyName(options.family), options.threads, modeName(options.mode),
               options.limit);
        if (options.xdpCount > 0)
            append(line, " xdp=%s xdp_mode=%s", xdpInterfaces(options).c_str(),
                   options.xdpGeneric ? "skb" : "native");
        if (metricsPort >= 0) append(line, " metrics_port=%d", metricsPort);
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
        kovrin_programs::JsonWriter out(&line);
        out.object()
            .string("event", "totals")
            .string("type", "totals")
            .whole("version", kovrin_programs::JSON_FORMAT_VERSION);
        writeCounts(out, totals.all);
        writeFamily(out, "ipv4", totals.ipv4);
        writeFamily(out, "ipv6", totals.ipv6);
        out.array("threads_in");
        for (int i = 0; i < threads; ++i)
            out.element(counts[i].ipv4.in.get() + counts[i].ipv6.in.get());
        out.close();
        if (stamp != nullptr) writeStamp(out, totals.stamp);
        if (xdp != nullptr) writeXdp(out, *xdp);
        out.endLine();
    } else {
        line += "totals";
        appendText(line, "", totals.all);
        appendText(line, "ipv4_", totals.ipv4);
        appendText(line, "ipv6_", totals.ipv6);
        line += " threads_in=";
        appendThreadsIn(line, counts, threads);
        line += " ipv4_dscp=";
        appendDscp(line, totals.ipv4);
        line += " ipv6_dscp=";
        appendDscp(line, totals.ipv6);
        if (stamp != nullptr) appendStamp(line, totals.stamp);
        if (xdp != nullptr) appendXdp(line, *xdp);
        line += "\n";
    }
    return line;
}

}  // namespace kovrin_echo
