#include "pkg/profiling/profiler/stack_walk.h"

#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <ucontext.h>
#include <unistd.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "pkg/base/process_control.h"
#include "pkg/profiling/profiler/frame_unwind.h"

namespace kv::profiling {
namespace {

std::atomic<int> g_mem_fd{-1};

// A frame larger than this is taken as the sign of a garbage frame pointer.
constexpr uintptr_t kMaxFrameSize = uintptr_t{1} << 20;

struct CodeRange {
  uintptr_t start;
  uintptr_t end;
  // The program itself is built with frame pointers; shared libraries mostly are not.
  bool frame_pointers;
  UnwindTables tables;  // the object's unwind tables; header 0 when it has none
};

constexpr size_t kMaxCodeRanges = 1024;

// The executable segments of the loaded objects, sorted: what signal handlers consult to tell a
// return address from other words. A table is immutable once published; a newer one replaces it
// when libraries come or go, and the older ones stay allocated (chained, so still reachable),
// since a handler may be reading one at any moment.
struct CodeRangeTable {
  size_t count = 0;
  size_t objects_seen = 0;
  CodeRange ranges[kMaxCodeRanges];
  const CodeRangeTable* previous = nullptr;
};

std::atomic<const CodeRangeTable*> g_code_ranges{nullptr};
std::mutex g_ranges_mutex;

// The span of the program's own code, whose functions all keep frame records.
std::atomic<uintptr_t> g_program_code_start{0};
std::atomic<uintptr_t> g_program_code_end{0};

// What lies beyond the program's outermost frame record on this thread, as the unwind tables
// gave it the last time: reused while the same record returns into the same place with the same
// saved frame pointer. `distrusted`: a walk of the records on this thread disagreed with the
// tables (code in the program's text built without frame pointers, such as a static library),
// so this thread's stacks come from the tables only.
constexpr int kTailDepth = 16;
struct StackTail {
  uintptr_t record = 0;
  uintptr_t saved_frame = 0;
  uintptr_t ret = 0;
  int depth = 0;  // 0: nothing kept
  bool distrusted = false;
  uintptr_t sites[kTailDepth] = {};
};
constinit thread_local StackTail t_tail{};

// Runs with the loader's lock held: it must neither allocate nor lock.
int CollectRanges(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<CodeRangeTable*>(data);
  // The loader lists the program first.
  const bool program = out->objects_seen++ == 0;
  UnwindTables tables;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_GNU_EH_FRAME)
      tables.header = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
  }
  for (int i = 0; i < info->dlpi_phnum && tables.header != 0; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && tables.header >= start && tables.header < start + ph.p_filesz) {
      tables.segment_start = start;
      tables.segment_end = start + ph.p_filesz;
    }
  }
  if (tables.segment_end == 0) tables = UnwindTables{};
  for (int i = 0; i < info->dlpi_phnum && out->count < kMaxCodeRanges; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    out->ranges[out->count++] = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz,
                                 program, tables};
  }
  return 0;
}

const CodeRange* FindCode(uintptr_t address) {
  const CodeRangeTable* table = g_code_ranges.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  size_t lo = 0;
  size_t hi = table->count;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (address < table->ranges[mid].start) {
      hi = mid;
    } else if (address >= table->ranges[mid].end) {
      lo = mid + 1;
    } else {
      return &table->ranges[mid];
    }
  }
  return nullptr;
}

bool InCode(uintptr_t address) { return FindCode(address) != nullptr; }

// True when `v` points into code right behind a call instruction: the encodings of call rel32,
// call through a register and call through memory (register, rip- or register-relative). The
// code bytes are read directly: the code ranges say they are mapped, and code is readable.
bool IsReturnAddress(uintptr_t v) {
  if (v < 8 || !InCode(v - 1) || !InCode(v - 7)) return false;
  uint8_t b[7];
  std::memcpy(b, reinterpret_cast<const void*>(v - 7), sizeof b);
  const auto modrm_is_call = [](uint8_t m) { return ((m >> 3) & 7) == 2; };
  if (b[2] == 0xe8) return true;                                             // e8 rel32
  if (b[5] == 0xff && modrm_is_call(b[6]) && (b[6] >> 6) == 3) return true;  // ff /2 reg
  if (b[5] == 0xff && modrm_is_call(b[6]) && (b[6] >> 6) == 0 && (b[6] & 7) != 4 && (b[6] & 7) != 5) {
    return true;  // ff /2 [reg]
  }
  if (b[4] == 0xff && modrm_is_call(b[5]) && (b[5] >> 6) == 1 && (b[5] & 7) != 4) return true;  // [reg+d8]
  if (b[3] == 0xff && modrm_is_call(b[4]) && (b[4] >> 6) == 1 && (b[4] & 7) == 4) return true;  // [sib+d8]
  if (b[1] == 0xff && modrm_is_call(b[2]) && ((b[2] >> 6) == 2 || b[2] == 0x15)) return true;   // d32
  if (b[0] == 0xff && modrm_is_call(b[1]) && (b[1] >> 6) == 2 && (b[1] & 7) == 4) return true;  // sib+d32
  return false;
}

