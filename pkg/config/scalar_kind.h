// Kind resolution of YAML scalars: which kind a scalar of the document has, decided by its style,
// its tag and, for untagged plain scalars, its text. Pure functions; safe from any thread.
//
// Untagged plain scalars, first rule that matches:
//   "", "~", "null", "Null", "NULL"                         null
//   "true", "True", "TRUE", "false", "False", "FALSE"       bool
//   with every "_" removed: [+-] then 0x/0o/0b digits, a leading 0 (octal) or decimal digits;
//     fits int64 -> int, fits uint64 -> uint64, a longer decimal integer -> float64
//   [+-] decimal number with a fraction or an exponent; [+-].inf/.Inf/.INF; .nan/.NaN/.NAN
//                                                            float64
//   yyyy-mm-dd, or yyyy-m-d then T, t or blanks, h:mm:ss[.fraction][ Z | +-h[:mm]]
//                                                            timestamp
//   anything else (yes, no, on, off included)                string
// Quoted and block scalars are strings unless tagged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/config/value_kind.h"

namespace kv::config {

struct ScalarValue {
  ValueKind kind = ValueKind::kString;
  std::string text;               // string: the text itself (decoded for !!binary); others: as written
  int64_t integer = 0;            // kInt
  uint64_t unsigned_integer = 0;  // kUint64
  bool boolean = false;           // kBool
};

// The kind of an untagged plain scalar.
ScalarValue ResolvePlainScalar(std::string_view text);

// The value of a scalar with an explicit tag (full form, "tag:yaml.org,2002:int"; "!" is the
// non-specific tag and gives a string). Fails with a reason when the text is not a value of the
// tag's kind, or when the tag names no scalar type of the YAML core and timestamp schemas.
Result<ScalarValue> ResolveTaggedScalar(std::string_view tag, std::string_view text);

// The value of a scalar whose kind was already resolved, from the kind and the text it kept (as
// written for every kind but a decoded !!binary string): the integer of kInt and kUint64, the
// truth of kBool.
ScalarValue ScalarOfKind(ValueKind kind, std::string_view text);

// The short form of a tag for messages ("tag:yaml.org,2002:int" -> "!!int"; others unchanged).
std::string ShortTagName(std::string_view tag);

// `text` cut to its first 7 characters followed by "..." when it is longer than 10 characters,
// with control characters escaped (EscapeControlBytes); an escape counts as the one character it
// stands for.
std::string ShortExcerpt(std::string_view text);

// `text` with every control character (C0, DEL, C1) and every byte that is not part of valid
// UTF-8 written as \xNN, so that a document's bytes never drive a terminal; all else unchanged.
std::string EscapeControlBytes(std::string_view text);

inline constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

}  // namespace kv::config
