#include "pkg/http/core/buffer_handle.h"

#include <gtest/gtest.h>

#include "pkg/http/core/buffer_pool.h"

namespace kv::http {
namespace {

using Kind = BufferHandle::Kind;

// Each kind goes back where it came from: blocks to their own free list, a heap buffer and
// borrowed bytes to neither.
TEST(BufferHandle, GivesEachKindBackWhereItCameFrom) {
  const char borrowed[] = "GET / HTTP/1.1\r\n";
  for (const Kind kind : {Kind::kBlock, Kind::kSmallBlock, Kind::kHeap, Kind::kBorrowed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    BufferPool pool;
    pool.Prefill(1);  // one of each size
    BufferHandle handle;
    switch (kind) {
      case Kind::kBlock:
        handle.TakeBlock(pool);
        EXPECT_EQ(pool.free_blocks(), 0u);
        break;
      case Kind::kSmallBlock:
        handle.TakeSmallBlock(pool);
        EXPECT_EQ(pool.free_small_blocks(), 0u);
        break;
      case Kind::kHeap:
        handle.NewHeap(3 * BufferPool::kBlockSize);
        break;
      default:
        handle.Borrow(borrowed);
        EXPECT_EQ(handle.data(), borrowed);
        break;
    }
    EXPECT_TRUE(handle.held());
    EXPECT_EQ(handle.kind(), kind);
    EXPECT_EQ(handle.owned_heap(), kind == Kind::kHeap);
    handle.Give(pool);
    EXPECT_FALSE(handle.held());
    EXPECT_EQ(handle.kind(), Kind::kNone);
    EXPECT_EQ(pool.free_blocks(), 1u);
    EXPECT_EQ(pool.free_small_blocks(), 1u);
    handle.Give(pool);  // an empty handle gives nothing
    EXPECT_EQ(pool.free_blocks(), 1u);
    EXPECT_EQ(pool.free_small_blocks(), 1u);
  }
}

// Taking a held block never allocates: with none kept the handle stays empty. Adopting moves the
// buffer and its kind, so it is given back once, the right way.
TEST(BufferHandle, TakesOnlyHeldBlocksWhenAskedAndAdoptsWithItsKind) {
  BufferPool pool;
  BufferHandle handle;
  EXPECT_FALSE(handle.TakeHeldBlock(pool));
  EXPECT_FALSE(handle.held());
  EXPECT_EQ(handle.kind(), Kind::kNone);
  pool.Prefill(1);
  ASSERT_TRUE(handle.TakeHeldBlock(pool));
  EXPECT_EQ(handle.kind(), Kind::kBlock);

  BufferHandle other;
  other.TakeSmallBlock(pool);
  char* const small = other.data();
  handle.Give(pool);
  handle.Adopt(other);
  EXPECT_FALSE(other.held());
  EXPECT_EQ(other.kind(), Kind::kNone);
  EXPECT_EQ(handle.data(), small);
  EXPECT_EQ(handle.kind(), Kind::kSmallBlock);
  handle.Give(pool);
  EXPECT_EQ(pool.free_blocks(), 1u);
  EXPECT_EQ(pool.free_small_blocks(), 1u);
}

}  // namespace
}  // namespace kv::http
