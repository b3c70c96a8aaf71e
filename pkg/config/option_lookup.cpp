#include "pkg/config/option_lookup.h"

namespace kv::config {

const YamlNode* LookupOption(const YamlDocument& document, std::string_view name) {
  const YamlNode* mapping = &document.top();
  if (const YamlNode* whole = mapping->Find(name)) return whole;
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return nullptr;
  while (dot != std::string_view::npos) {
    const YamlNode* next = mapping->Find(name.substr(0, dot));
    if (next == nullptr || next->kind != ValueKind::kMapping) return nullptr;
    mapping = next;
    name.remove_prefix(dot + 1);
    dot = name.find('.');
  }
  return mapping->Find(name);
}

}  // namespace kv::config
