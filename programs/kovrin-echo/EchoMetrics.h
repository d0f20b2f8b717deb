// kovrin-echo's counts as Prometheus metric families, for its --metrics-listen endpoint: the
// numbers of its totals line, per address family, read from the threads' counters when a
// scrape asks (the threads count as they always do; nothing is added to their path).
#pragma once

#include <cstdio>
#include <string>

#include "EchoOptions.h"
#include "EchoReport.h"
#include "Metrics.h"
#include "XdpPath.h"

namespace kovrin_echo {

// The families over counts[0..threads-1], labelled with each sender family and the mode:
//   kovrin_echo_datagrams_received_total, kovrin_echo_datagrams_received_by_dscp_total{dscp}
//   (the DSCPs seen), kovrin_echo_datagrams_sent_total,
//   kovrin_echo_datagrams_dropped_total{reason="guard"|"limit"|"budget"|"empty"},
//   kovrin_echo_send_failures_total, and the gauge kovrin_echo_threads; in STAMP mode also
//   kovrin_echo_stamp_packets_total{result} (the results of STAMP_COUNT_FIELDS: "reflected",
//   "malformed", "bad_hmac", "reflector_packet", "own_reply", "session_refused"; the last
//   from stamp's session table) and
//   kovrin_echo_stamp_tlvs_returned_total{flag="unrecognized"|"malformed"}.
// With xdp (null: none) attached, also the XDP program's counts:
//   kovrin_echo_xdp_datagrams_received_total{family}, kovrin_echo_xdp_datagrams_sent_total{family},
//   kovrin_echo_xdp_datagrams_dropped_total{reason}, kovrin_echo_xdp_datagrams_passed_total{reason}
//   (passed on to the sockets) and kovrin_echo_xdp_stamp_sessions_started_total.
kovrin_programs::MetricFamilies echoMetrics(const Options& options, const ThreadCounts* counts,
                                            int threads, const StampShared* stamp = nullptr,
                                            const XdpPath* xdp = nullptr);

// Serves echoMetrics at options.metricsListen through endpoint, which must not outlive counts;
// nothing without --metrics-listen. False, after writing the reason to err, when the address
// cannot be bound.
bool startEchoMetrics(kovrin_programs::MetricsEndpoint& endpoint, const Options& options,
                      const ThreadCounts* counts, int threads, FILE* err,
                      const StampShared* stamp = nullptr, const XdpPath* xdp = nullptr);

}  // namespace kovrin_echo
