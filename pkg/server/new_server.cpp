#include "pkg/server/new_server.h"

#include "pkg/server/index_component.h"
#include "pkg/server/render.h"

namespace kv::server {
namespace {

void IndexHandler(const http::Request& request, http::Response& response) {
  // Components are immutable and read the year as they render, so one page serves every request
  // on every thread.
  static const IndexPage page = IndexComponent("test");
  // The page depends on the request and the moment only (the year it shows): identical
  // requests at the same moment (pipelined behind this one, or served in the same wake-up of
  // the engine) get a copy of its answer.
  response.SetRepeatable();
  // Render turns every failure into the response itself; there is nothing left to report.
  static_cast<void>(Render(request, response, page));
}

}  // namespace

void NewServer(http::Router& app) {
  // A GET route answers HEAD through the same handler.
  app.Handle("GET", "/", IndexHandler);
}

}  // namespace kv::server
