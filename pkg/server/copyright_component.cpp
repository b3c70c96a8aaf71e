#include "pkg/server/copyright_component.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/http/wire/html_escape.h"

namespace kv::server {
namespace {

std::time_t SystemNow() { return std::time(nullptr); }

constexpr std::string_view kOpening = R"(<div class="copyright">)";
constexpr std::string_view kCopyrightSign = "&copy; ";
constexpr std::string_view kClosing = "</div>";

// The line of the last second this thread rendered. Converting a time to a local date costs more
// than the rest of the page, which is rendered many times a second. The conversion also depends
// on the zone, which changes only when tzset() loads another; the globals tzset() sets are kept
// beside the second, so a change of zone is a miss.
struct LastLine {
  std::time_t second = 0;
  long zone_offset = 0;
  int zone_daylight = 0;
  const char* zone_names[2] = {nullptr, nullptr};
  // The whole line; the escaped year is the part between the sign and the closing tag. A year
  // of an int tm_year has at most 11 characters, none of which escaping changes.
  char text[kOpening.size() + kCopyrightSign.size() + 16 + kClosing.size()];
  size_t size = 0;  // 0 until the first line is composed

  bool Holds(std::time_t now) const {
    return size != 0 && second == now && zone_offset == timezone && zone_daylight == daylight &&
           zone_names[0] == tzname[0] && zone_names[1] == tzname[1];
  }
  std::string_view line() const { return {text, size}; }
  std::string_view year() const {
    const size_t begin = kOpening.size() + kCopyrightSign.size();
    return line().substr(begin, size - begin - kClosing.size());
  }
};

// Trivially destructible, so that a thread's first render registers no destructor with the C
// library (which, out of memory, would end the process).
static_assert(std::is_trivially_destructible_v<LastLine>);
thread_local LastLine t_last_line;

void Append(LastLine& line, std::string_view piece) {
  std::memcpy(line.text + line.size, piece.data(), piece.size());
  line.size += piece.size();
}

// The copyright line of `now`; null when the time has no local date.
const LastLine* LineFor(std::time_t now) {
  LastLine& last = t_last_line;
  if (last.Holds(now)) return &last;
  std::tm local{};
  // localtime_r is reentrant, so concurrent renders need no lock around the conversion.
  if (localtime_r(&now, &local) == nullptr) return nullptr;
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  char digits[24];
  const auto converted = std::to_chars(digits, digits + sizeof digits, year);
  // The escaped year; digits never need escaping, so this stays in the small-string buffer.
  std::string year_text;
  http::AppendHtmlEscaped(std::string_view(digits, static_cast<size_t>(converted.ptr - digits)), year_text);
  // Read after the conversion, which sets them on its first call.
  last = LastLine{now, timezone, daylight, {tzname[0], tzname[1]}, {}, 0};
  Append(last, kOpening);
  Append(last, kCopyrightSign);
  Append(last, year_text);
  Append(last, kClosing);
  return &last;
}

}  // namespace

CopyrightLine CopyrightComponent() { return CopyrightLine(&SystemNow); }
CopyrightLine CopyrightComponent(NowFunction now) { return CopyrightLine(now); }

Error CopyrightLine::Render(const RenderContext& context, OutputWriter& writer) const {
  return RenderWithRuntime(context, writer,
                           [this](const RenderContext&, OutputWriter& out) { return WriteContent(out); });
}

Error CopyrightLine::WriteContent(OutputWriter& writer) const {
  const LastLine* line = LineFor(now_());
  if (line == nullptr) return Error::Failure("copyright: cannot convert the current time to a local date");
  // An in-memory buffer cannot fail, so the whole line goes in at once.
  if (std::string* buffer = writer.InMemoryBuffer()) {
    buffer->append(line->line());
    return Error();
  }
  if (Error e = writer.Write(kOpening)) return e;
  if (Error e = writer.Write(kCopyrightSign)) return e;
  if (Error e = writer.Write(line->year())) return e;
  return writer.Write(kClosing);
}

}  // namespace kv::server
