#include "cmd/kestrel-vitrine/app.h"

namespace kv::app {

// Placeholder until the logger lands.
void initLogging(const cli::FlagValues&) {}

}  // namespace kv::app
