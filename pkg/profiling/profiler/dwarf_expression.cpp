/*
 * Evaluates a DWARF expression as a small stack machine, reading its bytes through a bounded
 * cursor. Operations that push a value or change the top of the stack are finished in the first
 * part of the loop; binary operators fall through to a shared pop and the second switch. Registers
 * are read from the given set and loads go through the word reader, so an unknown register or a
 * refused load ends the evaluation. The result is written only when the whole expression succeeds.
 */
#include "pkg/profiling/profiler/dwarf_expression.h"

#include <utility>

namespace kv::profiling::dwarf {

bool Evaluate(uintptr_t block, uint64_t length, uintptr_t segment_end, const RegisterSet& regs,
              WordReader& memory, bool push_initial, uintptr_t initial, uintptr_t& result) {
  // A fixed array, because nothing may be allocated here; an expression that needs a seventeenth
  // entry fails.
  constexpr int kStack = 16;
  uintptr_t stack[kStack];
  int sp = 0;
  // The second test catches wraparound: a huge `length` could bring the sum back below
  // `segment_end` and pass the first.
  if (block + length > segment_end || block + length < block) return false;
  if (push_initial) stack[sp++] = initial;
  Bytes in(block, block + length);
  while (!in.Done()) {
    const auto op = in.Fixed<uint8_t>();
    const auto push = [&](uintptr_t v) {
      if (sp == kStack) return false;
      stack[sp++] = v;
      return true;
    };
    if (op >= 0x30 && op <= 0x4f) {  // lit0..31
      if (!push(op - 0x30u)) return false;
      continue;
    }
    // The operand is a signed offset: 0x77 followed by 8 pushes register 7 plus 8. The range test
    // comes first because `r` indexes the register arrays.
    if (op >= 0x70 && op <= 0x8f) {  // breg0..31
      const int r = op - 0x70;
      const int64_t off = in.Sleb();
      if (r >= kUnwindRegisters || !regs.Has(r) || !push(regs.value[r] + static_cast<uintptr_t>(off)))
        return false;
      continue;
    }
    switch (op) {
      case 0x08:
        if (!push(in.Fixed<uint8_t>())) return false;
        continue;
      // Signed operands are widened with their sign: the byte 0xf8 pushes -8 here, but 248 under
      // 0x08.
      case 0x09:
        if (!push(static_cast<uintptr_t>(static_cast<int64_t>(in.Fixed<int8_t>())))) return false;
        continue;
      case 0x0a:
        if (!push(in.Fixed<uint16_t>())) return false;
        continue;
      case 0x0b:
        if (!push(static_cast<uintptr_t>(static_cast<int64_t>(in.Fixed<int16_t>())))) return false;
        continue;
      case 0x0c:
        if (!push(in.Fixed<uint32_t>())) return false;
        continue;
      case 0x0d:
        if (!push(static_cast<uintptr_t>(static_cast<int64_t>(in.Fixed<int32_t>())))) return false;
        continue;
      case 0x0e:
      case 0x0f:
        if (!push(in.Fixed<uint64_t>())) return false;
        continue;
      case 0x10:
        if (!push(in.Uleb())) return false;
        continue;
      case 0x11:
        if (!push(static_cast<uintptr_t>(in.Sleb()))) return false;
        continue;
      case 0x12:
        if (sp < 1 || !push(stack[sp - 1])) return false;
        continue;
      case 0x13:
        if (sp < 1) return false;
        --sp;
        continue;
      case 0x14:
        if (sp < 2 || !push(stack[sp - 2])) return false;
        continue;
      case 0x16:
        if (sp < 2) return false;
        std::swap(stack[sp - 1], stack[sp - 2]);
        continue;
      // The address on top is replaced by the word it points to, so the depth stays the same.
      case 0x06: {
        if (sp < 1 || !memory.Word(stack[sp - 1], stack[sp - 1])) return false;
        continue;
      }
      case 0x23:
        if (sp < 1) return false;
        stack[sp - 1] += in.Uleb();
        continue;
      case 0x1f:
        if (sp < 1) return false;
        // Subtracting from unsigned zero wraps, where negating the lowest signed value would
        // overflow.
        stack[sp - 1] = 0 - stack[sp - 1];
        continue;
      case 0x20:
        if (sp < 1) return false;
        stack[sp - 1] = ~stack[sp - 1];
        continue;
      default:
        break;
    }
    // `b` is the old top and `a` the entry below it, which takes the result: with 10 pushed before
    // 3, 0x1c leaves 7.
    if (sp < 2) return false;
    const uintptr_t b = stack[--sp];
    uintptr_t& a = stack[sp - 1];
    switch (op) {
      case 0x1a:
        a &= b;
        break;
      case 0x1c:
        a -= b;
        break;
      case 0x1e:
        a *= b;
        break;
      case 0x21:
        a |= b;
        break;
      case 0x22:
        a += b;
        break;
      case 0x24:
        // C++ leaves a shift by 64 or more undefined, hence the test on the count.
        a = b < 64 ? a << b : 0;
        break;
      case 0x25:
        a = b < 64 ? a >> b : 0;
        break;
      case 0x26:
        a = b < 64 ? static_cast<uintptr_t>(static_cast<intptr_t>(a) >> b) : 0;
        break;
      case 0x27:
        a ^= b;
        break;
      // The ordered comparisons are signed, so -1 is less than 0; each comparison leaves 1 or 0.
      case 0x29:
        a = static_cast<intptr_t>(a) == static_cast<intptr_t>(b);
        break;
      case 0x2a:
        a = static_cast<intptr_t>(a) >= static_cast<intptr_t>(b);
        break;
      case 0x2b:
        a = static_cast<intptr_t>(a) > static_cast<intptr_t>(b);
        break;
      case 0x2c:
        a = static_cast<intptr_t>(a) <= static_cast<intptr_t>(b);
        break;
      case 0x2d:
        a = static_cast<intptr_t>(a) < static_cast<intptr_t>(b);
        break;
      case 0x2e:
        a = a != b;
        break;
      // The operand length of an unknown operation is unknown too, so the bytes after it could not
      // be read in step.
      default:
        return false;
    }
  }
  // A failed read also ends the loop, so `ok()` must tell a cut-off operand from a normal end. An
  // empty expression fails unless an initial value was pushed.
  if (!in.ok() || sp < 1) return false;
  result = stack[sp - 1];
  return true;
}

}  // namespace kv::profiling::dwarf
