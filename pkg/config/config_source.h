// The configuration-document source: the before-action hook that fills, from one YAML document,
// the file-backed options that the command line and the environment left open.
//
// Runs once on the main thread before the logger exists; it logs nothing and returns its failure
// as an Error whose text is the whole message the run reports.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/flag_values.h"
#include "pkg/cli/option.h"

namespace kv::config {

// `options` is the application's option table (the five application options, in order);
// `config_option` names the option that holds the document's location ("config").
Error ApplyConfigDocument(cli::FlagValues& values, const std::vector<cli::Option>& options,
                          std::string_view config_option);

}  // namespace kv::config
