// What a profile builder asks about the program's code: which objects are loaded where, and what
// a code address means (function, source file and line, inlined frames). The format defines the
// questions; the profiler answers them for the running process, and a test may answer them with
// a fixture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/profiling/format/profile.h"

namespace kv::profiling {

struct SymbolFrame {
  std::string function;     // demangled, or qualified by its scopes; empty when unknown
  std::string system_name;  // as in the symbol table or debug information
  std::string file;         // source file of the line, empty when unknown
  int64_t line = 0;
  std::string decl_file;  // where the function is defined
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

// Implementations say themselves from which threads they may be called.
class CodeResolver {
 public:
  virtual ~CodeResolver() = default;
  // The code mappings, ids 1, 2, ... in order.
  virtual std::vector<Mapping> Mappings() const = 0;
  // What is known about one address (a call site or PC).
  virtual Symbol Resolve(uint64_t address) const = 0;
};

// The id of the mapping holding `address`, 0 when none does.
uint64_t MappingIdFor(const std::vector<Mapping>& mappings, uint64_t address);

// How a reader is to name an address that no symbol covers: "library+0xOFFSET", the object's
// file name (without its folder) and the offset into it; "?" when it lies in no loaded object.
std::string PlaceWithoutName(const Symbol& symbol);

// How many leading addresses of `stack` lie in code mappings: a frame walk that strays off the
// real stack yields addresses outside them, and everything from the first such one is junk.
size_t CodePrefixLength(const std::vector<Mapping>& mappings, std::span<const uintptr_t> stack);

}  // namespace kv::profiling
