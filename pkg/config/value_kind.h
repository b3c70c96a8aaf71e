// ValueKind: the kind of one value of a configuration document, which decides whether the value
// fits an option, and the words messages use for it. Constant data; safe from any thread.
//
// Type words: "string", "bool", "<nil>" (null), "int", "uint64" (beyond the signed 64-bit range),
// "float64", "timestamp" (a date or a date and time), "sequence" and "mapping".
#pragma once

#include <cstdint>
#include <string_view>

namespace kv::config {

enum class ValueKind : uint8_t {
  kString,
  kBool,
  kNull,
  kInt,
  kUint64,
  kFloat,
  kTimestamp,
  kSequence,
  kMapping
};

// The word "%T" shows for a value of this kind.
std::string_view TypeWord(ValueKind kind);

// The short tag of the kind's node ("!!str", "!!int", "!!seq", "!!map", ...).
std::string_view ShortTag(ValueKind kind);

// The name of the document's general mapping type, the target of "cannot unmarshal ... into %s".
inline constexpr std::string_view kMappingTypeName = "mapping";

}  // namespace kv::config
