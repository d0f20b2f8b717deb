// The figures kovrin-ping's summary gives after the round trip's, as text lines and as JSON
// fields: RFC 3550 jitter and RFC 5481 IPDV (DelayVariation.h) and PDV
// (RoundTripStatistics::pdvMs); the traffic each way in bits a second, payload and on the
// wire (WireTraffic.h).
#pragma once

#include <cstdio>

#include "DelayVariation.h"
#include "JsonWriter.h"
#include "LossSpread.h"
#include "PingReport.h"
#include "PingStatistics.h"
#include "WireTraffic.h"

// Writes the three text lines (interarrival jitter, IPDV, PDV), each "n/a" while it has no
// figure. None starts with a word of the summary's earlier lines, so a reader that looks for
// a line by its first word finds the one it did before.
void writeDelayVariationText(FILE* out, const RoundTripStatistics& rtt, const DelayVariation& dv);

// Writes the JSON fields, each with its leading comma: "jitter_rfc3550_ms", "ipdv_pairs",
// "ipdv_ms" (mean_abs, min, p50, p90, p99, p99.9, max) and "pdv_ms" (p50, p90, p99, p99.9);
// null for a figure that has no value.
void writeDelayVariationJson(kovrin_programs::JsonWriter& json, const RoundTripStatistics& rtt,
                             const DelayVariation& dv);

// The traffic of a run: the requests the system took (sent less those it refused) with
// requestBytes of payload each, and every datagram received, whatever it was.
WireTraffic sentTraffic(const PingTotals& t, int requestBytes);
WireTraffic receivedTraffic(const PingTotals& t);

// Writes the traffic lines, "traffic sent ..." and "traffic received ...": datagrams, payload
// and on-the-wire bytes (t.headerBytes a datagram) and both in bits a second over the run's
// length.
void writeTrafficText(FILE* out, const PingTotals& t, int requestBytes);

// Writes the traffic's JSON fields, each with its leading comma: "header_bytes_per_datagram",
// "datagrams_sent", "payload_bytes_sent", "wire_bytes_sent", "payload_bytes_received",
// "wire_bytes_received", "payload_bits_per_s_sent", "wire_bits_per_s_sent",
// "payload_bits_per_s_received" and "wire_bits_per_s_received".
void writeTrafficJson(kovrin_programs::JsonWriter& json, const PingTotals& t, int requestBytes);

// Writes the line saying that a reflector's rate limit can look like path loss when the run
// was faster than kovrin-echo's default limit for one source (rateAsked, the schedule's
// requests a second; 0: no schedule, then the rate of the run's busiest part) and lost of
// known (the requests whose fate is known) is a steady loss by spread; nothing otherwise.
void writeRateLimitText(FILE* out, const LossSpread& spread, double rateAsked, uint64_t lost,
                        uint64_t known);