// Reads stack words through a window refilled by one checked read per stretch, so that a walk
// costs a system call per couple of KiB of stack rather than one per word.
class StackWindow final : public WordReader {
 public:
  bool Word(uintptr_t address, uintptr_t& value) override {
    if (!Holds(address) && !Fill(address)) return false;
    std::memcpy(&value, reinterpret_cast<const char*>(words_) + (address - low_), sizeof value);
    return true;
  }

 private:
  // Measured from the window's start, never as `address + 8`: a register of a stack that is no
  // longer there (a signal handed over late keeps the registers of the moment it arrived) can put
  // a rule's address within a word of the top of memory, where that sum wraps round to a small
  // number and a word outside the window would be taken for one inside it.
  bool Holds(uintptr_t address) const {
    return address >= low_ && size_ >= sizeof(uintptr_t) && address - low_ <= size_ - sizeof(uintptr_t);
  }

  bool Fill(uintptr_t address) {
    if (address > static_cast<uintptr_t>(INT64_MAX) - sizeof words_) return false;
    const int fd = g_mem_fd.load(std::memory_order_acquire);
    if (fd < 0) return false;
    // A read that runs into an unmapped page returns what came before it.
    const ssize_t n = ::pread(fd, words_, sizeof words_, static_cast<off_t>(address));
    if (n < static_cast<ssize_t>(sizeof(uintptr_t))) return false;
    low_ = address;
    size_ = static_cast<size_t>(n);
    return true;
  }

  uintptr_t low_ = 0;
  size_t size_ = 0;
  uintptr_t words_[512];
};

// Where code that keeps the frame chain is stopped at the edge of a function, before its record is
// made or after it is undone, the return address to its caller sits on the stack outside any
// record: at the stack pointer, or one word above it between the push of the frame pointer and
// the move that makes the record. Finds that address and the slot it is in; false when `pc` is
// inside the body.
bool CallerOutsideFrameRecord(StackWindow& stack, uintptr_t pc, uintptr_t sp, uintptr_t& ret,
                              uintptr_t& slot) {
#if defined(__x86_64__)
  if (!InCode(pc + 3)) return false;
  uint8_t code[4];
  std::memcpy(code, reinterpret_cast<const void*>(pc), sizeof code);
  const bool at_entry =
      code[0] == 0x55 ||                                                           // push %rbp
      (code[0] == 0xf3 && code[1] == 0x0f && code[2] == 0x1e && code[3] == 0xfa);  // endbr64
  const bool after_push = code[0] == 0x48 && code[1] == 0x89 && code[2] == 0xe5;   // mov %rsp,%rbp
  const bool at_return = code[0] == 0xc3;                                          // ret
  if (at_entry || at_return) {
    slot = sp;
  } else if (after_push) {
    slot = sp + sizeof(uintptr_t);
  } else {
    return false;
  }
  return stack.Word(slot, ret) && IsReturnAddress(ret);
#else
  (void)stack, (void)pc, (void)sp, (void)ret, (void)slot;
  return false;
#endif
}

}  // namespace

void RefreshCodeRanges() {
  // Static: the collection runs inside the loader's callback, which may not allocate.
  static CodeRangeTable collected;
  // The new table is allocated before the lock is taken and, when unused, freed after it is
  // released: operator new may sample this very allocation, and sampling walks the stack, which
  // can come back here on the same thread.
  auto table = std::make_unique<CodeRangeTable>();
  std::lock_guard lock(g_ranges_mutex);
  collected.count = 0;
  collected.objects_seen = 0;
  dl_iterate_phdr(CollectRanges, &collected);
  CodeRange* begin = collected.ranges;
  CodeRange* end = collected.ranges + collected.count;
  std::sort(begin, end, [](const CodeRange& a, const CodeRange& b) { return a.start < b.start; });
  const CodeRangeTable* current = g_code_ranges.load(std::memory_order_acquire);
  const auto same = [](const CodeRange& a, const CodeRange& b) {
    return a.start == b.start && a.end == b.end;
  };
  if (current != nullptr && current->count == collected.count &&
      std::equal(begin, end, current->ranges, same)) {
    return;
  }
  uintptr_t program_start = UINTPTR_MAX;
  uintptr_t program_end = 0;
  for (const CodeRange* r = begin; r != end; ++r) {
    if (!r->frame_pointers) continue;
    program_start = std::min(program_start, r->start);
    program_end = std::max(program_end, r->end);
  }
  if (program_end != 0) {
    g_program_code_start.store(program_start, std::memory_order_relaxed);
    g_program_code_end.store(program_end, std::memory_order_release);
  }
  table->count = collected.count;
  std::copy(begin, end, table->ranges);
  table->previous = current;
  g_code_ranges.store(table.release(), std::memory_order_release);
}

