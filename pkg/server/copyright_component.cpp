#include "pkg/server/copyright_component.h"

#include <charconv>
#include <string>

#include "pkg/http/html_escape.h"

namespace kv::server {
namespace {

std::time_t SystemNow() { return std::time(nullptr); }

}  // namespace

CopyrightLine CopyrightComponent() { return CopyrightLine(&SystemNow); }
CopyrightLine CopyrightComponent(NowFunction now) { return CopyrightLine(now); }

Error CopyrightLine::Render(const RenderContext& context, OutputWriter& writer) const {
  return RenderWithRuntime(context, writer, [this](const RenderContext&, OutputWriter& out) {
    return WriteContent(out);
  });
}

Error CopyrightLine::WriteContent(OutputWriter& writer) const {
  const std::time_t now = now_();
  std::tm local{};
  // localtime_r is reentrant, so concurrent renders need no lock around the conversion.
  if (localtime_r(&now, &local) == nullptr) {
    return Error::Failure("copyright: cannot convert the current time to a local date");
  }
  char digits[16];
  const long long year = static_cast<long long>(local.tm_year) + 1900;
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
