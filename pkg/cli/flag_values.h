// FlagValues: the resolved option values of one command-line run.
//
// Created by the run, filled by registration (environment fallback), argument reading and the
// before-action hook (Assign), then handed read-only to the action. Lookups take any of an
// option's names (case-sensitive); an undefined name reads as "", 0 or false and is never set.
// Single-threaded: written only on the main thread before the action begins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/option.h"

namespace kv::cli {

class FlagValues {
 public:
  // The current value as text: an integer in decimal, a boolean as "true"/"false".
  virtual std::string Text(std::string_view name) const = 0;
  // The current value read with the integer rules; 0 when undefined or not an integer.
  virtual int64_t Integer(std::string_view name) const = 0;
  // True when the value's text is 1, t, T, true, TRUE or True.
  virtual bool Boolean(std::string_view name) const = 0;
  // Given on the command line, supplied by its environment variable, or assigned.
  virtual bool WasSet(std::string_view name) const = 0;
  // Reads `text` as the command line would, makes it the value and marks the option set.
  // Fails with "parse error" / "value out of range" (option left unmarked), or
  // "no such flag -NAME" for an undefined name.
  virtual Error Assign(std::string_view name, std::string_view text) = 0;

 protected:
  ~FlagValues() = default;
};

}  // namespace kv::cli
