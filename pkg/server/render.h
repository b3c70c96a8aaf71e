// Render: serves one component as the response of one request.
//
// The component is rendered into a RenderBufferPool buffer, which then becomes the body with the
// settings' content type ("text/html" unless an option changes it). Every failure becomes a
// response, so Render always returns no error:
//  - a request target that fails the URL syntax check: 500, default content type,
//    "Internal Server Error";
//  - a render failure with an error responder set: the responder's handler answers;
//  - a render failure without one: 500, "text/plain; charset=utf-8", "X-Content-Type-Options:
//    nosniff", one line naming the rendering layer.
// The buffer is released on every path. Runs on the request's thread; touches only the request,
// its response and the (thread-safe) pool.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/http/core/router.h"
#include "pkg/http/wire/exchange.h"
#include "pkg/server/component.h"

namespace kv::server {

// Picks the handler that answers a request whose component failed to render.
using ErrorResponder = std::function<http::Handler(const http::Request&, const Error&)>;

struct RenderSettings {
  const Component* component = nullptr;
  int status_code = 0;  // 0: none set, the response keeps 200
  std::string content_type;
  ErrorResponder error_responder;  // empty: the built-in 500 answer
};

// Adjusts the settings; applied in the order given, after the content type is set.
using RenderOption = std::function<void(RenderSettings&)>;

inline constexpr std::string_view kRenderFailureBody = "vitrine-render: failed to render template\n";

[[nodiscard]] Error Render(const http::Request& request, http::Response& response, const Component& component,
                           std::initializer_list<RenderOption> options = {});

// Ready-made options.
RenderOption WithStatusCode(int code);
RenderOption WithContentType(std::string type);
RenderOption WithErrorResponder(ErrorResponder responder);

}  // namespace kv::server
