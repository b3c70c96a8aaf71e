/*
 * Encodes and decodes protocol-buffer fields one at a time. Writing comes down to RawVarint: a
 * field is a tag followed by a varint, or by a length and that many bytes, and packed lists are
 * built in a temporary writer because their length must go first. Reading advances one position
 * through the input, and the first malformed field sets a flag that makes later Next calls return
 * false.
 */
#include "pkg/profiling/format/proto_wire.h"

namespace kv::profiling {

// Seven bits go out per byte, lowest group first, with the high bit set on every byte but the
// last: 300 becomes 0xac 0x02.
void ProtoWriter::RawVarint(uint64_t value) {
  while (value >= 0x80) {
    data_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  data_.push_back(static_cast<char>(value));
}

void ProtoWriter::Tag(int field, int wire_type) {
  RawVarint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire_type));
}

void ProtoWriter::Varint(int field, uint64_t value) {
  if (value == 0) return;
  Tag(field, 0);
  RawVarint(value);
}

void ProtoWriter::VarintAlways(int field, uint64_t value) {
  Tag(field, 0);
  RawVarint(value);
}

void ProtoWriter::Bytes(int field, std::string_view bytes) {
  if (bytes.empty()) return;
  BytesAlways(field, bytes);
}

void ProtoWriter::BytesAlways(int field, std::string_view bytes) {
  Tag(field, 2);
  RawVarint(bytes.size());
  data_.append(bytes);
}

void ProtoWriter::Packed(int field, const std::vector<uint64_t>& values) {
  if (values.empty()) return;
  ProtoWriter inner;
  for (uint64_t v : values) inner.RawVarint(v);
  BytesAlways(field, inner.data());
}

void ProtoWriter::PackedInt64(int field, const std::vector<int64_t>& values) {
  if (values.empty()) return;
  ProtoWriter inner;
  // A negative value becomes its 64-bit two's complement, so -1 takes ten bytes.
  for (int64_t v : values) inner.RawVarint(static_cast<uint64_t>(v));
  BytesAlways(field, inner.data());
}

bool ProtoReader::ReadVarint(uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) return false;
    const auto byte = static_cast<uint8_t>(data_[pos_++]);
    // The tenth byte may only carry the top bit of a 64-bit value.
    if (shift == 63 && byte > 1) return false;
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

bool ProtoReader::Next(ProtoField& field) {
  if (failed_ || pos_ >= data_.size()) return false;
  uint64_t tag = 0;
  if (!ReadVarint(tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) {
    failed_ = true;
    return false;
  }
  // Clears what the caller's last field left: the fixed-width case ORs its bytes into varint.
  field = ProtoField{};
  field.number = static_cast<int>(tag >> 3);
  field.wire_type = static_cast<int>(tag & 7);
  switch (field.wire_type) {
    case 0:
      if (!ReadVarint(field.varint)) failed_ = true;
      break;
    case 1:
    case 5: {
      const size_t width = field.wire_type == 1 ? 8 : 4;
      if (data_.size() - pos_ < width) {
        failed_ = true;
        break;
      }
      for (size_t i = 0; i < width; ++i) {
        field.varint |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
      }
      pos_ += width;
      break;
    }
    case 2: {
      uint64_t length = 0;
      // Compared with the bytes left, not as pos_ + length, which a huge length could wrap past
      // the check.
      if (!ReadVarint(length) || length > data_.size() - pos_) {
        failed_ = true;
        break;
      }
      // A view into the reader's input, valid only as long as that buffer.
      field.bytes = data_.substr(pos_, length);
      pos_ += length;
      break;
    }
    default:
      failed_ = true;
  }
  return !failed_;
}

// On a truncated or overlong varint, the values decoded before it stay in `out`.
bool ProtoReader::AppendRepeated(const ProtoField& field, std::vector<uint64_t>& out) {
  if (field.wire_type == 0) {
    out.push_back(field.varint);
    return true;
  }
  if (field.wire_type != 2) return false;
  ProtoReader packed(field.bytes);
  while (packed.pos_ < packed.data_.size()) {
    uint64_t v = 0;
    if (!packed.ReadVarint(v)) return false;
    out.push_back(v);
  }
  return true;
}

}  // namespace kv::profiling
