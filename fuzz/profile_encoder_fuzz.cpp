// Builds a valid Profile from the input bytes, encodes it, decodes it and checks that the result
// is the same profile; the raw bytes are also fed to the decoder, which must reject or accept
// them without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/profiling/format/profile.h"

namespace {

// Past the end of the input each read gives 0, so Build finishes on any input, however short.
// Every read moves pos_, so the order of the calls decides which bytes a field gets. The bytes are
// not copied and must outlive the object.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // The first byte picks a width of 0 to 8 bytes, read high byte first: 02 01 02 gives 258. Width
  // 0 gives 0 and uses up only the width byte.
  uint64_t Number() {
    uint64_t v = 0;
    const int width = Byte() % 9;
    for (int i = 0; i < width; ++i) v = (v << 8) | Byte();
    return v;
  }
  std::string Text() {
    const size_t n = Byte() % 12;
    std::string s;
    // Stops at the end of the input, so a cut-off text comes out shorter instead of padded with
    // NULs. Any byte value can occur in it.
    for (size_t i = 0; i < n && pos_ < size_; ++i) s.push_back(static_cast<char>(Byte()));
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

kv::profiling::Profile Build(Bytes& in) {
  using namespace kv::profiling;
  Profile p;
  const int types = in.Byte() % 5;
  // Braced initialisers are evaluated left to right, so the reads happen in a fixed order; plain
  // function arguments would not guarantee that.
  for (int i = 0; i < types; ++i) p.sample_types.push_back({in.Text(), in.Text()});
  const int mappings = in.Byte() % 4;
  for (int i = 0; i < mappings; ++i) {
    const uint8_t flags = in.Byte();
    p.mappings.push_back({static_cast<uint64_t>(i + 1), in.Number(), in.Number(), in.Number(), in.Text(),
                          in.Text(), (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0});
  }
  const int functions = in.Byte() % 6;
  for (int i = 0; i < functions; ++i) {
    p.functions.push_back(
        {static_cast<uint64_t>(i + 1), in.Text(), in.Text(), in.Text(), static_cast<int64_t>(in.Number())});
  }
  const int locations = in.Byte() % 8;
  for (int i = 0; i < locations; ++i) {
    Location loc;
    loc.id = static_cast<uint64_t>(i + 1);
    // Ids run from 1, so 0 names none of the mappings. With 3 mappings, a byte of 7 gives 7 % 4 =
    // 3, the last id.
    loc.mapping_id = mappings == 0 ? 0 : in.Byte() % (mappings + 1);
    loc.address = in.Number();
    // Without functions there are no lines, which also keeps the `% functions` below from dividing
    // by zero.
    const int lines = functions == 0 ? 0 : in.Byte() % 3;
    for (int k = 0; k < lines; ++k) {
      loc.lines.push_back(
          {static_cast<uint64_t>(in.Byte() % functions + 1), static_cast<int64_t>(in.Number())});
    }
    p.locations.push_back(std::move(loc));
  }
  const int samples = in.Byte() % 8;
  for (int i = 0; i < samples; ++i) {
    Sample s;
    const int depth = locations == 0 ? 0 : in.Byte() % 5;
    // Depth is 0 when there are no locations, so the modulo is never by zero. Ids stay within 1 to
    // `locations`, and one may repeat in a stack.
    for (int k = 0; k < depth; ++k) s.location_ids.push_back(in.Byte() % locations + 1);
    // One value for each sample type, so the two lists match in length.
    for (int k = 0; k < types; ++k) s.values.push_back(static_cast<int64_t>(in.Number()));
    const int labels = in.Byte() % 3;
    for (int k = 0; k < labels; ++k) {
      s.labels.push_back({in.Text(), in.Text(), static_cast<int64_t>(in.Number()), in.Text()});
    }
    p.samples.push_back(std::move(s));
  }
  p.time_nanos = static_cast<int64_t>(in.Number());
  p.duration_nanos = static_cast<int64_t>(in.Number());
  p.period_type = {in.Text(), in.Text()};
  p.period = static_cast<int64_t>(in.Number());
  const int comments = in.Byte() % 3;
  for (int i = 0; i < comments; ++i) p.comments.push_back(in.Text());
  p.default_sample_type = in.Text();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kv::profiling::DecodePprof(std::string_view(reinterpret_cast<const char*>(data), size));
  Bytes in(data, size);
  const kv::profiling::Profile profile = Build(in);
  kv::Result<kv::profiling::Profile> back = kv::profiling::DecodePprof(kv::profiling::EncodePprof(profile));
  // ok() is tested first, so a failed decode aborts before the result is dereferenced.
  if (!back.ok() || !(*back == profile)) std::abort();
  return 0;
}
