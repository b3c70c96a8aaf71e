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
};

// Symbolizes one address (a call site or PC).
Symbol Symbolize(uint64_t address);

// The demangled form of a mangled C++ name (the name itself when it is not one).
std::string Demangle(const char* name);

}  // namespace kv::profiling
