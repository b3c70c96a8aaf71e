// Component: a renderable HTML fragment with one operation, Render(context, writer) -> Error.
//
// A component writes its HTML to the writer and returns the first failure it meets, unchanged.
// Components are immutable once made, so one value may be rendered by many threads at once.
#pragma once

#include <functional>

#include "pkg/base/error.h"
#include "pkg/server/output_writer.h"
#include "pkg/server/render_context.h"

namespace kv::server {

class Component {
 public:
  virtual ~Component() = default;
  virtual Error Render(const RenderContext& context, OutputWriter& writer) const = 0;
};

// What the page components share around their own content:
//  - into an in-memory writer they write straight; any other writer gets a pooled buffer that is
//    copied to it at the end and released on every path;
//  - the context is made to carry a RenderScope (a fresh one when it has none) whose children
//    slot is read and cleared before the content is written.
// `content` writes the component's own bytes; its first failure ends the render.
using ContentWriter = std::function<Error(const RenderContext& context, OutputWriter& writer)>;
Error RenderWithRuntime(const RenderContext& context, OutputWriter& writer,
                        const ContentWriter& content);

}  // namespace kv::server
