// In-process symbolization of code addresses with libdw: function names (demangled), source
// files and lines, inlined frames.
//
// One process-wide instance behind a mutex (libdw is not thread-safe); results are cached per
// address for the life of the process. Never call from a signal handler.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/profiling/format/code_resolver.h"

namespace kv::profiling {

// Symbolizes one address (a call site or PC).
Symbol Symbolize(uint64_t address);

// The demangled form of a mangled C++ name (the name itself when it is not one).
std::string Demangle(const char* name);

}  // namespace kv::profiling
