#include "pkg/server/component.h"

#include "pkg/server/render_buffer_pool.h"

namespace kv::server {

Error RenderWithRuntime(const RenderContext& context, OutputWriter& writer, const ContentWriter& content) {
  RenderScope fresh;
  const RenderContext scoped = context.WithScope(fresh);
  // These components render no children; clearing keeps them from leaking into nested ones.
  static_cast<void>(scoped.scope()->TakeChildren());

  if (writer.InMemoryBuffer() != nullptr) return content(scoped, writer);

  PooledBuffer pooled;
  BufferWriter buffered(pooled.bytes());
  if (Error failure = content(scoped, buffered)) return failure;
  return writer.Write(pooled.bytes());
}

}  // namespace kv::server
