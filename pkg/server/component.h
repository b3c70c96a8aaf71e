// Component: a renderable HTML fragment with one operation, Render(context, writer) -> Error.
//
// A component writes its HTML to the writer and returns the first failure it meets, unchanged.
// Components are immutable once made, so one value may be rendered by many threads at once.
#pragma once

#include <type_traits>

#include "pkg/base/error.h"
#include "pkg/server/output_writer.h"
#include "pkg/server/render_context.h"

namespace kv::server {

class Component {
 public:
  virtual ~Component() = default;
  virtual Error Render(const RenderContext& context, OutputWriter& writer) const = 0;
};

// ContentWriter borrows the callable it is made from, which must outlive it (a lambda passed
// straight to RenderWithRuntime does): unlike std::function it neither owns, copies nor
// allocates, and it is made twice for every page rendered.
class ContentWriter {
 public:
  template <typename Callable>
  requires(!std::is_same_v<std::remove_cvref_t<Callable>, ContentWriter>)
      ContentWriter(const Callable& callable)  // NOLINT: implicit, so that a lambda converts
      : callable_(&callable), call_(&Call<Callable>) {}

  Error operator()(const RenderContext& context, OutputWriter& writer) const {
    return call_(callable_, context, writer);
  }

 private:
  template <typename Callable>
  static Error Call(const void* callable, const RenderContext& context, OutputWriter& writer) {
    return (*static_cast<const Callable*>(callable))(context, writer);
  }

  const void* callable_;
  Error (*call_)(const void* callable, const RenderContext& context, OutputWriter& writer);
};

// What the page components share around their own content:
//  - into an in-memory writer they write straight; any other writer gets a pooled buffer that is
//    copied to it at the end and released on every path;
//  - the context is made to carry a RenderScope (a fresh one when it has none) whose children
//    slot is read and cleared before the content is written.
// `content` writes the component's own bytes; its first failure ends the render.
Error RenderWithRuntime(const RenderContext& context, OutputWriter& writer, const ContentWriter& content);

}  // namespace kv::server
