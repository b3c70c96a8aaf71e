#include "pkg/http/core/held_connections.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kv::http {
namespace {

// The entries of a standing, oldest first, by their index in `entries`.
std::vector<int> Order(const HeldConnections& held, Standing standing,
                       const std::array<HeldEntry, 5>& entries) {
  std::vector<int> order;
  for (const HeldEntry* at = held.Oldest(standing); at != nullptr; at = at->held_next) {
    order.push_back(static_cast<int>(at - entries.data()));
  }
  return order;
}

TEST(HeldConnections, ListsKeepTheOrderOfWaitingThroughMovesAndRemovals) {
  HeldConnections held;
  std::array<HeldEntry, 5> entries{};
  for (int i = 0; i < 5; ++i) held.PlaceAt(entries[i], Standing::kIdle, 100 + i);
  EXPECT_EQ(Order(held, Standing::kIdle, entries), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(held.oldest_us(Standing::kIdle), 100);

  held.Place(entries[2], Standing::kIdle, 200, false);  // same standing, no restart: stays
  EXPECT_EQ(Order(held, Standing::kIdle, entries), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(entries[2].held_since_us, 102);
  held.Place(entries[0], Standing::kIdle, 201, true);   // answered a request: newly idle
  held.Place(entries[2], Standing::kHead, 202, false);  // a head began
  held.Remove(entries[4]);                              // closed
  held.Place(entries[3], Standing::kBusy, 203, false);  // an answer in flight
  EXPECT_EQ(Order(held, Standing::kIdle, entries), (std::vector<int>{1, 0}));
  EXPECT_EQ(Order(held, Standing::kHead, entries), (std::vector<int>{2}));
  EXPECT_EQ(held.count(Standing::kIdle), 2u);
  EXPECT_EQ(held.count(Standing::kHead), 1u);
  EXPECT_EQ(held.oldest_us(Standing::kIdle), 101);
  EXPECT_EQ(entries[0].held_since_us, 201);
  EXPECT_EQ(held.oldest_us(Standing::kHead), 202);
  EXPECT_EQ(entries[3].standing, Standing::kBusy);

  held.Remove(entries[1]);
  held.Remove(entries[0]);
  held.Remove(entries[0]);  // not in a list any more: nothing happens
  EXPECT_EQ(held.Oldest(Standing::kIdle), nullptr);
  EXPECT_EQ(held.count(Standing::kIdle), 0u);
  EXPECT_EQ(held.oldest_us(Standing::kIdle), HeldConnections::kNone);
}

TEST(HeldConnections, TheSlowestBodyIsTheFewestBytesPerMillisecondNotTheOldest) {
  struct Case {
    int64_t since_us;
    uint32_t bytes;
  };
  // At 1000 ms: 1000 B in 1000 ms, 10 B in 500 ms, 600 B in 300 ms.
  const Case cases[] = {{0, 1000}, {500, 10}, {700, 600}};
  HeldConnections held;
  std::array<HeldEntry, 5> entries{};
  for (int i = 0; i < 3; ++i) {
    held.PlaceAt(entries[i], Standing::kBody, cases[i].since_us);
    entries[i].body_bytes = cases[i].bytes;
  }
  EXPECT_EQ(held.SlowestBody(1000), &entries[1]);
  held.Remove(entries[1]);
  EXPECT_EQ(held.SlowestBody(1000), &entries[0]);
  EXPECT_EQ(HeldConnections().SlowestBody(1000), nullptr);
}

}  // namespace
}  // namespace kv::http
