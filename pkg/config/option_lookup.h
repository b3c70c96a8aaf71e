// Finding an option's value in the configuration document. Pure function over an immutable
// document; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/config/yaml_document.h"

namespace kv::config {

// The value the document gives option `name`: the top mapping's key equal to the whole name;
// otherwise, for a dotted name, the descent through every section but the last (each must be a
// key whose value is a mapping) to the last section's key. Nothing when nothing is found. A value
// found may be of any kind, null included.
std::optional<YamlNode> LookupOption(const YamlDocument& document, std::string_view name);

}  // namespace kv::config
