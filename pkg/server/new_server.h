// NewServer: registers the web application's routes (listed in new_server.cpp; each GET route
// answers HEAD through its handler too). Everything else is left to the router's own answers
// (404, 405, 400).
//
// Call once, before serving begins; the handlers it registers are stateless and run on any
// number of reactor threads at once.
#pragma once

#include "pkg/http/core/router.h"

namespace kv::server {

void NewServer(http::Router& app);

}  // namespace kv::server
