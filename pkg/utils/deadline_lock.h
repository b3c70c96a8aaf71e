// DeadlineLock: a lock whose taking gives up at a deadline on the monotonic clock.
//
// std::timed_mutex would do, but its try_lock_until on the steady clock goes through
// pthread_mutex_clocklock, which ThreadSanitizer does not follow; a flag under a mutex and a
// condition variable (pthread_cond_clockwait, which it does follow) give the same lock. Usable
// with std::unique_lock through try_lock_until and unlock. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kv::utils {

class DeadlineLock {
 public:
  // True once the lock is held; false when `deadline` passed first.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(mu_);
    if (!freed_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mu_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace kv::utils