void InitStackWalk() {
  if (g_mem_fd.load(std::memory_order_acquire) >= 0) return;
  // The first walk can come before main, from an allocation sampled while the program starts:
  // the descriptors opened here and inside libunwind must not take the numbers of a closed
  // standard input, output or error, which main would later find open and keep.
  GuardStandardDescriptors();
  // No cache in libunwind, hence no lock of its own: its walks then hold only the loader's
  // (recursive) lock, and cannot deadlock against code that holds that one and allocates.
  static std::once_flag once;
  std::call_once(once, [] { unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_NONE); });
  RefreshCodeRanges();
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int expected = -1;
  if (!g_mem_fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) ::close(fd);
}

bool SafeRead(uintptr_t address, void* out, size_t size) {
  const int fd = g_mem_fd.load(std::memory_order_acquire);
  if (fd < 0 || address == 0) return false;
  // Offsets above 2^63 do not fit off_t; no user-space address lives there.
  if (address > static_cast<uintptr_t>(INT64_MAX) - size) return false;
  const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(address));
  return n == static_cast<ssize_t>(size);
}

int WalkFrames(uintptr_t frame, uintptr_t* out, int max) {
  int depth = 0;
  while (depth < max && frame != 0 && frame % sizeof(uintptr_t) == 0) {
    // A frame record is {saved frame pointer, return address} on x86-64 and AArch64 alike.
    uintptr_t record[2];
    if (!SafeRead(frame, record, sizeof record)) break;
    const uintptr_t next = record[0];
    const uintptr_t ret = record[1];
    if (ret < 4096) break;
    out[depth++] = ret - 1;
    // Stacks grow down: each caller's record sits above its callee's.
    if (next <= frame || next - frame > kMaxFrameSize) break;
    frame = next;
  }
  return depth;
}

__attribute__((noinline)) int CaptureStack(uintptr_t* out, int max) {
  return WalkFrames(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), out, max);
}

int KeepBothEnds(uintptr_t* frames, int n, int max) {
  if (n <= max) return n;
  if (max <= kInnermostKept) return max;
  std::copy(frames + n - (max - kInnermostKept), frames + n, frames + kInnermostKept);
  return max;
}

int CaptureStackAbove(uintptr_t frame, uintptr_t* out, int max) {
  if (max <= 0 || frame == 0) return 0;
  // The record is the live frame of a caller on this very thread, so it can be read directly.
  // Its return address marks where the wanted part of the unwound stack begins.
  const uintptr_t first = reinterpret_cast<const uintptr_t*>(frame)[1];
  constexpr int kExtra = 16;
  void* unwound[kDeepestWalk + kExtra];
  const int n = unw_backtrace(unwound, kDeepestWalk + kExtra);
  for (int i = 0; i < n; ++i) {
    if (reinterpret_cast<uintptr_t>(unwound[i]) != first) continue;
    auto* sites = reinterpret_cast<uintptr_t*>(unwound);  // in place: same size, read before written
    for (int k = i; k < n; ++k) sites[k - i] = reinterpret_cast<uintptr_t>(unwound[k]) - 1;
    const int depth = KeepBothEnds(sites, n - i, max);
    std::copy(sites, sites + depth, out);
    return depth;
  }
  return WalkFrames(frame, out, max);
}

