// A server's standard output that never stops it from serving. A server prints start-up and
// console lines, but its work is answering datagrams: an output that takes nothing (a pipe
// nobody reads, a terminal held with Ctrl-S, a stalled log collector) must cost lines, never
// the service.
//
// relayStandardOutput() puts a pipe of the process's own between standard output and where it
// leads. The process writes into that pipe without ever waiting (its writing end is
// non-blocking; the original output's open file, shared with the shell and other processes, is
// left as it is), and a relay thread copies what comes out of it on to the original output,
// waiting there as long as the output takes. When the pipe is full, a write fails and what it
// held is lost; a write of up to PIPE_BUF bytes (every console line of these servers) goes
// into the pipe whole or not at all, so lines are lost whole and the lines that do pass keep
// their order, and the console lock's lines stay whole. A regular file is left as it is:
// writing to it never waits.
//
// endOnStopSignals() keeps SIGTERM and SIGINT ending the process, by that signal as before,
// once the relay has passed on what it holds or stopDrainMs have passed, whichever comes first.
#pragma once

namespace kovrin_programs {

// How long a stop or an exit waits for the relay to pass on what it holds.
const int stopDrainMs = 1000;

// Puts the relay in place (above). Call it from the main thread before any other thread is
// started and before anything is written to standard output. True when the relay runs or is
// not needed (a regular file); false when it could not be set up, and standard output is then
// left as it was.
bool relayStandardOutput();

// Sends standard output to /dev/null from then on (the first call) and waits at most waitMs
// for the relay to pass on what it holds (every call, so a caller may wait in slices). True
// when all of it reached the original output (and without a relay: when no write failed);
// false when the wait ran out first or a write there failed. Runs by itself at exit and on a
// stop of endOnStopSignals (with stopDrainMs) unless the program called it already.
bool finishStandardOutputRelay(int waitMs);

// Whether a write to the original output has failed (its reader went away, a full device):
// lines are being lost there, not waiting.
bool standardOutputFailed();

// Blocks SIGTERM and SIGINT in the calling thread and starts a thread that waits for them: on
// either, it finishes the relay (stopDrainMs at most) and ends the process by that signal.
// Call it from the main thread before any other thread is started, so that every thread
// inherits the blocked signals. False when the thread cannot be started (the signals are then
// left as they were).
bool endOnStopSignals();

}  // namespace kovrin_programs
