// The index page is rendered for every request; once the pool and the response are warm, serving
// it must not cost a heap allocation.
#include <gtest/gtest.h>

#include <string>

#include "pkg/base/allocation_counter.h"
#include "pkg/http/wire/exchange.h"
#include "pkg/server/index_component.h"
#include "pkg/server/render.h"

namespace kv::server {
namespace {

int AllocationsOf(int rounds, const http::Request& request, http::Response& response) {
  kv::testing::AllocationCount counter;
  for (int i = 0; i < rounds; ++i) {
    response.Reset();
    static_cast<void>(Render(request, response, IndexComponent("test")));
  }
  return counter.count();
}

TEST(RenderAllocation, WarmIndexRenderDoesNotAllocate) {
  http::Request request;
  request.method = "GET";
  request.target = "/";
  http::Response response;
  // The cold start takes a new buffer and grows the body: proof that the counter sees them.
  EXPECT_GT(AllocationsOf(3, request, response), 0);

  EXPECT_EQ(AllocationsOf(1000, request, response), 0);
  EXPECT_EQ(response.body().size(), 40u);
  EXPECT_EQ(response.content_type(), "text/html");
}

}  // namespace
}  // namespace kv::server
