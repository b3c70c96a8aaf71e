#include "pkg/server/index_component.h"

namespace kv::server {

IndexPage IndexComponent(std::string_view page_title) { return IndexPage(page_title, CopyrightComponent()); }

IndexPage IndexComponent(std::string_view page_title, NowFunction now) {
  return IndexPage(page_title, CopyrightComponent(now));
}

Error IndexPage::Render(const RenderContext& context, OutputWriter& writer) const {
  return RenderWithRuntime(context, writer, [this](const RenderContext& scoped, OutputWriter& out) {
    return copyright_.Render(scoped, out);
  });
}

}  // namespace kv::server
