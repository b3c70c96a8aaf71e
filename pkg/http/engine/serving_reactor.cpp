/*
 * Keeps the backend-independent bookkeeping of a reactor thread: requests from other threads,
 * closing held connections, and the end of each loop turn. Peers leave counts in atomics and wake
 * the loop, which collects them in HandleReclaimRequests and passes their sum to the acceptor.
 * Expiry of lingering connections and the sweep while stopping run from FinishTurn, and
 * WaitTimeoutMs bounds the wait so that both come round on an idle reactor.
 */
#include "pkg/http/engine/serving_reactor.h"

#include <sys/socket.h>

#include <algorithm>
#include <new>

#include "pkg/base/trace_events.h"
#include "pkg/http/core/engine_notices.h"
#include "pkg/http/engine/acceptor.h"

namespace kv::http {
namespace {

constexpr int64_t kLingerUs = ServingReactor::kLingerMs * 1000;

}  // namespace

void ServingReactor::AskToReclaim(Standing standing, size_t count) {
  // Only the request that finds the count at zero wakes the loop; later ones join it, since the
  // loop takes the whole count at once.
  if (reclaim_asked_[static_cast<size_t>(standing)].fetch_add(count, std::memory_order_relaxed) == 0) {
    Wake();
  }
}

size_t ServingReactor::Reclaim(Standing standing, size_t count, int64_t not_after_us) {
  size_t closed = 0;
  for (; closed < count; ++closed) {
    HeldEntry* victim =
        standing == Standing::kBody ? held().SlowestBody(HeldClockMicros()) : held().Oldest(standing);
    if (victim == nullptr || victim->held_since_us > not_after_us) break;
    // AbortHeld has to take the victim off its held list, or the next pass would pick it again.
    AbortHeld(*victim);
  }
  notices().Reclaimed(closed);
  return closed;
}

void ServingReactor::HandleReclaimRequests() {
  if (release_asked_.exchange(false, std::memory_order_relaxed)) ReleaseSpareMemory();
  size_t any = 0;
  // Back at zero, so that the next AskToReclaim wakes the loop again.
  for (std::atomic<size_t>& asked : reclaim_asked_) any += asked.exchange(0, std::memory_order_relaxed);
  Acceptor* accepting = acceptor();
  // A request can come late: once no room is wanted any more, nothing is closed for it.
  if (any == 0 || accepting == nullptr || !accepting->RoomWanted()) return;
  accepting->MakeRoomAsked(*this, any);
}

void ServingReactor::DiscardUnsentOnClose(int fd) {
  // With a linger time of zero, close sends a reset and drops unsent data.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void ServingReactor::RestoreReserve() {
  if (Acceptor* accepting = acceptor(); accepting != nullptr) accepting->RestoreReserve();
}

void ServingReactor::FinishTurn() {
  CloseExpiredLingering();
  RestoreReserve();
  if (StopSweepDue()) {
    try {
      StopConnections();
    } catch (const std::bad_alloc&) {
      // StopSweepDue has already noted the time, so the sweep is tried again after kStopSweepMs.
      notices().AllocationFailed();
    }
  }
}

void ServingReactor::CloseExpiredLingering() {
  if (held().Oldest(Standing::kLingering) == nullptr) return;
  const int64_t now_us = HeldClockMicros();
  for (;;) {
    HeldEntry* oldest = held().Oldest(Standing::kLingering);
    if (oldest == nullptr || now_us - oldest->held_since_us < kLingerUs) return;
    AbortHeld(*oldest);
  }
}

// Without a lingering connection nothing is due at any time, so the wait has no time-out.
int ServingReactor::WaitTimeoutMs() const {
  const int sweep = stopping() ? kStopSweepMs : -1;
  const HeldEntry* oldest = held().Oldest(Standing::kLingering);
  if (oldest == nullptr) return sweep;
  int64_t left_us = oldest->held_since_us + kLingerUs - HeldClockMicros();
  // The division rounds down, so one is added to avoid waking early: 2500 us left gives 3 ms, an
  // overdue connection 1 ms.
  const int linger = static_cast<int>(std::clamp<int64_t>(left_us / 1000, 0, kLingerMs)) + 1;
  return sweep < 0 ? linger : std::min(linger, sweep);
}

void ServingReactor::RunThreadStart() const {
  trace::PrepareThisThread();
  if (thread_start_ != nullptr) thread_start_();
}

bool ServingReactor::StopSweepDue() {
  if (!stopping()) return false;
  const int64_t now = HeldClockMicros();
  if (now - last_stop_sweep_us_ < int64_t{kStopSweepMs} * 1000) return false;
  last_stop_sweep_us_ = now;
  return true;
}

}  // namespace kv::http
