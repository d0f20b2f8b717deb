// The programs' --metrics-listen option as every build reads it, with or without the
// Prometheus endpoint (Metrics.h, which needs prometheus-cpp): the form of its address, and
// the refusal that a build without the endpoint gives when the option is used.
#pragma once

#include <cstdio>
#include <string>

namespace kovrin_programs {

// Reads "ADDRESS:PORT" (numeric IPv4 "127.0.0.1:9100", IPv6 in brackets "[::1]:9100"; port
// 0 to 65535, 0: the system chooses) into the form the HTTP server takes. "", with *error
// naming the mistake, for anything else (no name is looked up).
std::string parseMetricsListen(const char* text, std::string* error);

// True when this build serves metrics (it was configured with prometheus-cpp). Otherwise
// writes to err, on one line after "program: ", that --metrics-listen cannot be served and
// which package the build lacks, and returns false: the program then ends before it starts.
bool metricsEndpointBuilt(FILE* err, const char* program);

}  // namespace kovrin_programs
