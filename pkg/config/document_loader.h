// Loading the configuration document named by the config option's value: a local file, or an
// http or https URL fetched once. Blocking; runs on the calling thread.
//
// Every message shows the value with the password of its user information replaced by "***".
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/config/yaml_document.h"

namespace kv::config {

// The bytes named by `value`, read as a URL reference. With a host: http and https are fetched,
// any other scheme (or none) fails with "scheme of VALUE is unsupported". Else a non-empty path
// names a local file looked up by the unchanged value (file_reader.h). Else the value fails with
// "unable to determine how to load from path VALUE". A value that is no URL reference fails with
// the reader's `parse "VALUE": reason`, a failed fetch with `Get "VALUE": reason`.
Result<std::string> LoadDocumentBytes(std::string_view value);

// LoadDocumentBytes, then ParseYamlDocument; a failure of either comes back wrapped twice:
// "Unable to create input source with context: inner error: \n'" +
// "Unable to load Yaml file 'VALUE': inner error: \n'" + cause + "''".
Result<YamlDocument> LoadConfigDocument(std::string_view value);

}  // namespace kv::config
