// EncodePprof and DecodePprof: the profile model to and from the profile.proto wire format.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "pkg/profiling/format/gzip.h"
#include "pkg/profiling/format/profile.h"
#include "pkg/profiling/format/proto_wire.h"

namespace kv::profiling {
namespace {

// Field numbers of profile.proto.
enum ProfileField {
  // These values are part of the wire format and must not be renumbered. Both directions use them,
  // and the decoder skips a number not listed here.
  kSampleType = 1,
  kSample = 2,
  kMapping = 3,
  kLocation = 4,
  kFunction = 5,
  kStringTable = 6,
  kTimeNanos = 9,
  kDurationNanos = 10,
  kPeriodType = 11,
  kPeriod = 12,
  kComment = 13,
  kDefaultSampleType = 14,
};

// A decompressed message larger than this is refused rather than held in memory.
constexpr size_t kMaxDecodedBytes = size_t{256} << 20;

// Gives each distinct string one index, its position in strings(). Interning "cpu", "nanoseconds"
// and "cpu" again yields 1, 2 and 1.
class StringTable {
 public:
  // Index 0 has to be the empty string, which DecodeMessage insists on, so it is interned before
  // anything else can take the place.
  StringTable() { Index(""); }
  uint64_t Index(const std::string& s) {
    // The size before the insertion is the index the new string is about to get. For a known
    // string try_emplace changes nothing and the earlier index is returned.
    auto [it, inserted] = index_.try_emplace(s, strings_.size());
    if (inserted) strings_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::unordered_map<std::string, uint64_t> index_;
  std::vector<std::string> strings_;
};

// Interns as it encodes, so the table must not be written until the last message that uses it is
// done.
std::string EncodeValueType(const ValueType& v, StringTable& st) {
  ProtoWriter w;
  w.Varint(1, st.Index(v.type));
  w.Varint(2, st.Index(v.unit));
  return w.Take();
}

std::string EncodeSample(const Sample& s, StringTable& st) {
  ProtoWriter w;
  w.Packed(1, s.location_ids);
  // The values carry no type of their own: the first belongs to the first sample type and so on,
  // which is why their order and count must be kept.
  w.PackedInt64(2, s.values);
  for (const Label& l : s.labels) {
    ProtoWriter lw;
    lw.Varint(1, st.Index(l.key));
    lw.Varint(2, st.Index(l.str));
    lw.Int64(3, l.num);
    lw.Varint(4, st.Index(l.num_unit));
    // Each label is a message of its own, nested as field 3. It is written even when its content
    // is empty, so the number of labels survives a round trip.
    w.BytesAlways(3, lw.data());
  }
  return w.Take();
}

std::string EncodeMapping(const Mapping& m, StringTable& st) {
  ProtoWriter w;
  w.Varint(1, m.id);
  w.Varint(2, m.memory_start);
  w.Varint(3, m.memory_limit);
  w.Varint(4, m.file_offset);
  w.Varint(5, st.Index(m.filename));
  w.Varint(6, st.Index(m.build_id));
  w.Bool(7, m.has_functions);
  w.Bool(8, m.has_filenames);
  w.Bool(9, m.has_line_numbers);
  w.Bool(10, m.has_inline_frames);
  return w.Take();
}

// Takes no string table, as a location refers to its mapping and functions by id alone.
std::string EncodeLocation(const Location& loc) {
  ProtoWriter w;
  w.Varint(1, loc.id);
  w.Varint(2, loc.mapping_id);
  w.Varint(3, loc.address);
  // The order of the lines is kept, and each becomes one nested field 4, even an empty one.
  for (const Line& line : loc.lines) {
    ProtoWriter lw;
    lw.Varint(1, line.function_id);
    lw.Int64(2, line.line);
    w.BytesAlways(4, lw.data());
  }
  return w.Take();
}

std::string EncodeFunction(const Function& f, StringTable& st) {
  ProtoWriter w;
  w.Varint(1, f.id);
  w.Varint(2, st.Index(f.name));
  w.Varint(3, st.Index(f.system_name));
  w.Varint(4, st.Index(f.filename));
  w.Int64(5, f.start_line);
  return w.Take();
}

}  // namespace

// Encodes each nested message to its own string, since its length must precede it, and appends it
// to the outer one. The order of the top-level fields is free for the reader, which is what allows
// the string table to come last.
std::string EncodePprof(const Profile& p) {
  StringTable st;
  ProtoWriter w;
  for (const ValueType& v : p.sample_types) w.BytesAlways(kSampleType, EncodeValueType(v, st));
  for (const Sample& s : p.samples) w.BytesAlways(kSample, EncodeSample(s, st));
  for (const Mapping& m : p.mappings) w.BytesAlways(kMapping, EncodeMapping(m, st));
  for (const Location& l : p.locations) w.BytesAlways(kLocation, EncodeLocation(l));
  for (const Function& f : p.functions) w.BytesAlways(kFunction, EncodeFunction(f, st));
  w.Int64(kTimeNanos, p.time_nanos);
  w.Int64(kDurationNanos, p.duration_nanos);
  // With neither a type nor a unit set the field is left out, and a decoded profile keeps its
  // default period type.
  if (!p.period_type.type.empty() || !p.period_type.unit.empty()) {
    w.BytesAlways(kPeriodType, EncodeValueType(p.period_type, st));
  }
  w.Int64(kPeriod, p.period);
  // A comment may be "" (index 0), so each is written even when zero.
  for (const std::string& c : p.comments) w.VarintAlways(kComment, st.Index(c));
  // Has to come before the table is written, as this may still add a string to it.
  w.Varint(kDefaultSampleType, st.Index(p.default_sample_type));
  // The string table goes last: every other field has interned its strings by now.
  for (const std::string& s : st.strings()) w.BytesAlways(kStringTable, s);
  return GzipCompress(w.data());
}

namespace {

// Decodes one message with string indexes resolved against the table read beforehand.
class Decoder {
 public:
  // Holds a reference, so the table must outlive the decoder and be complete before the first
  // index is resolved.
  explicit Decoder(const std::vector<std::string>& strings) : strings_(strings) {}

