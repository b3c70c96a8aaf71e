/*
 * Drives the free list with a counting link policy, checking reuse order, the bound and what is
 * freed, then checks that the buffer pool keeps its two block sizes in separate lists.
 */
#include "pkg/http/core/bounded_free_list.h"

#include <gtest/gtest.h>

#include "pkg/http/core/buffer_pool.h"

namespace kv::http {
namespace {

struct Item {
  Item* next = nullptr;
};

// Counts what the list allocates and frees.
struct CountingLinks {
  // Shared by every list using these links, so the exact counts below need it to start at zero.
  static inline int alive = 0;
  static Item* New() {
    ++alive;
    return new Item;
  }
  static void Delete(Item* item) {
    --alive;
    delete item;
  }
  static Item* Next(const Item* item) { return item->next; }
  static void SetNext(Item* item, Item* next) { item->next = next; }
};

TEST(BoundedFreeList, ReusesTheLastGivenAndKeepsNoMoreThanItsBound) {
  {
    // The inner scope ends the list's life before the final count is checked.
    BoundedFreeList<Item, CountingLinks> list(2);
    EXPECT_EQ(list.TakeHeld(), nullptr);
    Item* a = list.Take();
    Item* b = list.Take();
    Item* c = list.Take();
    EXPECT_EQ(CountingLinks::alive, 3);
    list.Give(a);
    list.Give(b);
    list.Give(c);  // over the bound: freed
    EXPECT_EQ(list.free_count(), 2u);
    EXPECT_EQ(CountingLinks::alive, 2);
    // Last in, first out: c was never linked, so b is on top.
    EXPECT_EQ(list.Take(), b);
    EXPECT_EQ(list.TakeHeld(), a);
    EXPECT_EQ(list.TakeHeld(), nullptr);
    list.Give(a);
    list.Give(b);
    // Pops and frees b, the last given; a stays.
    list.ReleaseSpare(1);
    EXPECT_EQ(list.free_count(), 1u);
    EXPECT_EQ(CountingLinks::alive, 1);
    // One is kept already, so the first new item is linked and the other four are freed as soon as
    // they are made.
    list.Prefill(5);  // within the bound
    EXPECT_EQ(list.free_count(), 2u);
    EXPECT_EQ(CountingLinks::alive, 2);
  }
  EXPECT_EQ(CountingLinks::alive, 0) << "what the list keeps is freed with it";
}

TEST(BufferPool, KeepsBothSizesApartEachWithinTheBound) {
  BufferPool pool(1);
  char* big = pool.Take();
  char* small = pool.TakeSmall();
  pool.Give(big);
  pool.GiveSmall(small);
  pool.Give(new char[BufferPool::kBlockSize]);  // over the bound: freed
  EXPECT_EQ(pool.free_blocks(), 1u);
  EXPECT_EQ(pool.free_small_blocks(), 1u);
  EXPECT_EQ(pool.TakeHeld(), big);
  EXPECT_EQ(pool.TakeSmall(), small);
  // Both blocks go back so that the pool's destructor frees them.
  pool.Give(big);
  pool.GiveSmall(small);
}

}  // namespace
}  // namespace kv::http
