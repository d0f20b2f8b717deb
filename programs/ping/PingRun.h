// One run of kovrin-ping: opens the socket, sends the requests, waits for their replies and
// prints a line per reply and the summary.
#pragma once

#include "PingOptions.h"

// Runs the pings that options describe and returns the exit status.
int runPing(const PingOptions& options);
