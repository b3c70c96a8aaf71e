// Process control: what the process arranges at its start (standard descriptors that are
// surely open, broken pipes that are errors rather than the end), and SIGTERM and SIGINT taken
// as requests to stop, with the end of the process by such a signal once the stop is done.
//
// BlockStopSignals must run on the main thread before any other thread exists: every thread
// started later inherits the block, so the signals stay pending until one thread takes them with
// WaitForStopSignal. A signal the process was started with ignored stays ignored.
#pragma once

#include <chrono>
#include <string_view>

namespace kv {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every thread it starts later).
void BlockStopSignals();

// Waits until SIGTERM, SIGINT or SIGHUP arrives and returns its number. The caller's block must hold.
int WaitForStopSignal();

// The same for at most `timeout`; 0 when none arrived in that time.
int WaitForStopSignalFor(std::chrono::milliseconds timeout);

// "SIGTERM", "SIGINT" or "SIGHUP" (any other number gives "signal").
std::string_view StopSignalName(int signal);

// Ends the process by `signal` with its default action, so that whoever waits for the process
// sees the status that signal gives when it is not handled. Falls back to exit status
// 128 + signal should the signal not end the process.
[[noreturn]] void EndBySignal(int signal);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that nothing opened later
// takes one of their numbers (a listener as standard input, a pipe as standard output).
void GuardStandardDescriptors();

// Takes DEBUGINFOD_URLS out of the environment: the profiler's symbol look-ups read debug
// information from this machine's files only. With the variable set, libdw would ask those
// servers over the network from inside a profile request: an outgoing connection, a wait of
// unknown length and files from elsewhere, none of which the server should ever cause. On the
// main thread before any other thread exists (the environment is not safe to change later).
void KeepDebugInformationLocal();

// Ignores SIGPIPE for the process: a write to a pipe or socket whose reader has gone fails with
// EPIPE, which the writer handles, instead of ending the process.
void IgnoreBrokenPipes();

}  // namespace kv
