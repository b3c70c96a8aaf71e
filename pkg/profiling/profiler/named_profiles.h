// The named profiles (allocs, block, heap, mutex, threadcreate, threads) in the profile model
// and in their person-readable text forms. Thread-safe; each call takes a fresh snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/profiling/format/profile.h"

namespace kv::profiling {

Profile HeapProfile(bool allocs);
// How many records (samples) the heap and allocs profiles would hold now: one per distinct
// stack, as the profile builder cuts and merges them, without symbolizing anything.
int64_t HeapRecordCount();
// Fail when the threads cannot be listed (/proc/self/task unreadable).
Result<Profile> ThreadsProfile();
Result<Profile> ThreadCreateProfile();
Profile ContentionProfile();

// "threads profile: total N", then each distinct stack with its count and symbolized frames.
Result<std::string> ThreadsText();
// Every thread: id, name, state, then its symbolized frames with files and lines.
Result<std::string> ThreadsDump();
// The text form of any profile: a header line, then per sample its values and stack.
std::string ProfileText(std::string_view name, const Profile& profile);

}  // namespace kv::profiling
