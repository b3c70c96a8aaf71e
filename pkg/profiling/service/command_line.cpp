/*
 * Splits the raw command line at its NUL bytes, redacts each piece and joins the results with the
 * same NULs in place.
 */
#include "pkg/profiling/service/command_line.h"

namespace kv::profiling {
namespace {

std::string RedactArgument(std::string_view argument, ValueRedactor redact) {
  if (argument.starts_with('-')) {
    // Only the first '=' splits: "--u=a=b" keeps "--u=" and hands "a=b" to the redactor.
    if (size_t equals = argument.find('='); equals != std::string_view::npos) {
      return std::string(argument.substr(0, equals + 1)) + redact(argument.substr(equals + 1));
    }
  }
  return redact(argument);
}

}  // namespace

std::string RedactCommandLine(std::string_view raw, ValueRedactor redact) {
  if (redact == nullptr) return std::string(raw);
  std::string out;
  while (!raw.empty()) {
    size_t end = raw.find('\0');
    out += RedactArgument(raw.substr(0, end), redact);
    if (end == std::string_view::npos) break;
    out += '\0';
    raw.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace kv::profiling
