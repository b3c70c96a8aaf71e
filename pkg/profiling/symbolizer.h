// In-process symbolization of code addresses with libdw: function names (demangled), source
// files and lines, inlined frames.
//
// One process-wide instance behind a mutex (libdw is not thread-safe); results are cached per
// address for the life of the process. Never call from a signal handler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::profiling {

struct SymbolFrame {
  std::string function;     // demangled, or qualified by its scopes; empty when unknown
  std::string system_name;  // as in the symbol table or debug information
  std::string file;         // source file of the line, empty when unknown
  int64_t line = 0;
  std::string decl_file;    // where the function is defined
  int64_t decl_line = 0;
};

struct Symbol {
  // Innermost first; the last one is the function the address's machine code belongs to.
  // Empty when nothing is known about the address.
  std::vector<SymbolFrame> frames;
  uint64_t function_start = 0;  // address of the containing symbol, 0 when unknown
  std::string module;           // file name of the object holding the address
  uint64_t module_offset = 0;   // the address less the object's load address
};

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
