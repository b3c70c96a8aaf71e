// Test support: counts the global operator new calls made on the calling thread while an
// AllocationCount is alive. Linking kv_allocation_counter replaces the test binary's global
// operator new/delete (malloc-backed); only tests that prove "no allocation" link it.
#pragma once

namespace kv::testing {

class AllocationCount {
 public:
  AllocationCount();   // starts counting from zero on this thread
  ~AllocationCount();  // stops counting
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  int count() const;
};

}  // namespace kv::testing