namespace {

// An address near the top of the main thread's stack: the kernel puts the program's file name
// there, above the arguments, the environment and every frame.
uintptr_t MainStackTop() {
  static std::atomic<uintptr_t> top{0};
  uintptr_t t = top.load(std::memory_order_relaxed);
  if (t == 0) {
    t = static_cast<uintptr_t>(getauxval(AT_EXECFN));
    top.store(t, std::memory_order_relaxed);
  }
  return t;
}

// The upper end of the stack that `frame` lies on, 0 when unknown. A thread the C library
// created keeps its descriptor (where the thread pointer points) at the top of its stack; the
// main thread's descriptor lies elsewhere.
uintptr_t StackTop(uintptr_t frame) {
  constexpr uintptr_t kMaxStack = uintptr_t{1} << 30;
  const auto descriptor = reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
  if (descriptor > frame && descriptor - frame < kMaxStack) return descriptor;
  const uintptr_t main_top = MainStackTop();
  if (main_top > frame && main_top - frame < kMaxStack) return main_top;
  return 0;
}

bool InProgramCode(uintptr_t address, uintptr_t start, uintptr_t end) {
  return address >= start && address < end;
}

// The unwind tables' walk, which the `walked` call sites of the frame records (up to `ret`, the
// return into library code) must agree with. Its part beyond `ret` is kept for the next sample of
// this thread when it reaches the stack's end through library code only (the outermost frame,
// the program's entry point on the main thread, aside).
int UnwindAndKeepTail(uintptr_t frame, const uintptr_t* walked, int walked_depth, uintptr_t record,
                      uintptr_t saved_frame, uintptr_t ret, uintptr_t* out, int max, uintptr_t start,
                      uintptr_t end) {
  const int n = CaptureStackAbove(frame, out, max);
  StackTail& tail = t_tail;
  if (n < walked_depth || !std::equal(walked, walked + walked_depth, out)) {
    tail.distrusted = true;
    return n;
  }
  if (n - walked_depth > kTailDepth || n == max) return n;
  for (int i = walked_depth; i + 1 < n; ++i) {
    if (InProgramCode(out[i], start, end)) return n;
  }
  tail.record = record;
  tail.saved_frame = saved_frame;
  tail.ret = ret;
  tail.depth = n - walked_depth;
  std::copy(out + walked_depth, out + n, tail.sites);
  return n;
}

}  // namespace

// Not instrumented by AddressSanitizer: where code without frame pointers sits in the program's
// text, a word taken for a record may lie in the redzone of a live frame (on this thread's stack,
// so readable; and the tables are asked instead).
__attribute__((no_sanitize("address"))) static int CaptureWholeHeapStack(uintptr_t frame, uintptr_t* out,
                                                                         int max) {
  const uintptr_t end = g_program_code_end.load(std::memory_order_acquire);
  const uintptr_t start = g_program_code_start.load(std::memory_order_relaxed);
  const uintptr_t top = StackTop(frame);
  StackTail& tail = t_tail;
  if (max <= 0 || max > kDeepestWalk || end == 0 || top == 0 || tail.distrusted ||
      frame % sizeof(uintptr_t) != 0 || top - frame < 2 * sizeof(uintptr_t)) {
    return CaptureStackAbove(frame, out, max);
  }
  // Each record read lies on this thread's stack between `frame` and its top: each next one is
  // higher than the last, and below `top`. A record is followed only out of the program's code,
  // whose frame pointers are records; a word that breaks the rule hands over to the tables.
  uintptr_t walked[kDeepestWalk];
  uintptr_t record = frame;
  int depth = 0;
  while (depth < max) {
    const auto* words = reinterpret_cast<const uintptr_t*>(record);
    const uintptr_t ret = words[1];
    const uintptr_t next = words[0];
    walked[depth++] = ret - 1;
    if (!InProgramCode(ret - 1, start, end)) {
      if (tail.depth == 0 || tail.record != record || tail.ret != ret || tail.saved_frame != next) {
        return UnwindAndKeepTail(frame, walked, depth, record, next, ret, out, max, start, end);
      }
      const int n = std::min(tail.depth, max - depth);
      std::copy(walked, walked + depth, out);
      std::copy(tail.sites, tail.sites + n, out + depth);
      return depth + n;
    }
    if (next <= record || next - record > kMaxFrameSize || next % sizeof(uintptr_t) != 0 ||
        next > top - 2 * sizeof(uintptr_t)) {
      tail.distrusted = true;
      return CaptureStackAbove(frame, out, max);
    }
    record = next;
  }
  std::copy(walked, walked + depth, out);
  return depth;
}

