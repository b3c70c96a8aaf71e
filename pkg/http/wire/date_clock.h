// The "Date" header text: the current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
//
// One process-wide background thread, started on first use, formats the text once per second and
// publishes it whole; readers on any thread copy the latest text without locks or waiting and
// never see a half-written one. The text may lag the clock by up to a second. The thread lives
// as long as the process (it is never stopped, so readers stay safe during exit).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kv::http {

inline constexpr size_t kHttpDateSize = 29;  // every IMF-fixdate has this length

// Starts the clock now (it otherwise starts on first use); fails when its thread cannot start.
Error StartDateClock();

// Copies the current text into `out` (exactly kHttpDateSize bytes, no terminator).
void CopyHttpDate(char* out);

// The current text; for callers off the hot path (the profiling service, tests).
std::string CurrentHttpDate();

// Formats `seconds` since the epoch as an IMF-fixdate into `out` (kHttpDateSize bytes).
void FormatHttpDate(time_t seconds, char* out);

}  // namespace kv::http