  // Each string index in the input passes through here. With a table of 3 strings, index 2 is the
  // last one accepted; 3 fails and leaves `out` as it was.
  bool String(uint64_t index, std::string& out) {
    if (index >= strings_.size()) return Fail("string index out of range");
    out = strings_[index];
    return true;
  }

  bool ValueTypeOf(std::string_view bytes, ValueType& v) {
    ProtoReader r(bytes);
    ProtoField f;
    // Next returns false both at the end and on broken input, so failed() is asked after the loop
    // to tell the two apart. The other message readers below end the same way.
    while (r.Next(f)) {
      // A known number with an unexpected wire type is passed over like an unknown field and
      // doesn't fail the message.
      if (f.wire_type != 0) continue;
      if (f.number == 1 && !String(f.varint, v.type)) return false;
      if (f.number == 2 && !String(f.varint, v.unit)) return false;
    }
    return !r.failed() || Fail("malformed value type");
  }

  bool LabelOf(std::string_view bytes, Label& l) {
    ProtoReader r(bytes);
    ProtoField f;
    while (r.Next(f)) {
      if (f.wire_type != 0) continue;
      if (f.number == 1 && !String(f.varint, l.key)) return false;
      if (f.number == 2 && !String(f.varint, l.str)) return false;
      // Signed numbers travel as their 64-bit two's complement pattern: -1 arrives as
      // 18446744073709551615, and the cast turns it back.
      if (f.number == 3) l.num = static_cast<int64_t>(f.varint);
      if (f.number == 4 && !String(f.varint, l.num_unit)) return false;
    }
    return !r.failed() || Fail("malformed label");
  }

  bool SampleOf(std::string_view bytes, Sample& s) {
    ProtoReader r(bytes);
    ProtoField f;
    // Collected unsigned because AppendRepeated is used here for unsigned lists, then converted
    // one by one once the message has been read.
    std::vector<uint64_t> values;
    while (r.Next(f)) {
      // No wire type check in front: a repeated number may come packed or one per field, so
      // AppendRepeated gets the field whole and reports what it can't read.
      if (f.number == 1 && !ProtoReader::AppendRepeated(f, s.location_ids)) {
        return Fail("malformed location ids");
      }
      if (f.number == 2 && !ProtoReader::AppendRepeated(f, values)) return Fail("malformed values");
      if (f.number == 3 && f.wire_type == 2) {
        Label l;
        if (!LabelOf(f.bytes, l)) return false;
        s.labels.push_back(std::move(l));
      }
    }
    for (uint64_t v : values) s.values.push_back(static_cast<int64_t>(v));
    return !r.failed() || Fail("malformed sample");
  }

