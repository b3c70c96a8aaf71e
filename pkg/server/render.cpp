#include "pkg/server/render.h"

#include <utility>

#include "pkg/http/wire/request_target.h"
#include "pkg/server/render_buffer_pool.h"

namespace kv::server {
namespace {

constexpr std::string_view kHtmlType = "text/html";
constexpr http::FixedText kHtmlFixedType(kHtmlType);
constexpr http::FixedText kPlainTextType(http::Response::kDefaultContentType);

void AnswerRenderFailure(const http::Request& request, http::Response& response,
                         const RenderSettings& settings, const Error& failure) {
  if (settings.error_responder) {
    // The type is set before the responder is asked, so its handler starts from the page's type
    // and may replace it; the built-in answer below overwrites it.
    response.SetContentType(settings.content_type);
    if (http::Handler handler = settings.error_responder(request, failure)) {
      handler(request, response);
      return;
    }
    // A responder that offers no handler leaves the request to the built-in answer.
  }
  response.SetStatus(500);
  response.SetContentType(kPlainTextType);
  response.AddHeader("X-Content-Type-Options", "nosniff");
  response.body().assign(kRenderFailureBody);
}

// Renders into a pooled buffer and answers; the buffer goes back to the pool on every path.
void ServeComponent(const http::Request& request, http::Response& response, const RenderSettings& settings) {
  PooledBuffer buffer;
  BufferWriter writer(buffer.bytes());
  const RenderContext context;  // the request's context; components add the scope they need
  Error failure = settings.component != nullptr ? settings.component->Render(context, writer)
                                                : Error::Failure("render: no component to render");
  if (failure) {
    AnswerRenderFailure(request, response, settings, failure);
    return;
  }
  // The usual type needs no copy of its own in the response.
  if (settings.content_type == kHtmlType) {
    response.SetContentType(kHtmlFixedType);
  } else {
    response.SetContentType(settings.content_type);
  }
  if (settings.status_code != 0) response.SetStatus(settings.status_code);
  response.AppendBody(buffer.bytes());
}

}  // namespace

Error Render(const http::Request& request, http::Response& response, const Component& component,
             std::initializer_list<RenderOption> options) {
  RenderSettings settings;
  settings.component = &component;
  settings.content_type = kHtmlType;
  for (const RenderOption& option : options) {
    if (option) option(settings);
  }

  if (!http::IsValidRequestTarget(request.target)) {
    response.SetStatus(500);
    response.body().assign("Internal Server Error");
    return Error();
  }
  ServeComponent(request, response, settings);
  return Error();
}

RenderOption WithStatusCode(int code) {
  return [code](RenderSettings& settings) { settings.status_code = code; };
}

RenderOption WithContentType(std::string type) {
  // The lambda copies its string rather than moving it out, so the same option can be applied
  // repeatedly.
  return [type = std::move(type)](RenderSettings& settings) { settings.content_type = type; };
}

RenderOption WithErrorResponder(ErrorResponder responder) {
  return
      [responder = std::move(responder)](RenderSettings& settings) { settings.error_responder = responder; };
}

}  // namespace kv::server
