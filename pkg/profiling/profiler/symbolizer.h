// In-process symbolization of code addresses with libdw: function names (demangled), source
// files and lines, inlined frames.
//
// One process-wide instance behind a mutex (libdw is not thread-safe); results are cached per
// address for the life of the process, except those of a look-up that could not open or read a
// file for want of descriptors or memory: the next look-up starts afresh. Never call from a
// signal handler.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/profiling/format/code_resolver.h"

namespace kv::profiling {

// Symbolizes one address (a call site or PC). Code of the program and of libraries is named
// from its debug information (its own, or a separate debug file) or from its symbol table
// (.symtab, else .dynsym) when the address lies inside a symbol's extent; otherwise `frames` is
// empty and only `module` and `module_offset` say where the address is.
Symbol Symbolize(uint64_t address);

// Where separate debug files are looked for, in libdw's syntax (folders separated by ':'; an
// empty entry is the object's own folder). The default is the system's, /usr/lib/debug among
// them. Forgets everything symbolized so far. Lets a test see what a machine without debug
// packages sees.
void SetDebugInfoSearchPath(std::string path);

// The demangled form of a mangled C++ name (the name itself when it is not one).
std::string Demangle(const char* name);

}  // namespace kv::profiling
