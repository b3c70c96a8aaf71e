#include "pkg/config/value_kind.h"

namespace kv::config {

std::string_view TypeWord(ValueKind kind) {
  switch (kind) {
    case ValueKind::kString:
      return "string";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kNull:
      return "<nil>";
    case ValueKind::kInt:
      return "int";
    case ValueKind::kUint64:
      return "uint64";
    case ValueKind::kFloat:
      return "float64";
    case ValueKind::kTimestamp:
      return "timestamp";
    case ValueKind::kSequence:
      return "sequence";
    case ValueKind::kMapping:
      return "mapping";
  }
  return "string";
}

std::string_view ShortTag(ValueKind kind) {
  switch (kind) {
    case ValueKind::kString:
      return "!!str";
    case ValueKind::kBool:
      return "!!bool";
    case ValueKind::kNull:
      return "!!null";
    case ValueKind::kInt:
      return "!!int";
    case ValueKind::kUint64:
      return "!!int";
    case ValueKind::kFloat:
      return "!!float";
    case ValueKind::kTimestamp:
      return "!!timestamp";
    case ValueKind::kSequence:
      return "!!seq";
    case ValueKind::kMapping:
      return "!!map";
  }
  return "!!str";
}

}  // namespace kv::config