  // Apart from the two string indexes, the fields are stored unchecked. The id is judged later by
  // Validate, when the other mappings are known.
  bool MappingOf(std::string_view bytes, Mapping& m) {
    ProtoReader r(bytes);
    ProtoField f;
    while (r.Next(f)) {
      if (f.wire_type != 0) continue;
      switch (f.number) {
        case 1:
          m.id = f.varint;
          break;
        case 2:
          m.memory_start = f.varint;
          break;
        case 3:
          m.memory_limit = f.varint;
          break;
        case 4:
          m.file_offset = f.varint;
          break;
        case 5:
          if (!String(f.varint, m.filename)) return false;
          break;
        case 6:
          if (!String(f.varint, m.build_id)) return false;
          break;
        case 7:
          m.has_functions = f.varint != 0;
          break;
        case 8:
          m.has_filenames = f.varint != 0;
          break;
        case 9:
          m.has_line_numbers = f.varint != 0;
          break;
        case 10:
          m.has_inline_frames = f.varint != 0;
          break;
        default:
          break;
      }
    }
    return !r.failed() || Fail("malformed mapping");
  }

  bool LocationOf(std::string_view bytes, Location& loc) {
    ProtoReader r(bytes);
    ProtoField f;
    while (r.Next(f)) {
      if (f.number == 1 && f.wire_type == 0) loc.id = f.varint;
      if (f.number == 2 && f.wire_type == 0) loc.mapping_id = f.varint;
      if (f.number == 3 && f.wire_type == 0) loc.address = f.varint;
      // A nested line is read by a second reader over its own bytes, so an error inside it shows
      // in `lr` and not in `r`. It has to be checked before the line is stored.
      if (f.number == 4 && f.wire_type == 2) {
        Line line;
        ProtoReader lr(f.bytes);
        ProtoField lf;
        while (lr.Next(lf)) {
          if (lf.number == 1 && lf.wire_type == 0) line.function_id = lf.varint;
          if (lf.number == 2 && lf.wire_type == 0) line.line = static_cast<int64_t>(lf.varint);
        }
        if (lr.failed()) return Fail("malformed line");
        loc.lines.push_back(line);
      }
    }
    return !r.failed() || Fail("malformed location");
  }

  bool FunctionOf(std::string_view bytes, Function& fn) {
    ProtoReader r(bytes);
    ProtoField f;
    while (r.Next(f)) {
      if (f.wire_type != 0) continue;
      switch (f.number) {
        case 1:
          fn.id = f.varint;
          break;
        case 2:
          if (!String(f.varint, fn.name)) return false;
          break;
        case 3:
          if (!String(f.varint, fn.system_name)) return false;
          break;
        case 4:
          if (!String(f.varint, fn.filename)) return false;
          break;
        case 5:
          fn.start_line = static_cast<int64_t>(f.varint);
          break;
        default:
          break;
      }
    }
    return !r.failed() || Fail("malformed function");
  }

