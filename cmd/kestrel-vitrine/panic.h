// How the program ends after a failed command-line run. Main thread only.
#pragma once

#include "pkg/base/error.h"

namespace kv::app {

// Writes "panic: ", the error text and a line end to standard error, then the call stack of the
// calling thread (function names and source lines where the binary's debug information has
// them), and ends the process with exit status 2. Where standard error is the journal
// (JOURNAL_STREAM), each of those lines starts with the critical priority, "<2>".
[[noreturn]] void PanicExit(const Error& error);

}  // namespace kv::app
