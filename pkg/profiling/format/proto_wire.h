// A minimal protocol-buffer wire writer and reader: just what the pprof message needs (varints,
// length-delimited fields, packed repeated varints).
//
// ProtoWriter appends to its own buffer; ProtoReader walks a borrowed byte range and never reads
// past it. Neither is shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::profiling {

class ProtoWriter {
 public:
  // Fields whose value is zero or empty are left out, as proto3 does.
  void Varint(int field, uint64_t value);
  void VarintAlways(int field, uint64_t value);
  void Int64(int field, int64_t value) { Varint(field, static_cast<uint64_t>(value)); }
  void Bool(int field, bool value) { Varint(field, value ? 1 : 0); }
  void Bytes(int field, std::string_view bytes);
  // Repeated numbers in one length-delimited field.
  void Packed(int field, const std::vector<uint64_t>& values);
  void PackedInt64(int field, const std::vector<int64_t>& values);
  // Always written, even when empty (string_table entries, nested messages).
  void BytesAlways(int field, std::string_view bytes);

  const std::string& data() const { return data_; }
  std::string Take() { return std::move(data_); }

 private:
  void Tag(int field, int wire_type);
  void RawVarint(uint64_t value);
  std::string data_;
};

// One field as read off the wire.
struct ProtoField {
  int number = 0;
  int wire_type = 0;       // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t varint = 0;     // wire types 0, 1 and 5
  std::string_view bytes;  // wire type 2
};

class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : data_(data) {}
  // Reads the next field. Returns false at the end and on malformed input (then failed() is true).
  bool Next(ProtoField& field);
  bool failed() const { return failed_; }

  // Decodes a packed run of varints (or appends one varint when the field was not packed).
  static bool AppendRepeated(const ProtoField& field, std::vector<uint64_t>& out);

 private:
  bool ReadVarint(uint64_t& value);
  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace kv::profiling
