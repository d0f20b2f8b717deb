// How kovrin-ping stops and writes: SIGINT and SIGTERM ask the run to stop (a flag, and a byte
// in a pipe that every wait watches, so a stop that comes just before a wait still ends it);
// SIGPIPE is ignored, so a reader that goes away is output that cannot be written (EPIPE), not
// the end of the process. Standard output becomes a stream whose writes wait for the output
// as long as it takes while the run goes on, and at most PING_STOP_GRACE_MS once a stop came
// or the output's deadline passed: after that every write fails at once, so a stop ends the
// run in bounded time whatever its reader does, and no line is ever cut by a signal.
#pragma once

#include <chrono>
#include <cstdint>

// How long output may still take after a stop (or past the output deadline), in ms.
const int PING_STOP_GRACE_MS = 1000;

// Installs the stop handlers and ignores SIGPIPE; false when the stop pipe cannot be made.
bool installPingStop();
// Whether a stop was asked.
bool pingStopRequested();
// The stop pipe's read end, for a readiness wait (readable once a stop came).
int pingStopDescriptor();

// Replaces stdout by the waiting stream described above (line-buffered); false when it
// cannot be made (stdout is then unchanged).
bool routePingOutput();
// For the agent, whose probes and metrics must never wait for its output: puts the servers'
// standard-output relay (ServerConsole.h) behind the stream above and starts it in dropping
// mode: a line standard output cannot take at once is dropped whole and counted, and the run
// goes on; a reader that went away or a full device still fails the stream. Call it before
// any other thread is started and before anything is written. False when it cannot be set up.
bool routeAgentOutput();
// Dropping mode on (the run) or off (its summaries, whose writes wait as described above).
void setPingOutputDropping(bool drop);
// The lines dropped so far; any thread may read it.
uint64_t pingOutputLinesDropped();
// Ends the output of a run: flushes it (waiting), then lets the relay pass on what it holds,
// waiting as a write does. True when everything written reached standard output; false when
// a write failed or the wait ran out. Nothing written after it reaches standard output.
bool finishPingOutput();

// The moment after which output counts as stopped too (a run's deadline): writes then get
// PING_STOP_GRACE_MS more.
void setPingOutputDeadline(std::chrono::steady_clock::time_point deadline);
