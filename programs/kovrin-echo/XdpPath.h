// kovrin-echo's XDP path (--xdp): the program of xdp/kovrin_echo.bpf.c, loaded with libbpf
// and attached to each interface through a bpf_link, so that it goes with the process on any
// stop, SIGKILL included. It answers echo and unauthenticated STAMP requests in the driver and
// passes the rest to the sockets; kovrin-echo keeps its view of the host up to date (the
// clock's TAI offset and Error Estimate, the host's addresses, the idle sessions) and reads
// its counters into the totals and the metrics. Built without libbpf (KOVRIN_WITH_XDP off),
// start() refuses with that reason.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "EchoOptions.h"
#include "xdp/kovrin_echo_xdp.h"

namespace kovrin_echo {

// How a counter of the program shows: in the totals (xdp_<key>, or "<key>" in the JSON
// object "xdp") and as a metric sample (a family of kovrin_echo_xdp_*, a label and its
// value).
enum class XdpMetric { Received, Sent, Dropped, Passed, SessionsStarted };
struct XdpCounterName {
    int counter;  // a KOVRIN_XDP_* place
    const char* key;
    XdpMetric metric;
    const char* label;  // the family, reason or nothing, as the metric takes it
};
// Every counter of the program, once, in the order the totals show them.
inline constexpr XdpCounterName XDP_COUNTER_NAMES[] = {
    {KOVRIN_XDP_IN4, "ipv4_in", XdpMetric::Received, "ipv4"},
    {KOVRIN_XDP_IN6, "ipv6_in", XdpMetric::Received, "ipv6"},
    {KOVRIN_XDP_OUT4, "ipv4_out", XdpMetric::Sent, "ipv4"},
    {KOVRIN_XDP_OUT6, "ipv6_out", XdpMetric::Sent, "ipv6"},
    {KOVRIN_XDP_GUARD, "dropped_guard", XdpMetric::Dropped, "guard"},
    {KOVRIN_XDP_LIMIT, "dropped_limit", XdpMetric::Dropped, "limit"},
    {KOVRIN_XDP_BUDGET, "dropped_budget", XdpMetric::Dropped, "budget"},
    {KOVRIN_XDP_REFLECTOR_PACKET, "dropped_reflector_packet", XdpMetric::Dropped,
     "reflector_packet"},
    {KOVRIN_XDP_PASS_FRAGMENT, "passed_fragment", XdpMetric::Passed, "fragment"},
    {KOVRIN_XDP_PASS_HEADER, "passed_header", XdpMetric::Passed, "header"},
    {KOVRIN_XDP_PASS_ADDRESS, "passed_address", XdpMetric::Passed, "address"},
    {KOVRIN_XDP_PASS_CHECKSUM, "passed_checksum", XdpMetric::Passed, "checksum"},
    {KOVRIN_XDP_PASS_STAMP, "passed_stamp", XdpMetric::Passed, "stamp"},
    {KOVRIN_XDP_PASS_SESSIONS, "passed_sessions_full", XdpMetric::Passed, "sessions_full"},
    {KOVRIN_XDP_PASS_SIZE, "passed_size", XdpMetric::Passed, "size"},
    {KOVRIN_XDP_SESSIONS_STARTED, "sessions", XdpMetric::SessionsStarted, ""},
};

// The program's counts, summed over the processors, and how it runs.
struct XdpTotals {
    const char* attachMode = "native";  // "native", or "skb" (the generic mode) when asked
    const char* clock = "software";     // T2 and T3 from the kernel's clock, not the card's
    uint64_t count[KOVRIN_XDP_COUNTERS] = {};
};

class XdpPath {
public:
    XdpPath();
    ~XdpPath();
    XdpPath(const XdpPath&) = delete;
    XdpPath& operator=(const XdpPath&) = delete;

    // Loads the program for options (mode, families, the bound address, limit and budget) and
    // the sockets' port, and attaches it to every interface of options.xdp. 0, or a negative
    // error number with the reason, one line without the program's name, in *reason (no
    // privileges, an unknown interface, a driver or kernel without XDP, a build without it).
    int start(const Options& options, unsigned short port, std::string* reason);
    // Whether the program is attached.
    bool active() const;
    // Whether this kovrin-echo was built with its XDP path.
    static bool built();
    // Brings the program's view of the host up to date: the TAI offset and Error Estimate of
    // the clock, the host's addresses, and (every few seconds) the end of idle sessions. The
    // main thread calls it about once a second.
    void refresh();
    // The counts now (any thread; each count is exact on its own).
    XdpTotals totals() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kovrin_echo