  // Always returns false, so a caller can report and give up in one expression. The first reason
  // is kept, so a later and more general one can't hide it.
  bool Fail(const char* why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  const std::vector<std::string>& strings_;
  std::string error_;
};

// Fills `ids` while checking, and Validate then looks references up in the same set. Ids 1, 2, 2
// fail at the third item. 0 is refused because a reference of 0 means there is none.
template <typename T>
bool UniqueNonZeroIds(const std::vector<T>& items, std::unordered_set<uint64_t>& ids) {
  for (const T& item : items) {
    if (item.id == 0 || !ids.insert(item.id).second) return false;
  }
  return true;
}

// The reference checks a reader applies after parsing.
Error Validate(const Profile& p) {
  // The three sets must be complete before references are checked, as a location may name a
  // mapping or function from anywhere in the message.
  std::unordered_set<uint64_t> mappings, locations, functions;
  if (!UniqueNonZeroIds(p.mappings, mappings)) return Error::Failure("pprof: bad mapping id");
  if (!UniqueNonZeroIds(p.locations, locations)) return Error::Failure("pprof: bad location id");
  if (!UniqueNonZeroIds(p.functions, functions)) return Error::Failure("pprof: bad function id");
  for (const Location& loc : p.locations) {
    // A location may have no mapping, given as 0. A line, checked below, must name a real
    // function.
    if (loc.mapping_id != 0 && !mappings.contains(loc.mapping_id)) {
      return Error::Failure("pprof: location refers to an unknown mapping");
    }
    for (const Line& line : loc.lines) {
      if (line.function_id == 0 || !functions.contains(line.function_id)) {
        return Error::Failure("pprof: line refers to an unknown function");
      }
    }
  }
  for (const Sample& s : p.samples) {
    // Two sample types demand exactly two values in each sample; otherwise a value could not be
    // matched to its type.
    if (s.values.size() != p.sample_types.size()) {
      return Error::Failure("pprof: sample has a value count unlike the sample types");
    }
    for (uint64_t id : s.location_ids) {
      if (!locations.contains(id)) return Error::Failure("pprof: sample refers to an unknown location");
    }
  }
  // A default Error counts as false, so the caller's test takes it as success.
  return Error();
}

// Reads the message twice: first only for the strings, then for the rest. Indexes can appear
// before the table, as they do in what EncodePprof writes, so one pass could not resolve them.
Result<Profile> DecodeMessage(std::string_view message) {
  std::vector<std::string> strings;
  {
    ProtoReader r(message);
    ProtoField f;
    while (r.Next(f)) {
      if (f.number == kStringTable && f.wire_type == 2) strings.emplace_back(f.bytes);
    }
    if (r.failed()) return Error::Failure("pprof: malformed message");
  }
  // This also turns away a message with no string table at all, such as one with no fields.
  if (strings.empty() || !strings[0].empty()) {
    return Error::Failure("pprof: string_table[0] must be the empty string");
  }
  Profile p;
  Decoder d(strings);
  ProtoReader r(message);
  ProtoField f;
  bool ok = true;
  while (ok && r.Next(f)) {
    const bool nested = f.wire_type == 2;
    switch (f.number) {
      case kSampleType:
        // The new element is appended first and filled in place. If that fails it stays half
        // filled, but the whole profile is then dropped. For a field that isn't nested nothing is
        // appended.
        ok = nested && d.ValueTypeOf(f.bytes, p.sample_types.emplace_back());
        break;
      case kSample:
        ok = nested && d.SampleOf(f.bytes, p.samples.emplace_back());
        break;
      case kMapping:
        ok = nested && d.MappingOf(f.bytes, p.mappings.emplace_back());
        break;
      case kLocation:
        ok = nested && d.LocationOf(f.bytes, p.locations.emplace_back());
        break;
      case kFunction:
        ok = nested && d.FunctionOf(f.bytes, p.functions.emplace_back());
        break;
      case kTimeNanos:
        p.time_nanos = static_cast<int64_t>(f.varint);
        break;
      case kDurationNanos:
        p.duration_nanos = static_cast<int64_t>(f.varint);
        break;
      case kPeriodType:
        ok = nested && d.ValueTypeOf(f.bytes, p.period_type);
        break;
      case kPeriod:
        p.period = static_cast<int64_t>(f.varint);
        break;
      case kComment: {
        std::vector<uint64_t> indexes;
        ok = ProtoReader::AppendRepeated(f, indexes);
        // Stops at the first bad index, since `ok` is part of the loop condition.
        for (uint64_t i = 0; ok && i < indexes.size(); ++i) {
          ok = d.String(indexes[i], p.comments.emplace_back());
        }
        break;
      }
      case kDefaultSampleType:
        ok = d.String(f.varint, p.default_sample_type);
        break;
      default:
        break;
    }
  }
  // The loop also ends when the outer message itself is broken. The decoder then has no reason
  // recorded, so the general text is used.
  if (!ok || r.failed()) {
    return Error::Failure("pprof: " + (d.error().empty() ? std::string("malformed message") : d.error()));
  }
  // References can be judged only now, since the fields may come in any order and a sample can
  // precede its locations.
  if (Error e = Validate(p)) return e;
  return p;
}

}  // namespace

// Accepts both compressed and plain messages. The two can't be confused: a plain one starting with
// 0x1f would open with field 3 and wire type 7, which protobuf doesn't define.
Result<Profile> DecodePprof(std::string_view bytes) {
  if (bytes.empty()) return Error::Failure("pprof: empty input");
  if (!LooksGzipped(bytes)) return DecodeMessage(bytes);
  Result<std::string> plain = GzipDecompress(bytes, kMaxDecodedBytes);
  if (!plain.ok()) return plain.error();
  // The message is only a view of `plain`, which ends with this call. The profile outlives it
  // because its strings are copied out of the decoder's table.
  return DecodeMessage(*plain);
}

}  // namespace kv::profiling
