// The index page is rendered for every request; once the pool and the response are warm, serving
// it must not cost a heap allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "pkg/http/exchange.h"
#include "pkg/server/index_component.h"
#include "pkg/server/render.h"

namespace {

// Counts operator new calls made on this thread while counting is on.
thread_local bool counting = false;
thread_local int allocations = 0;

}  // namespace

// g++ takes the replacement pair below for a mismatch of new and free; they are a matched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kv::server {
namespace {

int AllocationsOf(int rounds, const http::Request& request, http::Response& response) {
  allocations = 0;
  counting = true;
  for (int i = 0; i < rounds; ++i) {
    response.Reset();
    static_cast<void>(Render(request, response, IndexComponent("test")));
  }
  counting = false;
  return allocations;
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
