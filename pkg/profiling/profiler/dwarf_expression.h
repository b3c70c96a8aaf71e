// Reading DWARF data in place (call-frame information and its expressions): a bounded cursor
// over bytes of a mapped segment, and the expression evaluator the unwind rules need.
// Async-signal-safe: no allocation, no lock.
#pragma once

#include <cstdint>
#include <cstring>

#include "pkg/profiling/profiler/frame_unwind.h"

namespace kv::profiling::dwarf {

// A cursor over bytes of the tables that never reads past the end of their segment.
class Bytes {
 public:
  Bytes(uintptr_t at, uintptr_t end) : at_(at), end_(end) {}

  bool ok() const { return ok_; }
  uintptr_t at() const { return at_; }
  bool Done() const { return !ok_ || at_ >= end_; }
  void Seek(uintptr_t at) { at_ = at; }
  void Limit(uintptr_t end) {
    if (end < end_) end_ = end;
  }

  template <typename T>
  T Fixed() {
    T v{};
    if (!ok_ || end_ - at_ < sizeof(T) || at_ > end_) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, reinterpret_cast<const void*>(at_), sizeof v);
    at_ += sizeof v;
    return v;
  }

  uint64_t Uleb() {
    uint64_t v = 0;
    for (int shift = 0; ok_; shift += 7) {
      const auto b = Fixed<uint8_t>();
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  }

  int64_t Sleb() {
    uint64_t v = 0;
    int shift = 0;
    uint8_t b = 0x80;
    while (ok_ && (b & 0x80) != 0) {
      b = Fixed<uint8_t>();
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
    }
    if (shift < 64 && (b & 0x40) != 0) v |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(v);
  }

  // A pointer in one of the DW_EH_PE encodings; `data_base` is what datarel counts from.
  uintptr_t Pointer(uint8_t encoding, uintptr_t data_base = 0) {
    if (encoding == 0xff) return 0;  // omitted
    const uintptr_t field = at_;
    uint64_t v = 0;
    switch (encoding & 0x0f) {
      case 0x00:
        v = Fixed<uint64_t>();
        break;
      case 0x01:
        v = Uleb();
        break;
      case 0x02:
        v = Fixed<uint16_t>();
        break;
      case 0x03:
        v = Fixed<uint32_t>();
        break;
      case 0x04:
        v = Fixed<uint64_t>();
        break;
      case 0x09:
        v = static_cast<uint64_t>(Sleb());
        break;
      case 0x0a:
        v = static_cast<uint64_t>(static_cast<int64_t>(Fixed<int16_t>()));
        break;
      case 0x0b:
        v = static_cast<uint64_t>(static_cast<int64_t>(Fixed<int32_t>()));
        break;
      case 0x0c:
        v = Fixed<uint64_t>();
        break;
      default:
        ok_ = false;
        return 0;
    }
    switch (encoding & 0x70) {
      case 0x00:
        break;
      case 0x10:
        v += field;
        break;
      case 0x30:
        v += data_base;
        break;
      default:
        ok_ = false;
        return 0;  // text- and function-relative: not in .eh_frame
    }
    if ((encoding & 0x80) != 0) ok_ = false;  // indirect: only personality routines use it
    return static_cast<uintptr_t>(v);
  }

 private:
  uintptr_t at_;
  uintptr_t end_;
  bool ok_ = true;
};

// Evaluates a DWARF expression of the kinds call-frame information uses (register-relative
// addresses, loads, arithmetic, comparisons) held in [block, block + length), which must lie
// below `segment_end`. `initial` is pushed first when `push_initial`; loads go through `memory`.
bool Evaluate(uintptr_t block, uint64_t length, uintptr_t segment_end, const RegisterSet& regs,
              WordReader& memory, bool push_initial, uintptr_t initial, uintptr_t& result);

}  // namespace kv::profiling::dwarf
