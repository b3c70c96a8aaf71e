// NewServer: the web application's route table. GET of "/" serves the index page, and so HEAD
// of "/" too (a GET route answers HEAD through its handler); everything else is left to the router's own answers (404, 405, 400).
//
// Call once, before serving begins; the index handler it registers is stateless and runs on
// any number of reactor threads at once.
#pragma once

#include "pkg/http/core/router.h"

namespace kv::server {

void NewServer(http::Router& app);

}  // namespace kv::server