namespace {

// One step by the frame-pointer chain, for the program's own code where the unwind tables do not
// cover a PC: the record the frame pointer points at, or, at the very edge of a function (the
// interrupted frame only), the return address the stack pointer still points at.
UnwindStep StepByFrameRecord(RegisterSet& regs, bool at_call, StackWindow& stack) {
  const uintptr_t sp = regs.value[kRegStackPointer];
  uintptr_t ret = 0;
  uintptr_t slot = 0;
  if (!at_call && regs.Has(kRegStackPointer) &&
      CallerOutsideFrameRecord(stack, regs.value[kRegPc], sp, ret, slot)) {
    // One word above the stack pointer: the frame pointer was pushed, the caller's value is there.
    uintptr_t saved = 0;
    if (slot != sp && !stack.Word(sp, saved)) return UnwindStep::kFailed;
    if (slot != sp) regs.Set(kRegFramePointer, saved);
    regs.Set(kRegStackPointer, slot + sizeof(uintptr_t));
    regs.Set(kRegPc, ret);
    return UnwindStep::kCaller;
  }
  if (!regs.Has(kRegFramePointer)) return UnwindStep::kFailed;
  const uintptr_t frame = regs.value[kRegFramePointer];
  uintptr_t next = 0;
  if (frame % sizeof(uintptr_t) != 0 ||
      (regs.Has(kRegStackPointer) && (frame < sp || frame - sp > kMaxFrameSize)) ||
      !stack.Word(frame, next) || !stack.Word(frame + sizeof(uintptr_t), ret)) {
    return UnwindStep::kFailed;
  }
  regs = RegisterSet{};
  regs.Set(kRegFramePointer, next);
  regs.Set(kRegStackPointer, frame + 2 * sizeof(uintptr_t));
  regs.Set(kRegPc, ret);
  return UnwindStep::kCaller;
}

}  // namespace

int CaptureHeapStack(uintptr_t frame, uintptr_t* out, int max) {
  if (max <= 0) return 0;
  uintptr_t all[kDeepestWalk];
  const int n = KeepBothEnds(all, CaptureWholeHeapStack(frame, all, kDeepestWalk), max);
  std::copy(all, all + n, out);
  return n;
}

namespace {

// Where a walk writes its frames: the first `max` in place, then, for a stack deeper than that,
// the outermost ones round a ring behind the innermost kInnermostKept, put in order at the end.
class FrameSink {
 public:
  FrameSink(uintptr_t* out, int max) : out_(out), max_(max) {}
  bool Full() const { return max_ <= kInnermostKept ? count_ >= max_ : count_ >= kDeepestWalk; }
  void Push(uintptr_t site) {
    if (count_ < max_) {
      out_[count_] = site;
    } else if (max_ > kInnermostKept) {
      out_[kInnermostKept + (count_ - kInnermostKept) % (max_ - kInnermostKept)] = site;
    }
    ++count_;
  }
  int Finish() {
    if (count_ <= max_) return count_;
    if (max_ <= kInnermostKept) return max_;
    const int ring = max_ - kInnermostKept;
    std::rotate(out_ + kInnermostKept, out_ + kInnermostKept + (count_ - kInnermostKept) % ring, out_ + max_);
    return max_;
  }

 private:
  uintptr_t* out_;
  int max_;
  int count_ = 0;
};

}  // namespace

int CaptureSignalStack(const void* ucontext, uintptr_t* out, int max) {
  if (max <= 0 || ucontext == nullptr) return 0;
  RegisterSet regs;
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  const auto reg = [uc](int r) { return static_cast<uintptr_t>(uc->uc_mcontext.gregs[r]); };
  static constexpr int kGregs[kUnwindRegisters] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                                   REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                                   REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int r = 0; r < kUnwindRegisters; ++r) regs.Set(r, reg(kGregs[r]));
#else
  (void)ucontext;  // other platforms: no walk
#endif
  if (!regs.Has(kRegPc) || regs.value[kRegPc] == 0) return 0;
  FrameSink sink(out, max);
  sink.Push(regs.value[kRegPc]);
  // Each frame is stepped by its object's unwind tables, which say where the caller's registers
  // were saved at every instruction; where they say the frame has no caller (the thread's start,
  // the program's entry), the stack ends. Code the tables do not cover ends the walk as well,
  // but for the program's own, whose frame records chain its functions.
  StackWindow stack;
  bool at_call = false;
  while (!sink.Full()) {
    const uintptr_t pc = regs.value[kRegPc];
    const CodeRange* range = FindCode(at_call ? pc - 1 : pc);
    if (range == nullptr) break;
    bool signal_frame = false;
    UnwindStep step = StepByTables(range->tables, regs, at_call, stack, signal_frame);
    if (step == UnwindStep::kNoEntry && range->frame_pointers) step = StepByFrameRecord(regs, at_call, stack);
    if (step != UnwindStep::kCaller || regs.value[kRegPc] < 4096) break;
    // The caller of a signal trampoline was interrupted, not calling.
    at_call = !signal_frame;
    sink.Push(at_call ? regs.value[kRegPc] - 1 : regs.value[kRegPc]);
  }
  return sink.Finish();
}

}  // namespace kv::profiling
