// Feeds arbitrary bytes to the symbol lookup as the query of a GET or the body of a POST (whole or
// cut off by a read failure) through the profiling endpoints, and compares the answer byte for
// byte with one built here from the words: each word read with std::from_chars in the base its
// prefix names. Also checks the answer's form line by line: "num_symbols: 1\n", then only
// "0x<lower-case hex> <name>\n" lines for non-zero addresses the lookup names, and at most the
// "reading request: " line at the end.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/profiling/service/endpoint.h"
#include "pkg/profiling/service/endpoint_symbol.h"
#include "pkg/profiling/service/service_fake_profiler.h"

namespace {

using kv::profiling::testing::FakeProfiler;

constexpr std::string_view kHead = "num_symbols: 1\n";
constexpr std::string_view kReadFailure = "unexpected EOF";

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

FakeProfiler& Profiler() {
  static FakeProfiler* profiler = [] {
    auto* p = new FakeProfiler();
    // Each name covers 0x100 bytes from its start; one sits at the very top of the address space.
    p->functions = {{0x10, "low"}, {0x4000, "kv::http::Serve(int)"}, {0xfffffffffffffe00, "top"}};
    return p;
  }();
  return *profiler;
}

// The word's value by its prefix, read by the standard library rather than the code under test.
std::optional<uint64_t> ReferenceValue(std::string_view word) {
  int base = 10;
  if (word.size() > 1 && word[0] == '0') {
    // Only the letters x, o and b (either case) make a two-byte prefix; any other "0" is octal.
    const char letter = static_cast<char>(word[1] | 0x20);
    base = letter == 'x' ? 16 : letter == 'b' ? 2 : 8;
    word.remove_prefix(letter == 'x' || letter == 'o' || letter == 'b' ? 2 : 1);
  }
  if (word.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::string Hex(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return "0x" + digits;
}

std::string ExpectedAnswer(std::string_view input, bool cut_off) {
  std::string answer(kHead);
  size_t pos = 0;
  for (;;) {
    const size_t plus = input.find('+', pos);
    const bool last = plus == std::string_view::npos;
    const std::string_view word = input.substr(pos, last ? std::string_view::npos : plus - pos);
    // A word the failed read may have cut short is not looked up.
    if (last && cut_off) break;
    Check(kv::profiling::ParseAddressWord(word) == ReferenceValue(word));
    if (std::optional<uint64_t> address = ReferenceValue(word); address && *address != 0) {
      if (std::optional<std::string> name = Profiler().FunctionNameAt(*address)) {
        answer += Hex(*address) + " " + *name + "\n";
      }
    }
    if (last) break;
    pos = plus + 1;
  }
  if (cut_off) answer += "reading request: " + std::string(kReadFailure) + "\n";
  return answer;
}

// Every line after the head is an address line whose name the lookup gives, or the failure line.
void CheckForm(std::string_view answer) {
  Check(answer.substr(0, kHead.size()) == kHead);
  answer.remove_prefix(kHead.size());
  while (!answer.empty()) {
    const size_t end = answer.find('\n');
    Check(end != std::string_view::npos);
    const std::string_view line = answer.substr(0, end);
    answer.remove_prefix(end + 1);
    if (line.substr(0, 17) == "reading request: ") {
      Check(answer.empty());
      break;
    }
    const size_t blank = line.find(' ');
    Check(blank != std::string_view::npos && line.substr(0, 2) == "0x" && blank > 2 && line[2] != '0');
    for (const char c : line.substr(2, blank - 2)) Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    const std::optional<uint64_t> address = ReferenceValue(line.substr(0, blank));
    Check(address.has_value());
    Check(Profiler().FunctionNameAt(*address) == std::string(line.substr(blank + 1)));
  }
}

}  // namespace

// The first byte chooses: bit 0 POST (else GET), bit 1 a body cut off by a failed read, bit 2 the
// lookup called directly rather than through the endpoint. The rest is the query or the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool post = (mode & 1) != 0;
  const bool cut_off = (mode & 2) != 0;
  const kv::Error read_error = cut_off ? kv::Error::Failure(std::string(kReadFailure)) : kv::Error();

  std::string answer;
  std::string_view input = payload;
  if ((mode & 4) != 0) {
    answer = kv::profiling::SymbolAnswer(payload, read_error,
                                         [](uint64_t a) { return Profiler().FunctionNameAt(a); });
  } else {
    const std::string target =
        post ? std::string("/debug/pprof/symbol") : "/debug/pprof/symbol?" + std::string(payload);
    kv::profiling::EndpointRequest request{post ? "POST" : "GET", target, post ? payload : "", read_error,
                                           "localhost"};
    kv::profiling::testing::FakeClient client;
    kv::profiling::EndpointResponse response =
        kv::profiling::ServeProfilingRequest(request, Profiler(), client);
    Check(response.status == 200 && response.content_type == kv::profiling::kTextContentType);
    answer = std::move(response.body);
    // A GET reads the query, which ends where a fragment begins; its read never fails.
    if (!post) input = input.substr(0, input.find('#'));
  }
  CheckForm(answer);
  const bool reads_body = post || (mode & 4) != 0;
  Check(answer == ExpectedAnswer(input, cut_off && reads_body));
  return 0;
}
