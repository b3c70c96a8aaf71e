#include "pkg/server/copyright_component.h"

#include <charconv>
#include <ctime>
#include <optional>
#include <string>

#include "pkg/http/html_escape.h"

namespace kv::server {
namespace {

std::time_t SystemNow() { return std::time(nullptr); }

// The last second this thread converted, with its local year. Converting a time to a local date
// costs more than the rest of the line, and the page is rendered many times a second. The
// conversion also depends on the zone, which changes only when tzset() loads another; the
// globals tzset() sets are kept beside the second, so a change of zone is a miss.
struct LastLocalYear {
  bool valid = false;
  std::time_t second = 0;
  long zone_offset = 0;
  int zone_daylight = 0;
  const char* zone_names[2] = {nullptr, nullptr};
  long long year = 0;

  bool Holds(std::time_t now) const {
    return valid && second == now && zone_offset == timezone && zone_daylight == daylight &&
           zone_names[0] == tzname[0] && zone_names[1] == tzname[1];
  }
};

thread_local LastLocalYear t_last_year;

// The local year of `now`; none when the time has no local date.
std::optional<long long> LocalYear(std::time_t now) {
  LastLocalYear& last = t_last_year;
  if (last.Holds(now)) return last.year;
  std::tm local{};
  // localtime_r is reentrant, so concurrent renders need no lock around the conversion.
  if (localtime_r(&now, &local) == nullptr) return std::nullopt;
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  // Read after the conversion, which sets them on its first call.
  last = {true, now, timezone, daylight, {tzname[0], tzname[1]}, year};
  return year;
}

}  // namespace

CopyrightLine CopyrightComponent() { return CopyrightLine(&SystemNow); }
CopyrightLine CopyrightComponent(NowFunction now) { return CopyrightLine(now); }

Error CopyrightLine::Render(const RenderContext& context, OutputWriter& writer) const {
  return RenderWithRuntime(context, writer, [this](const RenderContext&, OutputWriter& out) {
    return WriteContent(out);
  });
}

Error CopyrightLine::WriteContent(OutputWriter& writer) const {
  const std::optional<long long> local_year = LocalYear(now_());
  if (!local_year) return Error::Failure("copyright: cannot convert the current time to a local date");
  const long long year = *local_year;
  char digits[16];
  const auto converted = std::to_chars(digits, digits + sizeof digits, year);

  // The escaped year; digits never need escaping, so this stays in the small-string buffer.
  std::string year_text;
  const std::string_view year_digits(digits, static_cast<size_t>(converted.ptr - digits));
  http::AppendHtmlEscaped(year_digits, year_text);

  if (Error e = writer.Write(R"(<div class="copyright">)")) return e;
  if (Error e = writer.Write("&copy; ")) return e;
  if (Error e = writer.Write(year_text)) return e;
  return writer.Write("</div>");
}

}  // namespace kv::server
