#include "pkg/config/config_source.h"

namespace kv::config {

// Placeholder until the document loader lands: no document is ever read.
Error ApplyConfigDocument(cli::FlagValues&, const std::vector<cli::Option>&, std::string_view) {
  return Error();
}

}  // namespace kv::config
