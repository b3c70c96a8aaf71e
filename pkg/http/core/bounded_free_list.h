// BoundedFreeList: one reactor's free list of objects of one kind, kept for reuse up to a bound.
//
// Taking pops the last object given (or allocates one when the list is empty), giving pushes it
// back (or frees it when the list already holds `max_free`), so steady serving allocates nothing
// and a flood leaves no more behind than the bound. The list links free objects through storage
// inside them, as `Links` says, so keeping one costs nothing beside it. Take throws
// std::bad_alloc when memory is out; Give, TakeHeld and ReleaseSpare never allocate. Owned by one
// reactor thread and used only on it: not thread-safe.
//
// `Links` gives four static functions: T* New(), void Delete(T*), T* Next(const T*) and
// void SetNext(T*, T*).
#pragma once

#include <cstddef>

namespace kv::http {

template <typename T, typename Links>
class BoundedFreeList {
 public:
  explicit BoundedFreeList(size_t max_free) : max_free_(max_free) {}
  ~BoundedFreeList() { ReleaseSpare(0); }
  BoundedFreeList(const BoundedFreeList&) = delete;
  BoundedFreeList& operator=(const BoundedFreeList&) = delete;

  // One kept for reuse, or a new one.
  T* Take() {
    T* item = TakeHeld();
    if (item == nullptr) [[unlikely]]
      return Links::New();
    return item;
  }
  // One kept for reuse, or null: never allocates (for answering after an allocation failed).
  T* TakeHeld() {
    T* item = head_;
    if (item != nullptr) {
      head_ = Links::Next(item);
      --free_count_;
    }
    return item;
  }
  // Keeps `item` (from Take) for reuse, or frees it when `max_free` are kept already.
  void Give(T* item) {
    if (free_count_ >= max_free_) [[unlikely]] {
      Links::Delete(item);
      return;
    }
    Links::SetNext(item, head_);
    head_ = item;
    ++free_count_;
  }

  size_t free_count() const { return free_count_; }

  // Fills the list with `count` new ones up front (within the bound), so that a reactor can still
  // serve a few connections when memory has run out (its own allocator arena may have none left
  // while another thread's holds what a flood gave back).
  void Prefill(size_t count) {
    for (size_t i = 0; i < count; ++i) Give(Links::New());
  }

  // Frees those kept beyond `keep`, so that the allocator can give their memory to whoever needs
  // it (after an allocation failed, what one reactor keeps from a flood is what another's
  // connections are short of).
  void ReleaseSpare(size_t keep) {
    while (free_count_ > keep) Links::Delete(TakeHeld());
  }

 private:
  T* head_ = nullptr;
  size_t free_count_ = 0;
  size_t max_free_;
};

}  // namespace kv::http
