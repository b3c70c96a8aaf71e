// HeldConnections: one reactor's connections that hold a descriptor while no answer is on its
// way, sorted by what they wait for, each list in the order its members began waiting.
//
// When a new connection cannot be taken, the reactor closes the worst of them first (the order of
// Standing), the longest waiting first within a kind, the slowest body among bodies. Outside of
// pressure the bookkeeping is a list splice when a connection's standing changes, or when it
// answered a request (so that the idle list stays ordered by the start of idleness). A
// connection whose answers wait to be sent is held too (kUnread), stamped when they began to
// wait: a client that never reads would otherwise keep its descriptor for ever. Only a connection
// being served in the present turn is in no list.
//
// Threads: the owning reactor's only. The list sizes and the waiting start of each list's oldest
// are also published as relaxed atomics for peers, which read them to decide whom to ask for
// room; a stale figure only steers that choice.
#pragma once

#include <time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kv::http {

// What a held connection waits for, worst first.
enum class Standing : uint8_t {
  kHead,       // a request head in progress (also a fresh connection that sent nothing yet)
  kLingering,  // its closing answer went out; it reads and drops until the client's end
  kUnread,     // answers wait for the client to take them (its receive window is shut)
  kIdle,       // between requests of a kept-alive connection
  kBody,       // a request body arriving
  kBusy,       // being served: in no list
};
inline constexpr size_t kHeldKinds = 5;  // the standings before kBusy

// The clock of the lists: monotonic microseconds, through the vDSO (no system call). Read once
// per wake-up of a reactor (ReactorResources::turn_us), which stamps the places taken in it, and
// whenever a figure is compared with the present, so that the order across reactors is the order
// in time.
inline int64_t HeldClockMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The links and the waiting start that a connection carries for its list.
struct HeldEntry {
  HeldEntry* held_prev = nullptr;
  HeldEntry* held_next = nullptr;
  int64_t held_since_us = 0;  // when it took its place in the list (monotonic microseconds)
  uint32_t body_bytes = 0;    // kBody: bytes of the body received so far (saturating)
  Standing standing = Standing::kBusy;
};

class HeldConnections {
 public:
  // Moves `entry` to the end of the list of `standing` (none for kBusy), stamped `now_us` (no
  // earlier than any stamp in that list), unless it is there already and `restart` is false.
  void Place(HeldEntry& entry, Standing standing, int64_t now_us, bool restart) {
    if (entry.standing == standing) {
      if (restart && standing != Standing::kBusy) MoveToEnd(entry, now_us);
      return;
    }
    PlaceAt(entry, standing, now_us);
  }

  // The same, moving it even when it is there already.
  void PlaceAt(HeldEntry& entry, Standing standing, int64_t now_us) {
    Remove(entry);
    if (standing == Standing::kBusy) return;
    entry.standing = standing;
    entry.held_since_us = now_us;
    List& list = lists_[Index(standing)];
    entry.held_prev = list.tail;
    entry.held_next = nullptr;
    (list.tail != nullptr ? list.tail->held_next : list.head) = &entry;
    list.tail = &entry;
    Publish(standing, +1);
    if (list.head == &entry) PublishOldest(standing);
  }

  // Takes `entry` out of its list, if it is in one.
  void Remove(HeldEntry& entry) {
    if (entry.standing == Standing::kBusy) return;
    List& list = lists_[Index(entry.standing)];
    bool was_oldest = entry.held_prev == nullptr;
    (entry.held_prev != nullptr ? entry.held_prev->held_next : list.head) = entry.held_next;
    (entry.held_next != nullptr ? entry.held_next->held_prev : list.tail) = entry.held_prev;
    Publish(entry.standing, -1);
    if (was_oldest) PublishOldest(entry.standing);
    entry.held_prev = entry.held_next = nullptr;
    entry.standing = Standing::kBusy;
  }

  // The longest waiting of a standing, or null.
  HeldEntry* Oldest(Standing standing) const { return lists_[Index(standing)].head; }

  // The body with the fewest bytes received per microsecond of waiting, or null.
  HeldEntry* SlowestBody(int64_t now_us) const {
    HeldEntry* slowest = nullptr;
    // Compared as cross products: bytes_a / age_a < bytes_b / age_b.
    uint64_t slowest_bytes = 0;
    uint64_t slowest_age = 1;
    for (HeldEntry* at = Oldest(Standing::kBody); at != nullptr; at = at->held_next) {
      uint64_t age = static_cast<uint64_t>(now_us - at->held_since_us) + 1;
      if (slowest == nullptr || at->body_bytes * slowest_age < slowest_bytes * age) {
        slowest = at;
        slowest_bytes = at->body_bytes;
        slowest_age = age;
      }
    }
    return slowest;
  }

  // Any thread: how many are held in a standing (stale from other threads).
  size_t count(Standing standing) const { return counts_[Index(standing)].load(std::memory_order_relaxed); }
  // Any thread: when the oldest of a standing began waiting; kNone when the list is empty.
  static constexpr int64_t kNone = INT64_MAX;
  int64_t oldest_us(Standing standing) const {
    return oldest_us_[Index(standing)].load(std::memory_order_relaxed);
  }

 private:
  struct List {
    HeldEntry* head = nullptr;
    HeldEntry* tail = nullptr;
  };

  static size_t Index(Standing standing) { return static_cast<size_t>(standing); }

  // A connection that answered a request and waits again: the common case of a kept-alive
  // connection, so the counts stay as they are.
  void MoveToEnd(HeldEntry& entry, int64_t now_us) {
    entry.held_since_us = now_us;
    List& list = lists_[Index(entry.standing)];
    if (list.tail == &entry) {
      if (list.head == &entry) PublishOldest(entry.standing);
      return;
    }
    bool was_oldest = entry.held_prev == nullptr;
    (was_oldest ? list.head : entry.held_prev->held_next) = entry.held_next;
    entry.held_next->held_prev = entry.held_prev;
    entry.held_prev = list.tail;
    entry.held_next = nullptr;
    list.tail->held_next = &entry;
    list.tail = &entry;
    if (was_oldest) PublishOldest(entry.standing);
  }

  // Single writer: a plain load and store, no read-modify-write on the request path.
  void Publish(Standing standing, int delta) {
    std::atomic<size_t>& count = counts_[Index(standing)];
    count.store(count.load(std::memory_order_relaxed) + static_cast<size_t>(delta),
                std::memory_order_relaxed);
  }

  void PublishOldest(Standing standing) {
    const HeldEntry* head = lists_[Index(standing)].head;
    oldest_us_[Index(standing)].store(head != nullptr ? head->held_since_us : kNone,
                                      std::memory_order_relaxed);
  }

  std::array<List, kHeldKinds> lists_{};
  std::array<std::atomic<size_t>, kHeldKinds> counts_{};
  std::array<std::atomic<int64_t>, kHeldKinds> oldest_us_{kNone, kNone, kNone, kNone, kNone};
};

}  // namespace kv::http
