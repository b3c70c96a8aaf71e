/*
 * Resolves an option name against the document's top mapping, trying it as one literal key before
 * splitting it at dots.
 */
#include "pkg/config/option_lookup.h"

namespace kv::config {

std::optional<YamlNode> LookupOption(const YamlDocument& document, std::string_view name) {
  YamlNode mapping = document.top();
  // A top-level key spelled `a.b` therefore wins over key `b` inside section `a`.
  if (std::optional<YamlNode> whole = mapping.Find(name)) return whole;
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  while (dot != std::string_view::npos) {
    const std::optional<YamlNode> next = mapping.Find(name.substr(0, dot));
    if (!next || next->kind() != ValueKind::kMapping) return std::nullopt;
    mapping = *next;
    name.remove_prefix(dot + 1);
    dot = name.find('.');
  }
  return mapping.Find(name);
}

}  // namespace kv::config
