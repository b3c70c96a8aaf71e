// One step of a stack walk by the unwind tables (the .eh_frame call-frame information every
// loaded object carries for its code, found through its .eh_frame_hdr search table).
//
// Async-signal-safe: no allocation, no lock, no loader call. The tables are read in place (the
// caller vouches that they lie in a mapped, readable segment and says where it ends); stack words
// are read through the caller's checked reader. x86-64 only: elsewhere every step fails.
#pragma once

#include <cstdint>

namespace kv::profiling {

// Registers in the DWARF numbering of x86-64: 0 rax, 1 rdx, 2 rcx, 3 rbx, 4 rsi, 5 rdi, 6 rbp,
// 7 rsp, 8-15 r8-r15, 16 the return address (the PC of the frame).
inline constexpr int kUnwindRegisters = 17;
inline constexpr int kRegFramePointer = 6;
inline constexpr int kRegStackPointer = 7;
inline constexpr int kRegPc = 16;

struct RegisterSet {
  uintptr_t value[kUnwindRegisters] = {};
  uint32_t known = 0;  // bit r: value[r] is the frame's own

  bool Has(int r) const { return (known >> r) & 1u; }
  void Set(int r, uintptr_t v) {
    value[r] = v;
    known |= 1u << r;
  }
};

// The unwind tables of one loaded object: its .eh_frame_hdr, and the readable segment that
// holds it (and, in every layout the linkers make, the .eh_frame it indexes).
struct UnwindTables {
  uintptr_t header = 0;
  uintptr_t segment_start = 0;
  uintptr_t segment_end = 0;
};

// Reads one word of stack (or other data memory), false when it is unreadable.
class WordReader {
 public:
  virtual bool Word(uintptr_t address, uintptr_t& value) = 0;

 protected:
  ~WordReader() = default;
};

enum class UnwindStep {
  kCaller,     // `regs` now hold the caller's frame
  kOutermost,  // the tables say this frame has no caller: the thread's (or program's) entry
  kNoEntry,    // the tables do not cover the PC
  kFailed,     // a rule the walk cannot follow, or unreadable memory
};

// Steps from the frame `regs` describe to its caller. `at_call`: the frame's PC is a return
// address (every frame but the interrupted one), so the call instruction before it is the
// place whose rules apply. `signal_frame` is set when the frame is a signal trampoline's, whose
// caller's PC is then an interrupted instruction rather than a return address.
UnwindStep StepByTables(const UnwindTables& tables, RegisterSet& regs, bool at_call, WordReader& memory,
                        bool& signal_frame);

}  // namespace kv::profiling
