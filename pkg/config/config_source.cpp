#include "pkg/config/config_source.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "pkg/config/document_loader.h"
#include "pkg/config/option_lookup.h"
#include "pkg/config/value_kind.h"

namespace kv::config {
namespace {

ValueKind KindOf(cli::OptionKind kind) {
  switch (kind) {
    case cli::OptionKind::kInteger:
      return ValueKind::kInt;
    case cli::OptionKind::kBoolean:
      return ValueKind::kBool;
    case cli::OptionKind::kText:
      return ValueKind::kString;
  }
  return ValueKind::kString;
}

// Present at all counts, even empty: an operator who exported the variable chose it over the file.
bool AnyVariablePresent(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (std::getenv(name.c_str()) != nullptr) return true;
  }
  return false;
}

// The value as the command line would have written it, or the mismatch error. Kinds are never
// converted into one another.
Result<std::string> OptionText(const cli::Option& option, const YamlNode& value) {
  const ValueKind expected = KindOf(option.kind);
  if (value.kind() != expected) {
    std::string text = "Mismatched type for flag '" + option.name + "'. Expected '";
    text += TypeWord(expected);
    text += "' but actual is '";
    text += TypeWord(value.kind());
    text += '\'';
    return Error::Failure(std::move(text));
  }
  const ScalarValue scalar = value.scalar();
  switch (value.kind()) {
    case ValueKind::kInt:
      return std::to_string(scalar.integer);
    case ValueKind::kBool:
      return std::string(scalar.boolean ? "true" : "false");
    default:
      return scalar.text;
  }
}

}  // namespace

Error ApplyConfigDocument(cli::FlagValues& values, const std::vector<cli::Option>& options,
                          std::string_view config_option) {
  const std::string location = values.Text(config_option);
  if (location.empty()) return Error();
  Result<YamlDocument> document = LoadConfigDocument(location);
  if (!document.ok()) return document.error();
  for (const cli::Option& option : options) {
    if (!option.file_backed) continue;
    if (values.WasSet(option.name) || AnyVariablePresent(option.env_vars)) continue;
    const std::optional<YamlNode> value = LookupOption(*document, option.name);
    if (!value) continue;
    Result<std::string> text = OptionText(option, *value);
    if (!text.ok()) return text.error();
    if (Error error = values.Assign(option.name, *text)) return error;
  }
  return Error();
}

}  // namespace kv::config
