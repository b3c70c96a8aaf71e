#include <cstdlib>

#include "cmd/kestrel-vitrine/app.h"

namespace kv::app {

// Placeholder until the web service lands.
void runApp(const cli::FlagValues&) { std::exit(1); }

}  // namespace kv::app
