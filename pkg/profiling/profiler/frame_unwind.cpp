/*
 * Steps from a stack frame to its caller on x86-64 by interpreting the call-frame information of a
 * loaded object. `StepByTables` looks up the entry covering the address, parses the common entry
 * it refers to, and runs the instructions of both to get the rules in force there. It then
 * computes the canonical frame address (CFA) and applies the rules to build the caller's
 * registers. The caller's set replaces the input only after every check has passed, so a failed
 * step leaves the registers as they were. On other architectures each step reports that there is
 * no entry.
 */
#include "pkg/profiling/profiler/frame_unwind.h"

#include <cstring>
#include <type_traits>

#include "pkg/profiling/profiler/dwarf_expression.h"

namespace kv::profiling {

#if defined(__x86_64__)
namespace {

using dwarf::Bytes;
using dwarf::Evaluate;

// How the caller's value of a register is found. `kOffset` loads it from the CFA plus an offset,
// while `kValOffset` takes that sum itself as the value; `kExpression` and `kValExpression` differ
// in the same way. `kUnspecified` is not `kSame`: it keeps the value only for callee-saved
// registers.
enum class Rule : uint8_t {
  kUnspecified,
  kUndefined,
  kSame,
  kOffset,
  kValOffset,
  kRegister,
  kExpression,
  kValExpression
};

// Offsets from the CFA are stored already multiplied by the entry's data alignment.
struct RegisterRule {
  Rule rule = Rule::kUnspecified;
  int64_t offset = 0;   // kOffset, kValOffset; the register for kRegister
  uintptr_t block = 0;  // expression bytes
  uint64_t length = 0;
};

// One row of the unwind table: the rules that hold at one code address. It must stay trivially
// copyable, because rows are remembered and restored as raw bytes.
struct FrameRules {
  int cfa_register = kRegStackPointer;
  int64_t cfa_offset = 0;
  uintptr_t cfa_expression = 0;  // non-zero: the CFA is this expression's value
  uint64_t cfa_expression_length = 0;
  RegisterRule reg[kUnwindRegisters];
};

// What the entries of many functions share. The initial instructions lie in [instructions, end).
struct CommonEntry {
  uint64_t code_align = 1;
  int64_t data_align = 1;
  uint64_t return_register = kRegPc;
  uint8_t pointer_encoding = 0;
  bool signal_frame = false;
  uintptr_t instructions = 0;
  uintptr_t end = 0;
};

// Reads a CIE or FDE header: its length and where it ends; false for the terminator.
bool EntryBounds(Bytes& in, uintptr_t& end) {
  // A 32-bit length of 0xffffffff announces a 64-bit length after it. The length counts from
  // behind the length fields, and the last comparison rejects a sum that wraps.
  uint64_t length = in.Fixed<uint32_t>();
  if (length == 0xffffffff) length = in.Fixed<uint64_t>();
  if (!in.ok() || length == 0) return false;
  end = in.at() + length;
  return end > in.at();
}

bool ParseCommonEntry(uintptr_t at, uintptr_t segment_end, CommonEntry& cie) {
  Bytes in(at, segment_end);
  // In .eh_frame a zero in this field marks a common entry; a function's entry has its distance
  // back to the common entry here.
  if (!EntryBounds(in, cie.end) || in.Fixed<uint32_t>() != 0) return false;
  in.Limit(cie.end);
  const auto version = in.Fixed<uint8_t>();
  char augmentation[8] = {};
  size_t n = 0;
  for (char c = in.Fixed<char>(); in.ok() && c != '\0'; c = in.Fixed<char>()) {
    // Keeps room for the closing zero, so at most seven letters are accepted.
    if (n + 1 >= sizeof augmentation) return false;
    augmentation[n++] = c;
  }
  cie.code_align = in.Uleb();
  cie.data_align = in.Sleb();
  // Version 1 stores the register number as a single byte, later versions as a ULEB128.
  cie.return_register = version == 1 ? in.Fixed<uint8_t>() : in.Uleb();
  if (augmentation[0] == 'z') {
    const uint64_t length = in.Uleb();
    const uintptr_t data_end = in.at() + length;
    for (size_t i = 1; i < n && in.ok(); ++i) {
      switch (augmentation[i]) {
        case 'R':
          cie.pointer_encoding = in.Fixed<uint8_t>();
          break;
        case 'L':
          in.Fixed<uint8_t>();
          break;
        case 'P': {
          const auto encoding = in.Fixed<uint8_t>();
          // The indirect bit is masked off because `Pointer` fails on it, and only the size of the
          // field matters here.
          in.Pointer(static_cast<uint8_t>(encoding & 0x7f));  // skipped, never followed
          break;
        }
        case 'S':
          cie.signal_frame = true;
          break;
        default:
          break;  // the data length lets the rest be skipped
      }
    }
    // Goes by the declared length, not by what the letters consumed, so unknown letters do no harm
    // to the position.
    in.Seek(data_end);
  } else if (n > 0) {
    return false;  // an augmentation whose data cannot be skipped
  }
  cie.instructions = in.at();
  // The return register later indexes the rule array, so its range is checked here. The last test
  // rejects augmentation data that runs past the entry.
  return in.ok() && cie.return_register < kUnwindRegisters && cie.instructions <= cie.end;
}

// The FDE that covers `pc`, by binary search of the header's table.
bool FindFrameEntry(const UnwindTables& t, uintptr_t pc, uintptr_t& fde) {
  Bytes in(t.header, t.segment_end);
  const auto version = in.Fixed<uint8_t>();
  const auto frame_pointer_encoding = in.Fixed<uint8_t>();
  const auto count_encoding = in.Fixed<uint8_t>();
  const auto table_encoding = in.Fixed<uint8_t>();
  // Read only to move past it; the search needs just the table.
  in.Pointer(frame_pointer_encoding, t.header);
  const uintptr_t count = in.Pointer(count_encoding, t.header);
  // Data-relative signed 32-bit pairs, sorted: what every linker writes.
  if (!in.ok() || version != 1 || table_encoding != 0x3b || count == 0) return false;
  const uintptr_t table = in.at();
  // Each table row takes 8 bytes. Dividing the room left avoids the overflow that `count * 8`
  // could have.
  if (count > (t.segment_end - table) / 8) return false;
  size_t lo = 0;
  size_t hi = count;
  // Rows from `hi` on start after `pc`, and row `lo` starts at or before it unless `lo` is still
  // 0. With starts 0x10, 0x40 and 0x90 and `pc` 0x50, `lo` moves to 1, `hi` to 2, and row 1 is
  // chosen.
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    int32_t start = 0;
    std::memcpy(&start, reinterpret_cast<const void*>(table + mid * 8), sizeof start);
    if (t.header + static_cast<intptr_t>(start) <= pc) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  int32_t entry[2] = {};
  std::memcpy(entry, reinterpret_cast<const void*>(table + lo * 8), sizeof entry);
  // The loop never tests row 0, so an address before the first function is caught here.
  if (t.header + static_cast<intptr_t>(entry[0]) > pc) return false;
  fde = t.header + static_cast<intptr_t>(entry[1]);
  // Only the start of the function was compared; `StepByTables` checks its end once the entry is
  // parsed.
  return fde >= t.segment_start && fde < t.segment_end;
}

constexpr int kMaxRememberedStates = 8;

// Runs call-frame instructions from `in` until the location passes `target`.
bool RunInstructions(Bytes in, const CommonEntry& cie, uintptr_t location, uintptr_t target,
                     const FrameRules& initial, FrameRules& rules) {
  // Raw room: the rows are copied in only when an entry remembers one, which few do.
  static_assert(std::is_trivially_copyable_v<FrameRules>);
  alignas(FrameRules) unsigned char remembered[kMaxRememberedStates * sizeof(FrameRules)];
  int depth = 0;
  // Registers that are not tracked are ignored, but their operands are still read, to stay in step
  // with the instructions.
  const auto reg_ok = [](uint64_t r) { return r < kUnwindRegisters; };
  while (!in.Done()) {
    const auto op = in.Fixed<uint8_t>();
    // The top two bits select the three compact forms; the low six then hold an advance or a
    // register number.
    const uint8_t low = op & 0x3f;
    uint64_t advance = 0;
    switch (op >> 6) {
      case 1:
        advance = low;
        break;
      case 2: {
        // With a data alignment of -8, an operand of 2 gives -16: the register was saved at the
        // CFA minus 16.
        const int64_t off = static_cast<int64_t>(in.Uleb()) * cie.data_align;
        if (reg_ok(low)) rules.reg[low] = {Rule::kOffset, off, 0, 0};
        continue;
      }
      case 3:
        // Goes back to the common entry's rule. While the common entry itself runs, `initial` and
        // `rules` are the same object and this changes nothing.
        if (reg_ok(low)) rules.reg[low] = initial.reg[low];
        continue;
      default:
        break;
    }
    if (op >> 6 == 0) {
      switch (op) {
        case 0x00:
          continue;
        case 0x01:
          location = in.Pointer(cie.pointer_encoding);
          // The `continue` below skips the test at the end of the loop, so it is made here as
          // well.
          if (location > target) return in.ok();
          continue;
        case 0x02:
          advance = in.Fixed<uint8_t>();
          break;
        case 0x03:
          advance = in.Fixed<uint16_t>();
          break;
        case 0x04:
          advance = in.Fixed<uint32_t>();
          break;
        // The three forms differ in the sign of the offset: 0x11 reads a signed one, 0x2f negates
        // an unsigned one.
        case 0x05:
        case 0x11:
        case 0x2f: {
          const uint64_t r = in.Uleb();
          int64_t off = op == 0x11 ? in.Sleb() : static_cast<int64_t>(in.Uleb());
          if (op == 0x2f) off = -off;
          if (reg_ok(r)) rules.reg[r] = {Rule::kOffset, off * cie.data_align, 0, 0};
          continue;
        }
        case 0x14:
        case 0x15: {
          const uint64_t r = in.Uleb();
          const int64_t off = op == 0x15 ? in.Sleb() : static_cast<int64_t>(in.Uleb());
          if (reg_ok(r)) rules.reg[r] = {Rule::kValOffset, off * cie.data_align, 0, 0};
          continue;
        }
        case 0x06: {
          const uint64_t r = in.Uleb();
          if (reg_ok(r)) rules.reg[r] = initial.reg[r];
          continue;
        }
        case 0x07: {
          const uint64_t r = in.Uleb();
          if (reg_ok(r)) rules.reg[r] = {Rule::kUndefined, 0, 0, 0};
          continue;
        }
        case 0x08: {
          const uint64_t r = in.Uleb();
          if (reg_ok(r)) rules.reg[r] = {Rule::kSame, 0, 0, 0};
          continue;
        }
        case 0x09: {
          const uint64_t r = in.Uleb();
          const uint64_t from = in.Uleb();
          // The source register's number is kept in `offset`; its range is checked when the rule
          // is applied.
          if (reg_ok(r)) rules.reg[r] = {Rule::kRegister, static_cast<int64_t>(from), 0, 0};
          continue;
        }
        case 0x0a:
          if (depth == kMaxRememberedStates) return false;
          std::memcpy(remembered + sizeof(FrameRules) * depth++, &rules, sizeof rules);
          continue;
        case 0x0b:
          // The whole row, the CFA rule included, as compilers expect around an early return.
          if (depth == 0) return false;
          std::memcpy(&rules, remembered + sizeof(FrameRules) * --depth, sizeof rules);
          continue;
        case 0x0c:
          // Clearing the expression is what puts the register rule in force, since a non-zero
          // expression takes precedence. The offset is taken as it is here, but 0x12 multiplies it
          // by the data alignment.
          rules.cfa_register = static_cast<int>(in.Uleb());
          rules.cfa_offset = static_cast<int64_t>(in.Uleb());
          rules.cfa_expression = 0;
          continue;
        case 0x12:
          rules.cfa_register = static_cast<int>(in.Uleb());
          rules.cfa_offset = in.Sleb() * cie.data_align;
          rules.cfa_expression = 0;
          continue;
        case 0x0d:
          rules.cfa_register = static_cast<int>(in.Uleb());
          rules.cfa_expression = 0;
          continue;
        case 0x0e:
          rules.cfa_offset = static_cast<int64_t>(in.Uleb());
          continue;
        case 0x13:
          rules.cfa_offset = in.Sleb() * cie.data_align;
          continue;
        case 0x0f: {
          const uint64_t length = in.Uleb();
          // Only the place and length are recorded; the expression is evaluated once the final row
          // is known.
          rules.cfa_expression = in.at();
          rules.cfa_expression_length = length;
          in.Seek(in.at() + length);
          continue;
        }
        case 0x10:
        case 0x16: {
          const uint64_t r = in.Uleb();
          const uint64_t length = in.Uleb();
          if (reg_ok(r))
            rules.reg[r] = {op == 0x10 ? Rule::kExpression : Rule::kValExpression, 0, in.at(), length};
          // The rule above took the block's start from the cursor, so the skip has to come after
          // it.
          in.Seek(in.at() + length);
          continue;
        }
        case 0x2e:
          in.Uleb();
          continue;  // GNU_args_size
        default:
          return false;
      }
    }
    // A row holds from its location on. With a target of 0x1004 and a location of 0x1000, an
    // advance of 4 goes on to apply the next rules, while an advance of 5 stops with the current
    // row.
    location += advance * cie.code_align;
    if (location > target) return in.ok();
  }
  // Running out of instructions is normal: the last row holds to the end of the function. A failed
  // read ends the loop too and is told apart by `ok()`.
  return in.ok();
}

// Registers a function must give back unchanged (the System V ABI's callee-saved ones): with no
// rule of their own they hold the caller's values still.
bool CalleeSaved(int r) { return r == 3 || r == 6 || (r >= 12 && r <= 15); }

}  // namespace

// `kNoEntry` means that no usable entry covers the address, `kFailed` that one was found but could
// not be applied. `signal_frame` can be true only together with `kCaller`.
UnwindStep StepByTables(const UnwindTables& tables, RegisterSet& regs, bool at_call, WordReader& memory,
                        bool& signal_frame) {
  signal_frame = false;
  if (tables.header == 0 || !regs.Has(kRegPc)) return UnwindStep::kNoEntry;
  const uintptr_t pc = regs.value[kRegPc];
  // A return address points behind its call, which may already be the next function when the call
  // is the last instruction. One byte back lies within the call.
  const uintptr_t target = at_call ? pc - 1 : pc;
  uintptr_t fde = 0;
  if (!FindFrameEntry(tables, target, fde)) return UnwindStep::kNoEntry;
  Bytes in(fde, tables.segment_end);
  uintptr_t fde_end = 0;
  if (!EntryBounds(in, fde_end)) return UnwindStep::kNoEntry;
  in.Limit(fde_end);
  const uintptr_t cie_field = in.at();
  const auto cie_offset = in.Fixed<uint32_t>();
  CommonEntry cie;
  // The offset counts back from its own field. Zero would mean a common entry, and one larger than
  // the distance to the segment's start would point outside it.
  if (!in.ok() || cie_offset == 0 || cie_offset > cie_field - tables.segment_start ||
      !ParseCommonEntry(cie_field - cie_offset, tables.segment_end, cie)) {
    return UnwindStep::kFailed;
  }
  const uintptr_t begin = in.Pointer(cie.pointer_encoding);
  // The range is a plain length, so only the format bits are kept: with encoding 0x1b the start is
  // relative to its field, and the range is read as 0x0b with no base added.
  const uintptr_t range = in.Pointer(static_cast<uint8_t>(cie.pointer_encoding & 0x0f));
  // Subtracting avoids the overflow of `begin + range`. Addresses in a gap between functions end
  // here.
  if (!in.ok() || target < begin || target - begin >= range) return UnwindStep::kNoEntry;
  const uint64_t augmentation_length = in.Uleb();  // 'z' is always there in .eh_frame
  in.Seek(in.at() + augmentation_length);
  FrameRules initial;
  // No location can exceed this target, so all the initial instructions run.
  if (!RunInstructions(Bytes(cie.instructions, cie.end), cie, 0, UINTPTR_MAX, initial, initial)) {
    return UnwindStep::kFailed;
  }
  FrameRules rules = initial;
  if (!in.ok() || !RunInstructions(in, cie, begin, target, initial, rules)) return UnwindStep::kFailed;

  uintptr_t cfa = 0;
  // This expression starts with an empty stack, unlike those of the registers, which start with
  // the CFA pushed.
  if (rules.cfa_expression != 0) {
    if (!Evaluate(rules.cfa_expression, rules.cfa_expression_length, tables.segment_end, regs, memory, false,
                  0, cfa)) {
      return UnwindStep::kFailed;
    }
  } else {
    if (rules.cfa_register < 0 || rules.cfa_register >= kUnwindRegisters || !regs.Has(rules.cfa_register)) {
      return UnwindStep::kFailed;
    }
    cfa = regs.value[rules.cfa_register] + static_cast<uintptr_t>(rules.cfa_offset);
  }
  const int ra = static_cast<int>(cie.return_register);
  // An undefined return address marks the outermost frame: there is no caller to step to.
  if (rules.reg[ra].rule == Rule::kUndefined) return UnwindStep::kOutermost;

  // Built apart from `regs`, because the rules refer to the callee's values and writing in place
  // would mix the two frames.
  RegisterSet caller;
  for (int r = 0; r < kUnwindRegisters; ++r) {
    const RegisterRule& rule = rules.reg[r];
    uintptr_t v = 0;
    switch (rule.rule) {
      case Rule::kUnspecified:
        // Other registers without a rule stay unset, so a later step that needs one fails instead
        // of using a stale value.
        if (CalleeSaved(r) && regs.Has(r)) caller.Set(r, regs.value[r]);
        break;
      case Rule::kSame:
        if (regs.Has(r)) caller.Set(r, regs.value[r]);
        break;
      case Rule::kUndefined:
        break;
      case Rule::kOffset:
        if (!memory.Word(cfa + static_cast<uintptr_t>(rule.offset), v)) return UnwindStep::kFailed;
        caller.Set(r, v);
        break;
      case Rule::kValOffset:
        caller.Set(r, cfa + static_cast<uintptr_t>(rule.offset));
        break;
      case Rule::kRegister:
        if (rule.offset >= 0 && rule.offset < kUnwindRegisters && regs.Has(static_cast<int>(rule.offset))) {
          caller.Set(r, regs.value[rule.offset]);
        }
        break;
      case Rule::kExpression:
      case Rule::kValExpression:
        if (!Evaluate(rule.block, rule.length, tables.segment_end, regs, memory, true, cfa, v)) {
          return UnwindStep::kFailed;
        }
        // Here the expression gave the address where the register was saved; for `kValExpression`
        // it gave the value itself.
        if (rule.rule == Rule::kExpression && !memory.Word(v, v)) return UnwindStep::kFailed;
        caller.Set(r, v);
        break;
    }
  }
  if (!caller.Has(ra)) return UnwindStep::kFailed;
  const uintptr_t caller_pc = caller.value[ra];
  // On x86-64 the CFA is the stack pointer's value before the call, so it serves when no rule
  // restored that register.
  if (!caller.Has(kRegStackPointer)) caller.Set(kRegStackPointer, cfa);
  caller.Set(kRegPc, caller_pc);
  // A frame whose caller's stack pointer does not climb is a loop, unless it is a trampoline's.
  if (!cie.signal_frame && caller.value[kRegStackPointer] <= regs.value[kRegStackPointer] &&
      regs.Has(kRegStackPointer)) {
    return UnwindStep::kFailed;
  }
  signal_frame = cie.signal_frame;
  regs = caller;
  return UnwindStep::kCaller;
}

#else

// Leaves `regs` untouched, so any other way of unwinding can start from the same frame.
UnwindStep StepByTables(const UnwindTables&, RegisterSet&, bool, WordReader&, bool& signal_frame) {
  signal_frame = false;
  return UnwindStep::kNoEntry;
}

#endif

}  // namespace kv::profiling
